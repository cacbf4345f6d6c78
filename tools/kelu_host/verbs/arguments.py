"""The argument types the verbs share: a time, a count and a text, each with its rule.

Every verb takes its times and counts through these, so that "nan", "inf", a negative number or a number
past any use is refused on the command line with one line naming the range, before anything is sent. Each
type's `rule` is the text the argument's --help ends with (see `described`), so the help and the refusal
say the same thing.
"""

import argparse
import math

# Longer than any wait or run a person means (a year), short enough for every time-out of the standard
# library (threading.TIMEOUT_MAX) and for adding to time.monotonic().
SECONDS_MAX = 365 * 24 * 3600
COUNT_MAX = 1000000000



def _digits(text, hex_digits=False):
    return bool(text) and text.isascii() and (all(c in "0123456789abcdefABCDEF" for c in text) if hex_digits
                                              else text.isdigit())


def ascii_number(text, prefixes=False, point=False):
    """True when `text` is a number as a person types it, in ASCII alone: an optional "-", decimal digits (or
    with `prefixes` 0x and hex digits), with `point` a "." and more digits after them. Python's int() and
    float() also take other scripts' digits ("٥", "５"), "1_0" for ten, spaces around it and "5.", none of
    which anyone means as a time or a count."""
    body = text[1:] if text.startswith("-") else text
    if prefixes and body[:2] in ("0x", "0X"):
        return _digits(body[2:], hex_digits=True)
    whole, dot, fraction = body.partition(".") if point else (body, "", "")
    return _digits(whole) and (not dot or _digits(fraction))


def _negative_zero(text, value, low):
    """True for a zero typed with a minus sign ("-0", "-0.0") where no number is below zero: it means
    nothing, and "held -0 ms" would say so."""
    return value == 0 and text.startswith("-") and low >= 0


def _number(value):
    return ("%d" % value) if value == int(value) else ("%g" % value)


class Time:
    """A time in `unit` ("s" or "ms"): a finite number from `low` to `high`, `low` itself excluded when
    `above_low` (a time-out of 0 would give up before anything could answer)."""

    def __init__(self, unit="s", low=0, high=SECONDS_MAX, above_low=False):
        self.unit, self.low, self.high, self.above_low = unit, low, high, above_low
        low_text = ("more than %s" if above_low else "%s") % _number(low)
        self.rule = "%s to %s %s" % (low_text, _number(high), unit)

    def __call__(self, text):
        bad = argparse.ArgumentTypeError("bad time %r: %s" % (text, self.rule))
        try:
            value = float(text)
        except ValueError:
            raise bad
        in_range = self.low < value if self.above_low else self.low <= value
        if not math.isfinite(value) or not in_range or value > self.high:
            raise argparse.ArgumentTypeError("%s %s out of range: %s" % (text, self.unit, self.rule))
        if not ascii_number(text, point=True) or _negative_zero(text, value, self.low):
            raise bad
        return value

    def __repr__(self):
        return "Time(%s)" % self.rule


class Count:
    """A whole number (decimal, or with `prefixes` also 0x hex) from `low` to `high`; `what` names it in a
    refusal. A range that reaches below 0 is one where the sign means something (a direction, dBm)."""

    def __init__(self, low=1, high=COUNT_MAX, what="count", prefixes=False):
        self.low, self.high, self.what, self.prefixes = low, high, what, prefixes
        self.rule = "a whole number, %d to %d" % (low, high)

    def __call__(self, text):
        try:
            if not ascii_number(text, self.prefixes):
                raise ValueError(text)
            value = int(text, 0 if self.prefixes else 10)
            if _negative_zero(text, value, self.low):
                raise ValueError(text)
        except ValueError:
            raise argparse.ArgumentTypeError("bad %s %r: %s" % (self.what, text, self.rule))
        if not self.low <= value <= self.high:
            raise argparse.ArgumentTypeError("%s %d out of range %d to %d" % (self.what, value, self.low, self.high))
        return value

    def __repr__(self):
        return "Count(%s)" % self.rule


class Text:
    """A text argument: empty only when `empty` says so, of blanks alone (spaces, tabs) only when `blank` says
    so, and at most `max_bytes` bytes of UTF-8."""

    def __init__(self, what="text", empty=False, max_bytes=None, blank=True):
        self.what, self.empty, self.max_bytes, self.blank = what, empty, max_bytes, blank
        parts = ["may be empty" if empty else "not empty" if blank else "not empty or blank"]
        if max_bytes is not None:
            parts.append("at most %d bytes" % max_bytes)
        self.rule = ", ".join(parts)

    def __call__(self, text):
        if not text and not self.empty:
            raise argparse.ArgumentTypeError("the %s cannot be empty" % self.what)
        if text and not text.strip() and not self.blank:
            raise argparse.ArgumentTypeError("the %s cannot be blank (%r)" % (self.what, text))
        size = len(text.encode("utf-8", "surrogateescape"))
        if self.max_bytes is not None and size > self.max_bytes:
            raise argparse.ArgumentTypeError("the %s has %d bytes: at most %d bytes" % (self.what, size, self.max_bytes))
        return text

    def __repr__(self):
        return "Text(%s)" % self.rule


def described(help_text, kind):
    """`help_text` with the rule of the argument type `kind` after it."""
    return "%s [%s]" % (help_text, kind.rule) if help_text else "[%s]" % kind.rule


def utf8_problem(argv):
    """Why the command line cannot be taken (an argument that is not UTF-8), or None. Python holds such bytes
    as lone surrogates, which no device field, JSON request or terminal line can carry."""
    for number, arg in enumerate(argv, 1):
        try:
            arg.encode("utf-8")
        except UnicodeEncodeError:
            shown = arg.encode("utf-8", "surrogateescape")
            return "argument %d (%r) is not valid UTF-8" % (number, shown)
    return None


class Checked:
    """A text argument that the verb itself checks, with reasons of its own (a field's size, a name it
    looks up); `rule` is what it checks, for the help."""

    def __init__(self, rule):
        self.rule = rule

    def __call__(self, text):
        return text

    def __repr__(self):
        return "Checked(%s)" % self.rule


def ruled(rule):
    """Gives an argument type of a verb's own (a name, a colour, an address) the `rule` its help states."""
    def mark(parse):
        parse.rule = rule
        return parse
    return mark

"""The float rule: the float printer and the FP frame count only below a caller that formats a float, and
the chip's sources hold no float format outside the listed callers."""

import collections
import os
import re

from .symbols import plain_name


# The float printer: its conversions, and the formatter whose FP instructions sit only on its float
# branches. Both count only below a caller that formats a float (FLOAT_CALLERS): a thread that formats
# none never runs an FP instruction, so its FP context never becomes active.
FLOAT_PRINTER = ("core_libs/lib/print/", ("_ftoa", "_etoa", "_gtoa"))
# The functions that hand the formatter a %f, %e or %g conversion: (file, function, what it prints). A
# format with one anywhere else fails the check (float_formats), so that this list stays whole.
FLOAT_CALLERS = [
    ("applications/services/cli_commands_common/cli_commands.cpp", "top_print_screen",
     "top: the interrupt time and each thread's CPU share"),
    ("applications/system/wifi_rf_test/wifi_rf_test.cpp", "wifi_rf_test_stats_receive_handler",
     "wifi_rf_test's receive statistics: the CRC pass and fail averages"),
]


# The chip's own sources, where a format string counts (the simulator's and the tests' do not run there).
FORMAT_ROOTS = ("applications", "core_libs", "lib", "targets", "platform")
FORMAT_SKIP = ("sim", "tests", "test")
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "defined"}
FUNCTION_HEAD = re.compile(r"(~?[A-Za-z_]\w*)\s*\((?:[^()]|\([^()]*\))*\)\s*"
                           r"(?:const|noexcept|override|final|volatile|&|\s)*(?:->[\w:<>*&\s]+)?$")
CONVERSION = re.compile(r"%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*)?)?(?:hh|h|ll|l|L|j|z|t)?([a-zA-Z%])")


def float_conversions(literal):
    """The %f, %e and %g conversions (any case) of a format string's text."""
    return [m.group(0) for m in CONVERSION.finditer(literal) if m.group(1) in "fFeEgG"]


def scan_source(text):
    """A C or C++ source's function bodies and string literals: ([(name, first line, last line)],
    [(line, literal, name of the innermost function or None)]). Comments are skipped."""
    functions, literals, stack = [], [], []
    code, line, i, n = [], 1, 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text.count("\n", i, j)
            code.append(" ")
            i = j
            continue
        if c == '"' or c == "'":
            raw = c == '"' and i > 0 and text[i - 1] == "R"
            if raw:
                delim = text[i + 1:text.index("(", i)]
                j = text.index(")" + delim + '"', i) + len(delim) + 2
                body = text[i + len(delim) + 2:j - len(delim) - 2]
            else:
                j = i + 1
                while j < n and text[j] != c and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                body = text[i + 1:j]
                j += 1
            if c == '"':
                names = [f for f in stack if f is not None]
                literals.append((line, body, names[-1][0] if names else None))
            line += text.count("\n", i, j)
            code.append('""')
            i = j
            continue
        if c == "{":
            head = "".join(code)
            cut = max(head.rfind(";"), head.rfind("{"), head.rfind("}"))
            m = FUNCTION_HEAD.search(head[cut + 1:].strip())
            stack.append((m.group(1), line) if m and m.group(1) not in KEYWORDS else None)
            code = [head[-200:], "{"]
        elif c == "}":
            top = stack.pop() if stack else None
            if top is not None:
                functions.append((top[0], top[1], line))
            code.append("}")
        else:
            code.append(c)
            if c == "\n":
                line += 1
        i += 1
    return functions, literals


def source_files(root):
    for top in FORMAT_ROOTS:
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(x for x in dirs if x not in FORMAT_SKIP)
            for name in sorted(files):
                if name.endswith((".c", ".cc", ".cpp", ".h", ".hpp")):
                    yield os.path.relpath(os.path.join(d, name), root)


def float_formats(root, callers=None):
    """(the float-formatting callers' line ranges {file: [(first, last)]}, the float conversions outside
    them [(file, line, conversion, enclosing function)], the listed callers not found [(file, name)])."""
    callers = FLOAT_CALLERS if callers is None else callers
    listed = {(file, name) for file, name, _ in callers}
    ranges, stray, found = collections.defaultdict(list), [], set()
    for rel in source_files(root):
        with open(os.path.join(root, rel), errors="replace") as f:
            text = f.read()
        if "%" not in text and not any(rel == file for file, _ in listed):
            continue
        functions, literals = scan_source(text)
        for name, first, last in functions:
            if (rel, name) in listed:
                ranges[rel].append((first, last))
                found.add((rel, name))
        for line, literal, name in literals:
            for conv in float_conversions(literal):
                if (rel, name) not in listed:
                    stray.append((rel, line, conv, name))
    return dict(ranges), stray, sorted(listed - found)


def is_float_printer(fn):
    return fn.file.startswith(FLOAT_PRINTER[0]) and plain_name(fn) in FLOAT_PRINTER[1]


def is_float_caller(graph, fn):
    """A function that formats a float: a listed caller's own, or one a listed caller's code is inlined
    into (a call it makes lies in a listed caller's lines)."""
    if getattr(fn, "_float", None) is None:
        fn._float = any(
            first <= int(line) <= last
            for loc in [fn.file + ":" + str(fn.line) + ":0"] + fn.call_locs
            for file, line, _ in [loc.rsplit(":", 2)]
            for first, last in graph.float_ranges.get(file, ()))
    return fn._float

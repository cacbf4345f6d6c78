"""Symbol names as the linker and the compiler write them, and as the report shows them."""

import re
import subprocess


def plain_name(fn):
    """A function's name without its class, namespaces and parameters."""
    d = strip_params(demangle_one(fn.name.split(":")[-1]))
    return re.sub(r"<.*>$", "", d).split("::")[-1]


def demangle_one(name):
    return demangle([name])[0]


_DEMANGLED = {}


def demangle(names):
    todo = [n for n in names if n not in _DEMANGLED]
    if todo:
        try:
            res = subprocess.run(["c++filt"], input="\n".join(todo), capture_output=True, text=True).stdout
            for n, d in zip(todo, res.splitlines()):
                _DEMANGLED[n] = d
        except OSError:
            for n in todo:
                _DEMANGLED[n] = n
    return [_DEMANGLED.get(n, n) for n in names]


def strip_params(text):
    """A demangled name without its parameter list (and const)."""
    text = re.sub(r"\s+const$", "", text)
    if not text.endswith(")"):
        return text
    depth = 0
    for i in range(len(text) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(text[i], 0)
        if depth == 0:
            return text[:i]
    return text


def short_name(name):
    d = demangle_one(name.split(":")[-1])
    d = strip_params(d).replace("(anonymous namespace)::", "").replace("{anonymous}::", "")
    return d if len(d) < 60 else d[:57] + "..."

"""Function types: prototypes and the optimized tree's spelling brought to one form, so that a call
site's type and a function's compare."""

import glob
import os
import re
import subprocess

from . import tree


def pointer_typedefs():
    """The kernel's handle types (typedefs of struct pointers), which the tree spells out."""
    out = {}
    inc = os.path.join(tree.ROOT, "platform/kernel/include")
    for name in sorted(os.listdir(inc)) if os.path.isdir(inc) else []:
        with open(os.path.join(inc, name), errors="replace") as f:
            for m in re.finditer(r"typedef\s+(?:struct\s+)?(\w+)\s*\*\s*(\w+);", f.read()):
                out[m.group(2)] = m.group(1) + "*"
    return out


POINTER_TYPEDEFS = pointer_typedefs()


def normalize_type(text):
    text = re.sub(r"\b(struct|union|enum|class)\s+", "", text)
    if text.strip() in POINTER_TYPEDEFS:
        text = POINTER_TYPEDEFS[text.strip()]
    # A function-pointer parameter the tree spells out under its typedef's name is that name.
    m = re.match(r"^[^(]*\(\*\s*([A-Za-z_]\w*)\s*\)\s*\(.*\)$", text.strip())
    if m:
        return m.group(1)
    # A parameter's own const is no part of the function's type; what a pointer points at is.
    text = re.sub(r"\*\s*const\s*$", "*", text.strip())
    if "*" not in text and "&" not in text:
        text = re.sub(r"\bconst\b", "", text)
    text = re.sub(r"\bconst\s+([\w:<>]+)", r"\1 const", text)
    text = re.sub(r"<T[0-9a-f]+>", "", text)
    text = text.replace("::", "§")
    text = re.sub(r"\s+", "", text).replace("§", "::")
    # The tree names a class without its namespaces, a prototype with them.
    text = re.sub(r"(?<![\w:>])(?:[A-Za-z_]\w*::)+(?=[A-Za-z_])", "", text)
    for short, full in (("u8_t", "uint8_t"), ("u16_t", "uint16_t"), ("u32_t", "uint32_t"),
                        ("s8_t", "int8_t"), ("s16_t", "int16_t"), ("s32_t", "int32_t"),
                        ("unsignedint", "uint32_t"), ("unsignedchar", "uint8_t"), ("int", "int32_t"),
                        ("long", "int32_t"), ("intptr_t", "int32_t"), ("uintptr_t", "uint32_t")):
        text = re.sub(r"(?<![A-Za-z0-9_])" + short + r"(?![A-Za-z0-9_])", full, text)
    return text


def split_params(text):
    """Top-level comma-separated parts of a parameter list (without its parentheses)."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "(<[":
            depth += 1
        elif ch in ")>]":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


def proto_signature(proto):
    """(return type, [param types]) of a prototype "ret name(params) [const]", or None."""
    proto = re.sub(r"\s+\[with .*\]$", "", proto.strip())  # a template instance's arguments
    proto = re.sub(r"\s+const$", "", proto)
    proto = proto.replace("{anonymous}::", "").replace("(anonymous namespace)::", "")
    if not proto.endswith(")"):
        return None
    depth = 0
    for i in range(len(proto) - 1, -1, -1):
        if proto[i] == ")":
            depth += 1
        elif proto[i] == "(":
            depth -= 1
            if depth == 0:
                head, params = proto[:i], proto[i + 1:-1]
                break
    else:
        return None
    head = re.sub(r"^((virtual|static|inline|constexpr)\s+)+", "", head.strip())
    # The return type is what precedes the (possibly qualified) name: the last blank outside the name's
    # template arguments and a lambda's parameters.
    depth, start = 0, 0
    for i in range(len(head) - 1, -1, -1):
        depth += {">": 1, ")": 1, "<": -1, "(": -1}.get(head[i], 0)
        if head[i] == " " and depth == 0:
            start = i
            break
    ret = head[:start].strip() or "void"
    ps = [p for p in split_params(params) if p and p != "void"]
    return normalize_type(ret), [normalize_type(p) for p in ps]


def c_param_types(params):
    """Parameter types of a C declaration's list, the names dropped."""
    out = []
    for p in split_params(params):
        p = p.strip()
        if not p or p == "void":
            continue
        m = re.match(r"^(.*?)\(\s*\*\s*\w*\s*\)\s*(\(.*\))$", p)
        if m:  # a function pointer parameter
            out.append(normalize_type(m.group(1) + "(*)" + m.group(2)))
            continue
        p = re.sub(r"\[.*\]$", "*", p)
        m = re.match(r"^(.*[\s\*])([A-Za-z_]\w*)$", p)
        if m and m.group(1).strip() not in ("", "struct", "unsigned", "signed"):
            p = m.group(1)
        out.append(normalize_type(p))
    return out


def matches(fn, kind, sig):
    mine = fn_signature(fn)
    if mine is None:
        return False
    ret, params = sig
    if kind == "virtual":
        if not fn.proto.startswith("virtual "):
            return False
        return mine[0] == ret and mine[1] == params[1:]
    return mine[0] == ret and mine[1] == params


def fn_signature(fn):
    if getattr(fn, "_sig", False) is not False:
        return fn._sig
    sig = proto_signature(fn.proto) if fn.proto else None
    fn._sig = sig
    return sig


def pointer_type(sig):
    """The type of a pointer to a function of signature sig, as a prototype's parameter spells it."""
    return "%s(*)(%s)" % (sig[0], ",".join(sig[1]))


# The tree's function-pointer typedefs: the firmware's, the kernel's and the libraries' headers.
TYPEDEF_ROOTS = ("applications", "lib", "core_libs", "targets", "platform", "build/deps/lwip-*/src/include",
                 "build/deps/mbedtls-*/include")
FN_POINTER_TYPEDEF = re.compile(r"typedef\s+([^;()]*?)\s*\(\s*\*\s*(\w+)\s*\)\s*\(([^;]*)\)\s*;")
_FN_POINTER_TYPEDEFS = {}


def function_pointer_typedefs():
    """A function-pointer typedef's name -> the pointer type it stands for (pointer_type's spelling)."""
    if tree.ROOT not in _FN_POINTER_TYPEDEFS:
        dirs = [d for pattern in TYPEDEF_ROOTS for d in sorted(glob.glob(os.path.join(tree.ROOT, pattern)))]
        r = subprocess.run(["grep", "-rhoE", "--include=*.h", "--include=*.hpp", "--include=*.c",
                            "--include=*.cpp", r"typedef[^;(]*\(\s*\*\s*\w+\s*\)\s*\([^;]*\)\s*;"] + dirs,
                           capture_output=True, text=True) if dirs else None
        out = {}
        for m in FN_POINTER_TYPEDEF.finditer(r.stdout if r else ""):
            out.setdefault(m.group(2), pointer_type((normalize_type(m.group(1)), c_param_types(m.group(3)))))
        _FN_POINTER_TYPEDEFS[tree.ROOT] = out
    return _FN_POINTER_TYPEDEFS[tree.ROOT]


def pointer_parameters(fn):
    """The function-pointer types a function takes (its typedefs' names resolved)."""
    sig = fn_signature(fn)
    if sig is None:
        return set()
    named = function_pointer_typedefs()
    return {named.get(p, p) for p in sig[1] if "(*)" in named.get(p, p)}

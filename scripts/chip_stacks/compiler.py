"""What the compiler writes for the script: each unit's call graph (-fcallgraph-info), its functions'
prototypes, and the types of its indirect calls (the optimized-tree dump)."""

import json
import os
import re
import shlex
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

from . import tree
from .graph import Function
from .signatures import c_param_types, normalize_type, split_params


CI_NODE = re.compile(r'^node: \{ title: "([^"]*)" label: "((?:[^"\\]|\\.)*)"(.*)\}$')
CI_EDGE = re.compile(r'^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)" label: "([^"]*)" \}$')


def site_of(label, build):
    file, line, col = label.rsplit(":", 2)
    return "%s:%s:%s" % (tree.rel_path(file, build), line, col)


def read_ci(graph, path, build):
    """Adds a unit's functions; returns its indirect call sites."""
    sites = []
    defined = {}
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    for line in lines:
        m = CI_NODE.match(line)
        if m:
            title, label, rest = m.group(1), m.group(2), m.group(3)
            parts = label.split("\\n")
            if "shape : ellipse" in rest or len(parts) < 3:
                continue
            size = re.match(r"(\d+) bytes \(([a-z,]+)\)", parts[2])
            name = title.split(":")[-1]
            loc = parts[1].rsplit(":", 2)[0]
            fn = Function(title, name, int(size.group(1)) if size else 0, tree.rel_path(loc, build),
                          parts[0] if "(" in parts[0] else "")
            fn.line = int(parts[1].rsplit(":", 2)[1]) if parts[1].count(":") >= 2 else 0
            if not fn.proto:
                fn.proto_location = parts[1]
            fn.dynamic = bool(size and "dynamic" in size.group(2) and "bounded" not in size.group(2))
            defined[title] = graph.add(fn)
            continue
        m = CI_EDGE.match(line)
        if m:
            src, dst, label = m.groups()
            fn = defined.get(src)
            if fn is None:
                continue
            if dst == "__indirect_call":
                site = site_of(label, build)
                if site not in fn.indirect:
                    fn.indirect.append(site)
                sites.append(site)
            else:
                if dst not in fn.calls:
                    fn.calls.append(dst)
                fn.call_locs.append(site_of(label, build))
    return sites


def c_proto(fn, build):
    """A C function's prototype from its definition in the source (the .ci gives only its name)."""
    loc = getattr(fn, "proto_location", None)
    if not loc:
        return ""
    file, line, col = loc.rsplit(":", 2)
    path = os.path.join(build, file) if not os.path.isabs(file) else file
    try:
        with open(path, errors="replace") as f:
            text = f.read().splitlines()
    except OSError:
        return ""
    ln = int(line) - 1
    tail = "\n".join(text[ln:ln + 12])[int(col) - 1:]
    m = re.match(r"\s*(\w+)\s*\(", tail)
    if not m or m.group(1) != fn.name.split(".")[0]:
        return ""
    depth, end = 0, None
    for i in range(m.end() - 1, len(tail)):
        if tail[i] == "(":
            depth += 1
        elif tail[i] == ")":
            depth -= 1
            if depth == 0:
                end = i
                break
    if end is None:
        return ""
    params = tail[m.end():end]
    before = text[ln][:int(col) - 1].strip() or (text[ln - 1].strip() if ln > 0 else "")
    ret = re.sub(r"^(static|inline|extern|LWIP_\w+|MBEDTLS_\w+)\s+", "", before).strip() or "int"
    return "%s %s(%s)" % (ret, fn.name, ", ".join(c_param_types(params)))


FN_PTR = r"\(\*(?:<T[0-9a-f]+>|\w+)\)"
VAR_DECL = re.compile(r"^\s+(.+?" + FN_PTR + r"\s*\((.*)\))\s+([\w.]+);$")
CALL = re.compile(r"\[([^\]]+:\d+:\d+)\]\s+(?:[\w.]+\s*=\s*)?(OBJ_TYPE_REF\((\w+);.*?->\d+B?\)|([\w.]+)(?:\(D\))?)\s+\(")


def read_site_types(dump_text, build, want, params_out=None):
    """site -> (kind, (return, params)) from an optimized-tree dump with line numbers; adds to params the
    sites that call a parameter of their function (what its caller passed)."""
    out = {}
    decls = {}
    header_params = {}
    for line in dump_text.splitlines():
        if line.startswith(";; Function "):
            decls = {}
            header_params = {}
            continue
        m = VAR_DECL.match(line)
        if m:
            decls[m.group(3)] = m.group(1)
            continue
        if line and not line.startswith(" ") and "(" in line and not decls and not line.startswith(";"):
            # The function's header: parameters of function-pointer type are called by name.
            for p in split_params(line[line.index("(") + 1:line.rindex(")")] if ")" in line else ""):
                pm = re.match(r"^(.+?" + FN_PTR + r"\s*\(.*\))\s+(\w+)$", p)
                if pm:
                    header_params[pm.group(2)] = pm.group(1)
            continue
        for m in CALL.finditer(line):
            loc = m.group(1)
            var = m.group(3) or m.group(4)
            base = re.sub(r"_\d+$", "", var)
            decl = decls.get(var) or decls.get(base)
            passed = decl is None
            decl = decl or header_params.get(base) or header_params.get(var)
            if decl is None:
                continue
            file, ln, col = loc.rsplit(":", 2)
            site = "%s:%s:%s" % (tree.rel_path(file, build), ln, col)
            if site not in want:
                continue
            dm = re.match(r"^(.*?)" + FN_PTR + r"\s*\((.*)\)$", decl)
            ret = normalize_type(dm.group(1))
            params = [normalize_type(p) for p in split_params(dm.group(2)) if p.strip() != "void"]
            out[site] = ("virtual" if m.group(3) else "fn", (ret, params))
            if passed and params_out is not None:
                params_out.add(site)
    return out


def compile_command(e):
    args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
    return [a for a in args if not a.endswith("ccache")]


def restore_call_graphs(build, jobs):
    """Writes the .ci of every unit whose object has none, or an older one than its .su: a compiler
    cache that restores the object and its .su need not keep -fcallgraph-info's file (ccache 4.7 does
    not). Returns how many."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    todo = []
    for e in entries:
        args = compile_command(e)
        if "-fcallgraph-info=su" not in args or "-o" not in args:
            continue
        out = os.path.join(e["directory"], args[args.index("-o") + 1])
        stem = re.sub(r"\.(obj|o)$", "", out)
        ci, su = stem + ".ci", stem + ".su"
        if not os.path.exists(out):
            continue
        # The compiler writes both together; a cache restores the .su alone, beside an older .ci.
        if not os.path.exists(ci) or (os.path.exists(su) and os.path.getmtime(su) - os.path.getmtime(ci) > 1.0):
            todo.append((e, args, ci))
    tmp = tempfile.mkdtemp(prefix="chip-stacks-")

    def one(item):
        e, args, ci = item
        args = list(args)
        obj = os.path.join(tmp, "%d.obj" % abs(hash(ci)))
        args[args.index("-o") + 1] = obj
        r = subprocess.run(args, cwd=e["directory"], capture_output=True, text=True)
        made = obj[:-len(".obj")] + ".ci"
        if r.returncode != 0 or not os.path.exists(made):
            raise RuntimeError("%s: no call graph: %s" % (e["file"], r.stderr.strip()[:300]))
        os.replace(made, ci)
        for extra in (obj, obj[:-len(".obj")] + ".su"):
            if os.path.exists(extra):
                os.unlink(extra)

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(one, todo))
    os.rmdir(tmp)
    return len(todo)


def dump_units(build, units, jobs):
    """Compiles each unit again (to /dev/null) with the optimized-tree dump; returns the dumps' text."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = {os.path.realpath(os.path.join(e["directory"], e["file"])): e for e in json.load(f)}
    tmp = tempfile.mkdtemp(prefix="chip-stacks-")

    def one(unit):
        e = commands.get(os.path.realpath(os.path.join(tree.ROOT, unit)))
        if e is None:
            return ""
        args = [a for a in compile_command(e) if not a.startswith("-fcallgraph-info") and a != "-fstack-usage"]
        i = args.index("-o")
        args[i + 1] = os.devnull
        out = os.path.join(tmp, "%d.opt" % abs(hash(unit)))
        args.append("-fdump-tree-optimized-lineno=" + out)
        r = subprocess.run(args, cwd=e["directory"], capture_output=True, text=True)
        if r.returncode != 0 or not os.path.exists(out):
            raise RuntimeError("%s: the optimized-tree dump failed: %s" % (unit, r.stderr.strip()[:300]))
        with open(out, errors="replace") as f:
            text = f.read()
        os.unlink(out)
        return text

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        texts = list(pool.map(one, sorted(units)))
    os.rmdir(tmp)
    return texts

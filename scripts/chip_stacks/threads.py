"""The threads' table: what the chip runs (the applications list, commands, the threads the image creates,
the kernel's tasks) and each one's bound from its entry and start wrappers."""

import os
import re
import subprocess

from . import tree
from .bound import Bound
from .elf import reg_value
from .signatures import fn_signature
from .sites import EVENT_LOOP, LOOP_REGISTRARS, graph_registering
from .symbols import demangle, short_name, strip_params


# Start wrappers: the frames between the kernel's task entry and the thread's own entry.
THREAD_BODY = "vorn_thread_body"
HOOK_WRAPPER = "startup_hook_thread_callback"
COMMAND_WRAPPER = "cli_command_thread"
LWIP_WRAPPER = "sys_thread_wrapper"


CREATORS = {
    # creator: (entry register, name register, size register, size unit, wrappers)
    "vorn_thread_alloc_ex": (2, 0, 1, 1, [THREAD_BODY]),
    "vorn_thread_alloc_service": (2, 0, 1, 1, [THREAD_BODY]),
    "sys_thread_new": (1, 0, 3, 1, [THREAD_BODY, LWIP_WRAPPER]),
    "xTaskCreateStatic": (0, 1, 2, 4, []),
}


class Thread:
    def __init__(self, name, size, entry, wrappers, source):
        self.name = name
        self.size = size
        self.entry = entry  # symbol
        self.wrappers = wrappers  # symbols, outermost first
        self.source = source


def read_list(path):
    out = []
    with open(path) as f:
        for line in f:
            line = line.split("#")[0].split()
            if not line:
                continue
            if line[0] == "service":
                out.append(Thread(line[3], int(line[2]), line[1], [THREAD_BODY], "service table"))
            elif line[0] == "hook":
                out.append(Thread(line[1], int(line[2]), line[1], [THREAD_BODY, HOOK_WRAPPER], "hook table"))
            elif line[0] == "command":
                out.append(Thread(line[1], int(line[4]), line[2], [THREAD_BODY, COMMAND_WRAPPER],
                                  "command"))
    return out


def created_threads(elf, dis, addr_to_symbol):
    out = []
    for caller, insns in dis.items():
        for i, (_, op, args) in enumerate(insns):
            if op != "bl":
                continue
            m = re.search(r"<([^>+]+)>", args)
            if not m or m.group(1) not in CREATORS:
                continue
            entry_r, name_r, size_r, unit, wrappers = CREATORS[m.group(1)]
            entry = reg_value(elf, insns, i, entry_r)
            size = reg_value(elf, insns, i, size_r)
            name = reg_value(elf, insns, i, name_r)
            if entry is None or size is None:
                continue
            entry_sym = addr_to_symbol.get(entry & ~1)
            if entry_sym is None or entry_sym in (THREAD_BODY, LWIP_WRAPPER):
                continue
            text = elf.string_at(name) if name is not None else None
            out.append(Thread(text or entry_sym, size * unit, entry_sym, list(wrappers),
                              "created in " + short_name(caller)))
    return out


def find(graph, name):
    """A function by its symbol, its key or its plain name (static and anonymous-namespace ones)."""
    if name in graph.functions:
        return name
    key = graph.resolve(name)
    if key is not None:
        return key
    if not hasattr(graph, "by_plain"):
        keys = sorted(graph.functions)
        names = demangle([graph.functions[k].name for k in keys])
        graph.by_plain = {}
        for k, d in zip(keys, names):
            plain = strip_params(d).split("::")[-1]
            graph.by_plain.setdefault(plain, k)
    return graph.by_plain.get(name)


def thread_bound(graph, thread, fp_keys):
    """(depth with the start wrappers, the deepest path, whether it runs an FP instruction, its Bound), or
    None when the image lacks the entry or a wrapper."""
    entry = find(graph, thread.entry)
    if entry is None:
        return None
    chain = [find(graph, w) for w in thread.wrappers] + [entry]
    if None in chain:
        return None
    return chain_bound(graph, chain, fp_keys)


def chain_bound(graph, chain, fp_keys):
    """The bound from the last of chain, below the frames of the ones before it (the start wrappers).
    An event loop the thread runs calls what the code that subscribes on it registers: the bound is made
    again with each folder whose code on the thread's paths subscribes, until no new folder comes."""
    entry = chain[-1]
    folders = (os.path.dirname(graph.functions[entry].file) + "/",)
    while True:
        b = Bound(graph, folders, {}, fp_keys)
        for k in chain[:-1]:  # what the wrappers hand down (the command's standard output)
            for t in graph.functions[k].takes:
                b.path_taken[t] += 1
        depth, path, _ = b.depth(entry)
        grown = tuple(sorted(set(folders) | subscribing_folders(graph, b.seen)))
        if len(grown) == len(folders):
            break
        folders = grown
    wrappers = sum(graph.functions[k].frame for k in chain[:-1])
    depth += wrappers
    path = chain[:-1] + path
    b.unseen_depth = {sym: at + wrappers for sym, at in b.below[entry].items()}
    uses_fp = bool(b.fp_seen) or any(k in fp_keys for k in chain[:-1])
    return depth, path, uses_fp, b


def sdk_callback_bounds(graph, fp_keys):
    """[(key, depth, the deepest path, whether it runs an FP instruction, who gives it)] of the functions the
    firmware gives the chip SDK to call: they run on the SDK's own threads, deepest first."""
    rows = []
    for key, givers in graph.sdk_callbacks.items():
        if key in graph.functions:
            depth, path, fp, _ = chain_bound(graph, [key], fp_keys)
            rows.append((key, depth, path, fp, sorted(givers)))
    return sorted(rows, key=lambda r: (-r[1], short_name(r[0])))


def subscribing_folders(graph, keys):
    """The folders of those of keys that subscribe on an event loop."""
    registering = graph_registering(graph)
    subscribers = set().union(*(registering.get(n, set()) for n in LOOP_REGISTRARS))
    return {os.path.dirname(graph.functions[k].file) + "/" for k in keys & subscribers
            if not graph.functions[k].file.startswith(EVENT_LOOP)}  # the loop's own calls


def registered_commands(graph, listed):
    """Commands registered in code: with their own size, or the registry's default (sub-commands)."""
    default = tree.source_constant("CLI_REGISTRY_DEFAULT_STACK_SIZE") or 4096
    out, seen = [], {t.entry for t in listed}
    r = subprocess.run(["grep", "-rnoE", r"cli_registry_add_command(_ex)?\([^;]*",
                        os.path.join(tree.ROOT, "applications")], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        m = re.search(r"add_command(_ex)?\(\s*\w+,\s*\"([^\"]+)\",\s*[\w|]+,\s*(\w+)(?:,\s*\w+,\s*(\w+))?", line)
        if not m or m.group(3) in seen:
            continue
        size = tree.source_constant(m.group(4)) if m.group(4) else default
        seen.add(m.group(3))
        out.append(Thread(m.group(2), size or default, m.group(3), [THREAD_BODY, COMMAND_WRAPPER],
                          "registered command"))
    # Sub-commands from a tool's table: every command-typed function of the tools not yet seen.
    sig = ("void", ["PipeSide*", "VornString*", "void*"])
    for key in sorted(graph.address_taken):
        fn = graph.functions[key]
        if fn.file.startswith("applications/system/") and fn_signature(fn) == sig and fn.name not in seen:
            seen.add(fn.name)
            out.append(Thread(os.path.basename(os.path.dirname(fn.file)) + " " + short_name(fn.name),
                              default, key, [THREAD_BODY, COMMAND_WRAPPER], "sub-command"))
    return out

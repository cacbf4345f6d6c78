"""The q47 build read into one call graph, with the threads that run on it."""

import collections
import os

from . import tree
from .compiler import c_proto, dump_units, read_ci, read_site_types, restore_call_graphs
from .elf import FP_INSN, Elf, call_targets, functions_passed_out, prologue_frame, read_disassembly
from .floats import float_formats
from .graph import Function, Graph
from .sites import PASSED_DOWN, candidates, passed_argument
from .threads import Thread, created_threads, read_list, registered_commands


def analyse(build, jobs=2):
    elf_path = os.path.join(build, "targets/q47/src/kelu-q47.elf")
    if not os.path.exists(elf_path):
        raise FileNotFoundError(elf_path)
    restore_call_graphs(build, jobs)
    graph = Graph()
    units_with_sites = set()
    all_sites = set()
    ci_files = []
    for d, _, files in os.walk(build):
        ci_files += [os.path.join(d, f) for f in files if f.endswith(".ci")]
    if not ci_files:
        raise FileNotFoundError("no .ci files under " + build + " (is it built with -fcallgraph-info?)")
    for path in sorted(ci_files):
        sites = read_ci(graph, path, build)
        for s in sites:
            all_sites.add(s)
            units_with_sites.add(s.rsplit(":", 2)[0])
    for fn in graph.functions.values():
        if not fn.proto:
            fn.proto = c_proto(fn, build)

    elf = Elf(elf_path)
    objdump = os.environ.get("OBJDUMP", "arm-none-eabi-objdump")
    dis = read_disassembly(objdump, elf_path)
    addr_to_symbol = {}
    defined = set()
    by_addr = collections.defaultdict(list)
    for name, value, size, typ, bind, shndx in elf.symbols:
        if typ == 2 and shndx != 0:  # FUNC, defined
            addr_to_symbol.setdefault(value & ~1, name)
            by_addr[value & ~1].append(name)
            defined.add(name)
        elif shndx == 0 and name and bind in (1, 2):
            graph.unseen.add(name)
    graph.wraps = {n[len("__wrap_"):] for n in defined if n.startswith("__wrap_")}
    for names in by_addr.values():
        known = [n for n in names if n in graph.by_symbol]
        for n in names:
            if n not in graph.by_symbol and known:
                graph.aliases[n] = known[0]
    # Library code: what the image has and no unit described.
    for name, insns in dis.items():
        if name in graph.by_symbol or name in graph.aliases or name not in defined:
            continue
        fn = Function(name, name, prologue_frame(insns), "library")
        fn.library = True
        fn.calls = call_targets(insns, name)
        graph.add(fn)
    fp_keys = set()
    for name, insns in dis.items():
        if any(FP_INSN.match(op) for _, op, _ in insns):
            for key in {graph.by_symbol.get(name)} | {k for k, f in graph.functions.items()
                                                      if ":" in k and f.name == name}:
                if key:
                    fp_keys.add(key)
    taken_addrs = {w & ~1 for w in elf.words() if w & 1}
    for addr in taken_addrs:
        for name in by_addr.get(addr, []):
            for key, f in graph.functions.items():
                if f.name == name:
                    graph.address_taken.add(key)
    for text in dump_units(build, units_with_sites, jobs):
        graph.site_types.update(read_site_types(text, build, all_sites, graph.parameter_sites))
    keys_by_name = collections.defaultdict(list)
    for key, f in graph.functions.items():
        keys_by_name[f.name].append(key)
    for name, insns in dis.items():
        held = set()
        for _, op, args in insns:
            if op == ".word":
                w = int(args.split()[0], 16)
                if w & 1 and (w & ~1) in by_addr:
                    for n in by_addr[w & ~1]:
                        held.update(keys_by_name.get(n, []))
        for key in keys_by_name.get(name, []):
            graph.functions[key].takes |= held
    # What the firmware gives the chip SDK to call back, on the SDK's own threads.
    starts = set(by_addr)
    for name, insns in dis.items():
        for addr in functions_passed_out(elf, insns, starts):
            for callee in by_addr[addr]:
                for key in keys_by_name.get(callee, []):
                    graph.sdk_callbacks[key] |= set(keys_by_name.get(name, [name]))
    for f in list(graph.functions.values()):
        for site in f.indirect:
            if f.file.startswith(PASSED_DOWN) or passed_argument(graph, site, f):
                graph.passed_down.update(candidates(graph, site, f, ""))

    graph.float_ranges, graph.float_stray, graph.float_missing = float_formats(tree.ROOT)
    threads = read_list(os.path.join(tree.ROOT, "lib/firmware_applications_si917/applications.list"))
    threads += registered_commands(graph, threads)
    threads += created_threads(elf, dis, addr_to_symbol)
    kernel = tree.source_constant("kSysTaskStackBytes")
    for name, entry in (("TimersSrv", "prvTimerTask"), ("(-_-)", "prvIdleTask")):
        threads.append(Thread(name, kernel or 0, entry, [], "kernel task"))
    return graph, threads, fp_keys, all_sites

"""scripts/chip-stacks on small fixtures: what the compiler and the image say, and the bound it makes of
them (frames, wrappers and aliases, indirect calls by type and scope, recursion, switch frames, the
chip-SDK calls' room, the exit status)."""

import importlib.machinery
import importlib.util
import io
import json
import os
import tempfile
import unittest

ROOT = os.environ.get("KELU_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SCRIPT = os.environ.get("CHIP_STACKS", os.path.join(ROOT, "scripts", "chip-stacks"))


def load():
    loader = importlib.machinery.SourceFileLoader("chip_stacks", SCRIPT)
    spec = importlib.util.spec_from_loader("chip_stacks", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


cs = load()


def fn(key, frame, file="applications/services/a/a.cpp", proto="", calls=(), indirect=(), name=None):
    f = cs.Function(key, name or key.split(":")[-1], frame, file, proto)
    f.calls = list(calls)
    f.indirect = list(indirect)
    return f


def graph(*functions, taken=(), sites=None, wraps=(), aliases=None, unseen=()):
    g = cs.Graph()
    for f in functions:
        g.add(f)
    g.address_taken = set(taken)
    g.site_types = dict(sites or {})
    g.wraps = set(wraps)
    g.aliases = dict(aliases or {})
    g.unseen = set(unseen)
    return g


CB = ("fn", ("void", ["void*"]))


class ParsingTest(unittest.TestCase):
    def test_callgraph_units_give_frames_calls_and_sites(self):
        text = "\n".join([
            'graph: { title: "../../applications/services/a/a.cpp"',
            'node: { title: "a_run" label: "void a_run(void*)\\n../../applications/services/a/a.cpp:3:6\\n'
            '40 bytes (static)" }',
            'node: { title: "../../applications/services/a/a.cpp:_ZL4stepv" label: "void step()\\n'
            '../../applications/services/a/a.cpp:1:13\\n16 bytes (static)" }',
            'node: { title: "sl_call" label: "int sl_call()\\n../../platform/x.h:2:5" shape : ellipse }',
            'edge: { sourcename: "a_run" targetname: "../../applications/services/a/a.cpp:_ZL4stepv" '
            'label: "../../applications/services/a/a.cpp:4:5" }',
            'edge: { sourcename: "a_run" targetname: "sl_call" label: "../../applications/services/a/a.cpp:5:5" }',
            'node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }',
            'edge: { sourcename: "../../applications/services/a/a.cpp:_ZL4stepv" targetname: "__indirect_call" '
            'label: "../../applications/services/a/a.cpp:1:30" }',
            "}"])
        build = os.path.join(ROOT, "build", "q47")
        with tempfile.NamedTemporaryFile("w", suffix=".ci", delete=False) as f:
            f.write(text)
        try:
            g = cs.Graph()
            sites = cs.read_ci(g, f.name, build)
        finally:
            os.unlink(f.name)
        run = g.functions["a_run"]
        step = g.functions["../../applications/services/a/a.cpp:_ZL4stepv"]
        self.assertEqual((run.frame, run.file, run.proto), (40, "applications/services/a/a.cpp", "void a_run(void*)"))
        self.assertEqual(run.calls, [step.key, "sl_call"])
        self.assertEqual(step.frame, 16)
        self.assertEqual(sites, ["applications/services/a/a.cpp:1:30"])
        self.assertEqual(step.indirect, sites)
        self.assertNotIn("sl_call", g.functions)  # a declaration only

    def test_tree_dumps_give_the_type_of_each_indirect_call(self):
        build = os.path.join(ROOT, "build", "q47")
        here = os.path.join(ROOT, "core_libs/lib/x.cpp")
        dump = "\n".join([
            ";; Function run (run, funcdef_no=1)",
            "",
            "void run (struct Loop * loop)",
            "{",
            "  bool (*<T4ea>) (const void *, void *) _2;",
            "  int (*<T53c1>) (struct Obj * const, int) _5;",
            "",
            "  [%s:10:7] _2 = loop_1(D)->cb;" % here,
            "  [%s:10:20] _3 = _2 (_4, _6);" % here,
            "  [%s:12:9] OBJ_TYPE_REF(_5;(struct Obj)o_7->2B) (o_7, 3);" % here,
            "}"])
        want = {"core_libs/lib/x.cpp:10:20", "core_libs/lib/x.cpp:12:9"}
        types = cs.read_site_types(dump, build, want)
        self.assertEqual(types["core_libs/lib/x.cpp:10:20"], ("fn", ("bool", ["voidconst*", "void*"])))
        self.assertEqual(types["core_libs/lib/x.cpp:12:9"], ("virtual", ("int32_t", ["Obj*", "int32_t"])))

    def test_prototypes_and_types_compare_as_the_compiler_means_them(self):
        cases = [
            ("void f(void*)", ("void", ["void*"])),
            ("void f(const void*, void*)", ("void", ["voidconst*", "void*"])),
            ("int32_t {anonymous}::g(void*)", ("int32_t", ["void*"])),
            ("virtual CHIP_ERROR chip::A::B(const uint8_t*, size_t) const", ("CHIP_ERROR", ["uint8_tconst*", "size_t"])),
            ("void h()", ("void", [])),
        ]
        for proto, want in cases:
            with self.subTest(proto=proto):
                self.assertEqual(cs.proto_signature(proto), want)
        # The tree spells out typedefs the prototypes name.
        for spelled, named in (("void (*IntercomSerialTxCallback) (IntercomSerialHandle *, uint32_t, void *)",
                                "IntercomSerialTxCallback"), ("struct tmrTimerControl *", "tmrTimerControl*"),
                               ("TimerHandle_t", "tmrTimerControl*")):
            with self.subTest(spelled=spelled):
                self.assertEqual(cs.normalize_type(spelled), cs.normalize_type(named))
        self.assertEqual(cs.c_param_types("struct pbuf *p, u8_t len, const char *name, void (*cb)(void *)"),
                         ["pbuf*", "uint8_t", "charconst*", "void(*)(void*)"])

    def test_library_prologues(self):
        cases = [
            ([(0, "push", "{r4, r5, r6, lr}")], 16),
            ([(0, "push", "{r4, r5, r6, r7, r8, lr}"), (2, "sub", "sp, #36")], 60),
            ([(0, "stmdb", "sp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}"), (4, "vpush", "{d8-d9}"),
              (8, "sub", "sp, #132")], 36 + 16 + 132),
            ([(0, "bx", "lr")], 0),
        ]
        for insns, want in cases:
            with self.subTest(insns=insns):
                self.assertEqual(cs.prologue_frame(insns), want)
        self.assertEqual(cs.call_targets([(0, "bl", "8000 <memcpy>"), (4, "b.w", "8100 <_free_r>"),
                                          (8, "b.n", "8010 <own+0x10>")], "own"), ["memcpy", "_free_r"])


class CallGraphFilesTest(unittest.TestCase):
    def test_a_unit_whose_call_graph_a_cache_left_out_or_stale_is_compiled_again(self):
        with tempfile.TemporaryDirectory() as build:
            # A stand-in compiler: writes the .ci beside its -o output.
            cc = os.path.join(build, "cc.py")
            with open(cc, "w") as f:
                f.write("import sys\nout = sys.argv[sys.argv.index('-o') + 1]\n"
                        "open(out[:-len('.obj')] + '.ci', 'w').write('again')\n")
            now = os.path.getmtime(cc)
            entries = []
            # (unit, age of its .ci against its object and .su: None for none)
            for name, ci_age in (("fresh", 0.0), ("missing", None), ("stale", 3600.0)):
                stem = os.path.join(build, name + ".cpp")
                for ext in (".obj", ".su"):
                    open(stem + ext, "w").close()
                    os.utime(stem + ext, (now, now))
                if ci_age is not None:
                    with open(stem + ".ci", "w") as f:
                        f.write("first")
                    os.utime(stem + ".ci", (now - ci_age, now - ci_age))
                entries.append({"directory": build, "file": name + ".c",
                                "command": "ccache python3 %s -fcallgraph-info=su -c %s.c -o %s.cpp.obj"
                                           % (cc, name, name)})
            with open(os.path.join(build, "compile_commands.json"), "w") as f:
                json.dump(entries, f)
            self.assertEqual(cs.restore_call_graphs(build, 2), 2)
            got = {n: open(os.path.join(build, n + ".cpp.ci")).read() for n in ("fresh", "missing", "stale")}
            self.assertEqual(got, {"fresh": "first", "missing": "again", "stale": "again"})


class BoundTest(unittest.TestCase):
    def bound(self, g, entry, scope="applications/services/a/"):
        b = cs.Bound(g, scope, {})
        return b, b.depth(entry)[:2]

    def test_the_deepest_direct_path_with_wraps_and_aliases(self):
        g = graph(
            fn("entry", 16, calls=["shallow", "vsnprintf", "_ZN1AC1Ev"]),
            fn("shallow", 100),
            fn("__wrap_vsnprintf", 48, calls=["__real_vsnprintf"]),
            fn("vsnprintf", 400),
            fn("_ZN1AC2Ev", 8, calls=["sl_wifi_connect"]),
            wraps={"vsnprintf"}, aliases={"_ZN1AC1Ev": "_ZN1AC2Ev"}, unseen={"sl_wifi_connect"})
        b, (depth, path) = self.bound(g, "entry")
        self.assertEqual(depth, 16 + 48 + 400)
        self.assertEqual(path, ["entry", "__wrap_vsnprintf", "vsnprintf"])
        self.assertEqual(b.below["entry"], {"sl_wifi_connect": 16 + 8})

    def test_a_unit_local_function_folded_into_its_twin_is_followed_to_it(self):
        # Identical code folding leaves a file-local template instance with no node of its own, only a
        # symbol at its twin's address: the call is the twin's, not an unseen chip-SDK function.
        g = graph(
            fn("a.cpp:entry", 16, calls=["a.cpp:_ZN12_GLOBAL__N_14readImEEbv"]),
            fn("a.cpp:_ZN12_GLOBAL__N_14readIhEEbv", 200, calls=["sl_wifi_connect"]),
            fn("b.cpp:_ZN12_GLOBAL__N_14readIhEEbv", 8),
            aliases={"_ZN12_GLOBAL__N_14readImEEbv": "_ZN12_GLOBAL__N_14readIhEEbv"}, unseen={"sl_wifi_connect"})
        b, (depth, path) = self.bound(g, "a.cpp:entry")
        self.assertEqual(depth, 16 + 200)
        self.assertEqual(path, ["a.cpp:entry", "a.cpp:_ZN12_GLOBAL__N_14readIhEEbv"])
        self.assertEqual(b.below["a.cpp:entry"], {"sl_wifi_connect": 16 + 200})

    def test_indirect_calls_by_type_and_scope(self):
        cb = ("fn", ("void", ["void*"]))
        a = "applications/services/a/"
        other = "applications/services/b/"
        g = graph(
            fn("a_srv", 8, a + "a.cpp", "int32_t a_srv(void*)", calls=["loop_run", "log_line", "a_dispatch"]),
            fn("loop_run", 8, "core_libs/lib/vorn/core/event_loop.cpp", indirect=["core_libs/lib/vorn/core/event_loop.cpp:1:1"]),
            fn("log_line", 8, "core_libs/lib/vorn/core/log.cpp", indirect=["core_libs/lib/vorn/core/log.cpp:1:1"]),
            fn("a_dispatch", 8, a + "table.cpp", indirect=[a + "table.cpp:1:1"]),
            fn("a_cb", 100, a + "a.cpp", "void a_cb(void*)"),
            fn("b_cb", 1000, other + "b.cpp", "void b_cb(void*)"),
            fn("b_sink", 300, other + "b.cpp", "void b_sink(void*)"),
            fn("a_other_type", 5000, a + "a.cpp", "void a_other_type(int)"),
            fn("a_not_taken", 7000, a + "a.cpp", "void a_not_taken(void*)"),
            taken={"a_cb", "b_cb", "b_sink", "a_other_type"},
            sites={"core_libs/lib/vorn/core/event_loop.cpp:1:1": cb, "core_libs/lib/vorn/core/log.cpp:1:1": cb,
                   a + "table.cpp:1:1": cb})
        b = cs.Bound(g, a, {})
        # The loop runs its owner's callback only; a log sink may be anyone's; a folder's own table its own.
        self.assertEqual(cs.candidates(g, "core_libs/lib/vorn/core/event_loop.cpp:1:1", g.functions["loop_run"], a),
                         ["a_cb"])
        self.assertEqual(cs.candidates(g, "core_libs/lib/vorn/core/log.cpp:1:1", g.functions["log_line"], a),
                         ["a_cb", "b_cb", "b_sink"])
        self.assertEqual(cs.candidates(g, a + "table.cpp:1:1", g.functions["a_dispatch"], a), ["a_cb"])
        depth, path, _ = b.depth("a_srv")
        self.assertEqual(depth, 8 + 8 + 1000)
        self.assertEqual(path, ["a_srv", "log_line", "b_cb"])
        # Another thread's loop in folder b runs b's callbacks.
        self.assertEqual(cs.candidates(g, "core_libs/lib/vorn/core/event_loop.cpp:1:1", g.functions["loop_run"], other),
                         ["b_cb", "b_sink"])

    def test_the_printers_output_is_what_a_caller_on_the_path_passes(self):
        site = "core_libs/lib/print/printf_tiny.cpp:54:13"
        out_t = ("fn", ("void", ["char", "void*", "size_t", "size_t"]))
        printer = "core_libs/lib/print/printf_tiny.cpp"
        g = graph(
            fn("to_string", 16, "core_libs/lib/vorn/core/string.cpp", calls=["vsn"]),
            fn("to_stdout", 16, "core_libs/lib/print/wrappers.cpp", calls=["vsn"]),
            fn("entry_a", 8, calls=["to_string"]),
            fn("entry_b", 8, calls=["to_stdout", "to_string"]),
            fn("vsn", 100, printer, indirect=[site]),
            fn("out_buffer", 0, printer, "void out_buffer(char, void*, size_t, size_t)"),
            fn("out_char", 400, printer, "void out_char(char, void*, size_t, size_t)"),
            taken={"out_buffer", "out_char"}, sites={site: out_t})
        g.functions["to_string"].takes = {"out_buffer"}
        g.functions["to_stdout"].takes = {"out_char"}
        g.passed_down = {"out_buffer", "out_char"}
        for entry, want in (("entry_a", 8 + 16 + 100), ("entry_b", 8 + 16 + 100 + 400)):
            with self.subTest(entry=entry):
                b = cs.Bound(g, "applications/services/a/", {})
                self.assertEqual(b.depth(entry)[0], want)
        # One bound serves both paths: what a memo holds depends on what the path passes.
        b = cs.Bound(g, "applications/services/a/", {})
        self.assertEqual(b.depth("entry_a")[0], 124)
        self.assertEqual(b.depth("entry_b")[0], 524)

    def test_an_unknown_type_or_no_candidate_is_listed_unresolved(self):
        g = graph(fn("e", 8, indirect=["applications/services/a/a.cpp:9:9"]))
        b, (depth, _) = self.bound(g, "e")
        self.assertEqual(depth, 8)
        self.assertEqual(b.unresolved, {"applications/services/a/a.cpp:9:9"})

    def test_virtual_calls_among_virtual_functions_of_the_type(self):
        site = "platform/matter/src/x.cpp:1:1"
        g = graph(
            fn("caller", 8, "platform/matter/src/x.cpp", indirect=[site]),
            fn("_ZN1A3RunEi", 200, "lib/matter_glue/a.cpp", "virtual int chip::A::Run(int)"),
            fn("_ZN1B3RunEi", 40, "platform/matter/src/b.cpp", "virtual int chip::B::Run(int)"),
            fn("plain", 900, "platform/matter/src/x.cpp", "int plain(int)"),
            taken={"_ZN1A3RunEi", "_ZN1B3RunEi", "plain"},
            sites={site: ("virtual", ("int32_t", ["B*", "int32_t"]))})
        self.assertEqual(cs.candidates(g, site, g.functions["caller"], "x/"), ["_ZN1A3RunEi", "_ZN1B3RunEi"])

    def test_recursion_is_cut_and_bounded_where_a_rule_says(self):
        cases = [
            # (names of the pair, frame each, depth expected from the entry)
            (("_ftoa", "_etoa"), 88, 8 + 88 + 88 + 88),  # _ftoa, _etoa, _ftoa once more
            (("walk", "walk_child"), 50, 8 + 50 + 50),  # no rule: counted once
        ]
        for (head, other), frame, want in cases:
            with self.subTest(head=head):
                g = graph(fn("e", 8, calls=[head]), fn(head, frame, calls=[other]), fn(other, frame, calls=[head]))
                b, (depth, _) = self.bound(g, "e")
                self.assertEqual(depth, want)
                self.assertIn(head, b.recursive)
                self.assertEqual(b.recursive[head][0], 2 if head == "_ftoa" else None)


class OtherwiseResolvedTest(unittest.TestCase):
    """Sites the type match leaves empty: what the code registers there, the sites' table, virtual calls by
    name; a site nothing resolves fails the check, naming it."""

    LOOP = "core_libs/lib/vorn/core/event_loop.cpp"

    def setUp(self):
        self.tree = tempfile.TemporaryDirectory()
        self.addCleanup(self.tree.cleanup)
        self.saved = (cs.ROOT, dict(cs.SITES))
        self.addCleanup(self.restore)
        cs.ROOT = self.tree.name

    def restore(self):
        cs.ROOT = self.saved[0]
        cs.SITES.clear()
        cs.SITES.update(self.saved[1])

    def source(self, rel, *lines):
        path = os.path.join(self.tree.name, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def test_each_way_a_site_resolves_and_the_depth_it_adds(self):
        a = "applications/services/a/"
        self.source(self.LOOP, "void run(Loop* loop) {", "    loop->custom.callback(events, ctx);", "}")
        self.source(a + "a.cpp", "void x() {", "    pll.turn_on();", "    storage->SyncGet(key, buf);",
                    "    zero_func(buf, 0, n);", "    helper->opaque(1);", "}")
        custom = self.LOOP + ":2:25"  # the member call's parenthesis, as the compiler places it
        turn_on, sync, zero, opaque = a + "a.cpp:2:16", a + "a.cpp:3:21", a + "a.cpp:4:5", a + "a.cpp:5:19"
        cb = ("fn", ("void", ["uint32_t", "void*"]))
        cs.SITES[(a + "a.cpp", "pll.turn_on")] = (("calls", ("clk_turn_on",)), "the PLL table's")
        cs.SITES[(a + "a.cpp", "zero_func")] = (("bound", 300), "a stated bound")
        g = graph(
            fn("entry", 8, a + "a.cpp", "int32_t entry(void*)", calls=["set_cb", "run", "x"]),
            # The thread's code registers a callback that lives in another folder: the type match, kept to
            # the thread's folder, finds nothing; the registration finds it.
            fn("set_cb", 8, a + "a.cpp", calls=["vorn_event_loop_set_custom_event_callback"]),
            fn("vorn_event_loop_set_custom_event_callback", 4, self.LOOP),
            fn("run", 8, self.LOOP, indirect=[custom]),
            fn("shared_cb", 1000, "lib/shared/cb.cpp", "void shared_cb(uint32_t, void*)"),
            fn("x", 16, a + "a.cpp", indirect=[turn_on, sync, zero]),
            fn("_ZN1S7SyncGetEv", 40, "lib/s/s.cpp", "CHIP_ERROR S::SyncGet(char const*, void*)"),
            taken={"shared_cb", "_ZN1S7SyncGetEv"}, sites={custom: cb, turn_on: ("fn", ("int32_t", []))},
            unseen={"clk_turn_on"})
        g.functions["set_cb"].takes = {"shared_cb"}
        b = cs.Bound(g, a, {})
        depth, path, _ = b.depth("entry")
        self.assertEqual(depth, 8 + 8 + 1000)
        self.assertEqual(path, ["entry", "run", "shared_cb"])
        self.assertEqual(b.unresolved, set())
        hows = {site: how.split(":")[0].split(" by ")[0] for site, how in g.resolved_by.items()}
        self.assertEqual(hows, {custom: "registered", turn_on: "table", zero: "table", sync: "virtual"})
        self.assertEqual(b.below["x"], {"clk_turn_on": 16})
        self.assertEqual(b.depth("x")[0], 16 + 300)
        # A thread whose folder registers nothing there: the loop calls nothing of it.
        other = cs.Bound(g, "applications/services/b/", {})
        self.assertEqual(other.depth("run")[0], 8)
        self.assertEqual(other.unresolved, set())
        # A site with neither a registration, an entry nor a virtual function of its name stays unresolved.
        g.functions["x"].indirect.append(opaque)
        b = cs.Bound(g, a, {})
        b.depth("x")
        self.assertEqual(b.unresolved, {opaque})

    def test_a_site_nothing_resolves_fails_the_check_naming_it(self):
        self.source("applications/services/t/t.cpp", "int32_t t_entry(void*) {", "    hook->opaque(1);", "}")
        site = "applications/services/t/t.cpp:2:17"
        g = graph(fn("vorn_thread_body", 32, "core_libs/lib/vorn/core/thread.cpp"),
                  fn("t_entry", 100, "applications/services/t/t.cpp", "int32_t t_entry(void*)", indirect=[site]))
        out = io.StringIO()
        status = cs.report(g, [cs.Thread("T", 1024, "t_entry", ["vorn_thread_body"], "test")], set(), {site}, out)
        self.assertEqual(status, 1, out.getvalue())
        self.assertIn("chip-stacks: %s (hook->opaque): an indirect call nothing resolves" % site, out.getvalue())


class FloatPathTest(unittest.TestCase):
    """The float printer and the FP frame count only below a caller that formats a float."""

    CLI = "applications/services/cli/cli.cpp"
    PRINT = "core_libs/lib/print/printf_tiny.cpp"

    def report(self, entry, size=2048):
        g = graph(
            fn("vorn_thread_body", 32, "core_libs/lib/vorn/core/thread.cpp"),
            fn("plain_cmd", 16, self.CLI, "int32_t plain_cmd(void*)", calls=["vorn_log"]),
            fn("float_cmd", 16, self.CLI, "int32_t float_cmd(void*)", calls=["vorn_log"]),
            fn("vorn_log", 24, "core_libs/lib/vorn/core/log.cpp", calls=["_vsnprintf"]),
            fn("_vsnprintf", 100, self.PRINT, calls=["_ntoa", "_ftoa"]),
            fn("_ntoa", 40, self.PRINT),
            fn("_ftoa", 300, self.PRINT, calls=["_etoa"]),
            fn("_etoa", 50, self.PRINT, calls=["_ftoa"]))
        # float_cmd's code (its call of the log, inlined or not) lies in the listed caller's lines.
        g.functions["float_cmd"].call_locs = [self.CLI + ":12:5"]
        g.functions["plain_cmd"].call_locs = [self.CLI + ":3:5"]
        g.float_ranges = {self.CLI: [(10, 20)]}
        out = io.StringIO()
        # The formatter has FP instructions on its float branches only; _ftoa and _etoa are all float.
        status = cs.report(g, [cs.Thread("T", size, entry, ["vorn_thread_body"], "test")],
                           {"_vsnprintf", "_ftoa", "_etoa"}, set(), out)
        row = [line for line in out.getvalue().splitlines() if line.startswith("T ")][0]
        return status, row

    def test_a_thread_with_and_without_a_float_conversion(self):
        cases = [
            # entry, bound, FP frame, the deepest path's end
            ("plain_cmd", 32 + 16 + 24 + 100 + 40 + 72, False, "_ntoa"),
            ("float_cmd", 32 + 16 + 24 + 100 + 300 + 50 + 300 + 208, True, "_etoa (FP frame)"),
        ]
        for entry, bound, fp, end in cases:
            with self.subTest(entry=entry):
                status, row = self.report(entry)
                self.assertEqual(status, 0, row)
                self.assertEqual(row.split()[2], str(bound), row)
                self.assertEqual("(FP frame)" in row, fp, row)
                self.assertTrue(row.rstrip().endswith(end), row)
        # Cut below its corrected bound, the thread without a float still overflows.
        status, row = self.report("plain_cmd", 280)
        self.assertEqual(status, 1, row)
        self.assertIn("OVERFLOW", row)

    def test_float_formats_outside_the_listed_callers_are_found(self):
        text = "\n".join([
            "// A comment's \"%f\" is no format.",
            "namespace {",
            "void listed(double v) {",
            '    printf("%5.1f %-8.3e %G\\n", v, v, v);',
            "}",
            "}  // namespace",
            "int other(int x) {",
            '    if (x) { log("%d%% done, %%f literal, %s", x, "a"); }',
            '    auto f = [](double v) { printf("%.2f", v); };',
            '    return printf("%lg", 1.0) + printf("%zu", sizeof(int));',
            "}",
            "struct S { void m() const { printf(\"%e\", 1.0); } };",
        ])
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "applications", "x", "x.cpp")
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(text)
            sim = os.path.join(root, "platform", "chip_sdk", "sim", "s.cpp")
            os.makedirs(os.path.dirname(sim))
            with open(sim, "w") as f:
                f.write('void s() { printf("%f", 1.0); }\n')  # the simulator's own: not the chip's
            callers = [("applications/x/x.cpp", "listed", ""), ("applications/x/x.cpp", "gone", "")]
            ranges, stray, missing = cs.float_formats(root, callers)
        self.assertEqual(ranges, {"applications/x/x.cpp": [(3, 5)]})
        self.assertEqual(stray, [("applications/x/x.cpp", 9, "%.2f", "other"),
                                 ("applications/x/x.cpp", 10, "%lg", "other"),
                                 ("applications/x/x.cpp", 12, "%e", "m")])
        self.assertEqual(missing, [("applications/x/x.cpp", "gone")])

    def test_every_float_format_of_the_chips_sources_is_in_a_listed_caller(self):
        ranges, stray, missing = cs.float_formats(ROOT)
        self.assertEqual(stray, [], "a float format outside FLOAT_CALLERS: list its function there")
        self.assertEqual(missing, [])
        self.assertEqual(sorted(ranges), sorted({file for file, _, _ in cs.FLOAT_CALLERS}))


class ReportTest(unittest.TestCase):
    def run_report(self, size, fp):
        g = graph(
            fn("vorn_thread_body", 32, "core_libs/lib/vorn/core/thread.cpp", calls=["deep_log"]),
            fn("t_entry", 100, "applications/services/t/t.cpp", "int32_t t_entry(void*)", calls=["sl_net_up"]),
            fn("deep_log", 5000, "core_libs/lib/vorn/core/log.cpp"),
            unseen={"sl_net_up"})
        t = cs.Thread("T", size, "t_entry", ["vorn_thread_body"], "test")
        out = io.StringIO()
        status = cs.report(g, [t], {"t_entry"} if fp else set(), set(), out)
        return status, out.getvalue()

    def test_bounds_switch_frames_room_and_status(self):
        cases = [
            # size, FP, status, what the line says
            (1024, False, 0, "204"),      # 32 + 100 + 72: the wrapper's frame, not its other calls
            (1024, True, 0, "340"),       # with the FP state
            (220, False, 0, "warning: above 90 %"),
            (200, False, 1, "OVERFLOW"),
            (300, True, 1, "OVERFLOW"),
        ]
        for size, fp, status, text in cases:
            with self.subTest(size=size, fp=fp):
                got, out = self.run_report(size, fp)
                self.assertEqual(got, status, out)
                row = [line for line in out.splitlines() if line.startswith("T ")][0]
                self.assertIn(text, row)
        _, out = self.run_report(1024, False)
        # The SDK's room at the call: the size less the callers' frames and the switch frame.
        self.assertIn("sl_net_up 820", out)
        self.assertRegex(out, r"sl_net_up\s+820\s+\(T; 1 threads\)")


if __name__ == "__main__":
    unittest.main()

"""What the compiler writes: each unit's call graph (frames, calls, indirect sites), the types of its
indirect calls, and the call graphs a compiler cache left out."""

import json
import os
import tempfile
import unittest

from tests.unit.chip_stacks import ROOT

from chip_stacks.compiler import read_ci, read_site_types, restore_call_graphs
from chip_stacks.graph import Graph


class CallGraphUnitTest(unittest.TestCase):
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
            g = Graph()
            sites = read_ci(g, f.name, build)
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
            "}",
            ";; Function fill (fill, funcdef_no=2)",
            "",
            "int fill (struct Mpi * X, int (*<T1a>) (void *, unsigned char *, size_t) f_rng, void * p_rng)",
            "{",
            "  [%s:20:5] _1 = f_rng_3(D) (p_rng_4(D), _2, 32);" % here,
            "}"])
        want = {"core_libs/lib/x.cpp:10:20", "core_libs/lib/x.cpp:12:9", "core_libs/lib/x.cpp:20:5"}
        passed = set()
        types = read_site_types(dump, build, want, passed)
        self.assertEqual(types["core_libs/lib/x.cpp:10:20"], ("fn", ("bool", ["voidconst*", "void*"])))
        self.assertEqual(types["core_libs/lib/x.cpp:12:9"], ("virtual", ("int32_t", ["Obj*", "int32_t"])))
        self.assertEqual(types["core_libs/lib/x.cpp:20:5"], ("fn", ("int32_t", ["void*", "uint8_t*", "size_t"])))
        # Only the call through the function's own parameter calls what its caller passed.
        self.assertEqual(passed, {"core_libs/lib/x.cpp:20:5"})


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
            self.assertEqual(restore_call_graphs(build, 2), 2)
            got = {n: open(os.path.join(build, n + ".cpp.ci")).read() for n in ("fresh", "missing", "stale")}
            self.assertEqual(got, {"fresh": "first", "missing": "again", "stale": "again"})


if __name__ == "__main__":
    unittest.main()

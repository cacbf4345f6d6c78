"""What an indirect call may reach: by type and the dispatcher's scope, virtual calls, what the code
registers there, the sites' table; a site nothing resolves fails the check."""

import io
import os
import tempfile
import unittest

from tests.unit.chip_stacks.fixtures import fn, graph

from chip_stacks import sites, tree
from chip_stacks.bound import Bound
from chip_stacks.report import report
from chip_stacks.sites import candidates
from chip_stacks.threads import Thread


class TypeMatchTest(unittest.TestCase):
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
        b = Bound(g, a, {})
        # The loop runs its owner's callback only; a log sink may be anyone's; a folder's own table its own.
        self.assertEqual(candidates(g, "core_libs/lib/vorn/core/event_loop.cpp:1:1", g.functions["loop_run"], a),
                         ["a_cb"])
        self.assertEqual(candidates(g, "core_libs/lib/vorn/core/log.cpp:1:1", g.functions["log_line"], a),
                         ["a_cb", "b_cb", "b_sink"])
        self.assertEqual(candidates(g, a + "table.cpp:1:1", g.functions["a_dispatch"], a), ["a_cb"])
        depth, path, _ = b.depth("a_srv")
        self.assertEqual(depth, 8 + 8 + 1000)
        self.assertEqual(path, ["a_srv", "log_line", "b_cb"])
        # Another thread's loop in folder b runs b's callbacks.
        self.assertEqual(candidates(g, "core_libs/lib/vorn/core/event_loop.cpp:1:1", g.functions["loop_run"], other),
                         ["b_cb", "b_sink"])

    def test_virtual_calls_among_virtual_functions_of_the_type(self):
        site = "platform/matter/src/x.cpp:1:1"
        g = graph(
            fn("caller", 8, "platform/matter/src/x.cpp", indirect=[site]),
            fn("_ZN1A3RunEi", 200, "lib/matter_glue/a.cpp", "virtual int chip::A::Run(int)"),
            fn("_ZN1B3RunEi", 40, "platform/matter/src/b.cpp", "virtual int chip::B::Run(int)"),
            fn("plain", 900, "platform/matter/src/x.cpp", "int plain(int)"),
            taken={"_ZN1A3RunEi", "_ZN1B3RunEi", "plain"},
            sites={site: ("virtual", ("int32_t", ["B*", "int32_t"]))})
        self.assertEqual(candidates(g, site, g.functions["caller"], "x/"), ["_ZN1A3RunEi", "_ZN1B3RunEi"])


class OtherwiseResolvedTest(unittest.TestCase):
    """Sites the type match leaves empty: what the code registers there, the sites' table, virtual calls by
    name; a site nothing resolves fails the check, naming it."""

    LOOP = "core_libs/lib/vorn/core/event_loop.cpp"

    def setUp(self):
        self.tree = tempfile.TemporaryDirectory()
        self.addCleanup(self.tree.cleanup)
        self.saved = (tree.ROOT, dict(sites.SITES))
        self.addCleanup(self.restore)
        tree.ROOT = self.tree.name

    def restore(self):
        tree.ROOT = self.saved[0]
        sites.SITES.clear()
        sites.SITES.update(self.saved[1])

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
        sites.SITES[(a + "a.cpp", "pll.turn_on")] = (("calls", ("clk_turn_on",)), "the PLL table's")
        sites.SITES[(a + "a.cpp", "zero_func")] = (("bound", 300), "a stated bound")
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
        b = Bound(g, a, {})
        depth, path, _ = b.depth("entry")
        self.assertEqual(depth, 8 + 8 + 1000)
        self.assertEqual(path, ["entry", "run", "shared_cb"])
        self.assertEqual(b.unresolved, set())
        hows = {site: how.split(":")[0].split(" by ")[0] for site, how in g.resolved_by.items()}
        self.assertEqual(hows, {custom: "registered", turn_on: "table", zero: "table", sync: "virtual"})
        self.assertEqual(b.below["x"], {"clk_turn_on": 16})
        self.assertEqual(b.depth("x")[0], 16 + 300)
        # A thread whose folder registers nothing there: the loop calls nothing of it.
        other = Bound(g, "applications/services/b/", {})
        self.assertEqual(other.depth("run")[0], 8)
        self.assertEqual(other.unresolved, set())
        # A site with neither a registration, an entry nor a virtual function of its name stays unresolved.
        g.functions["x"].indirect.append(opaque)
        b = Bound(g, a, {})
        b.depth("x")
        self.assertEqual(b.unresolved, {opaque})

    def test_a_site_nothing_resolves_fails_the_check_naming_it(self):
        self.source("applications/services/t/t.cpp", "int32_t t_entry(void*) {", "    hook->opaque(1);", "}")
        site = "applications/services/t/t.cpp:2:17"
        g = graph(fn("vorn_thread_body", 32, "core_libs/lib/vorn/core/thread.cpp"),
                  fn("t_entry", 100, "applications/services/t/t.cpp", "int32_t t_entry(void*)", indirect=[site]))
        out = io.StringIO()
        status = report(g, [Thread("T", 1024, "t_entry", ["vorn_thread_body"], "test")], set(), {site}, out)
        self.assertEqual(status, 1, out.getvalue())
        self.assertIn("chip-stacks: %s (hook->opaque): an indirect call nothing resolves" % site, out.getvalue())


if __name__ == "__main__":
    unittest.main()

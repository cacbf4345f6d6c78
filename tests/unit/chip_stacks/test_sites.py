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
from chip_stacks.threads import Thread, thread_bound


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


class RegistrationTest(unittest.TestCase):
    """A dispatcher runs what its registering calls are given, wherever the callback lives, beside the
    functions of its type in its own folder."""

    LWIP = "build/deps/lwip-2.1.3+dfsg1/src/"
    MBEDTLS = "build/deps/mbedtls-2.28.3/library/"
    PIPE = "lib/containers/pipe.cpp"
    LOOP = "core_libs/lib/vorn/core/event_loop.cpp"
    RNG = ("fn", ("int32_t", ["void*", "uint8_t*", "size_t"]))

    # The dispatcher's file, its site's type, the function of that type in the dispatcher's own folder, the
    # registering call and its file, a function between the callback's holder and the registering call
    # that passes on what it is given (its prototype), the thread's folders, and how the report says the
    # site resolved (none: the thread's own folders hold the callback).
    CASES = [
        ("the pipe's setters", PIPE, ("fn", ("void", ["PipeSide*", "void*"])), PIPE,
         "pipe_set_data_arrived_callback", PIPE, None, ("applications/services/b/", "lib/containers/"), None),
        ("lwIP's tcpip_callback through a hand-over", LWIP + "api/tcpip.c", ("fn", ("void", ["void*"])),
         LWIP + "core/timeouts.c", "tcpip_callback", LWIP + "include/lwip/tcpip.h",
         "void b_hand_over(void (*)(void*), void*)", "applications/services/b/",
         "by type and registered by tcpip_callback"),
        ("mbed TLS's seeding", MBEDTLS + "ctr_drbg.c", RNG, MBEDTLS + "entropy.c", "mbedtls_ctr_drbg_seed",
         MBEDTLS + "ctr_drbg.c", None, "applications/services/b/", "by type and registered by mbedtls_ctr_drbg_seed"),
        ("an mbed TLS operation's random-number argument", MBEDTLS + "bignum.c", RNG, MBEDTLS + "ecp.c",
         "mbedtls_ecp_mul", MBEDTLS + "ecp.c", None, "applications/services/b/",
         "by type and registered by the calls that take a pointer of its type"),
    ]

    def fixture(self, dispatcher, site_type, own_file, registrar, registrar_file, forwarder):
        b = "applications/services/b/b.cpp"
        site = dispatcher + ":9:9"
        ret, params = site_type[1]
        proto = lambda name: "%s %s(%s)" % (ret, name, ", ".join(params))  # noqa: E731
        registrar_proto = "int32_t %s(void*, int32_t(*)(void*,uint8_t*,size_t), void*)" % registrar
        holder_calls = ["b_hand_over"] if forwarder else [registrar]
        functions = [
            fn("b_entry", 8, b, "int32_t b_entry(void*)", calls=["b_init", "dispatcher"]),
            fn("b_init", 16, b, calls=holder_calls),
            fn(registrar, 24, registrar_file, registrar_proto if "mbedtls_ecp" in registrar else ""),
            fn("dispatcher", 32, dispatcher, indirect=[site]),
            fn("own_cb", 40, own_file, proto("own_cb")),
            fn("far_cb", 900, b, proto("far_cb")),
        ]
        if forwarder:
            functions.append(fn("b_hand_over", 8, b, forwarder, calls=[registrar]))
        g = graph(*functions, taken={"own_cb", "far_cb"}, sites={site: site_type})
        g.functions["b_init"].takes = {"far_cb"}
        return g, site

    def test_a_callback_registered_from_another_folder_counts_beside_the_dispatchers_own(self):
        for name, dispatcher, site_type, own_file, registrar, registrar_file, forwarder, scope, how in self.CASES:
            with self.subTest(name):
                g, site = self.fixture(dispatcher, site_type, own_file, registrar, registrar_file, forwarder)
                self.assertEqual(candidates(g, site, g.functions["dispatcher"], scope), ["far_cb", "own_cb"])
                self.assertEqual(Bound(g, scope, {}).depth("b_entry")[0], 8 + 32 + 900)
                self.assertEqual(g.registered_sites.get(site), how)

    def test_an_overflow_through_a_registered_callback_fails_the_check(self):
        _, dispatcher, site_type, own_file, registrar, registrar_file, forwarder, _, _ = self.CASES[2]
        g, _ = self.fixture(dispatcher, site_type, own_file, registrar, registrar_file, forwarder)
        g.add(fn("vorn_thread_body", 32, "core_libs/lib/vorn/core/thread.cpp"))
        out = io.StringIO()
        # Its own folder's callback alone would leave it room: 32 + 8 + 32 + 40 + 72 = 184.
        status = report(g, [Thread("T", 512, "b_entry", ["vorn_thread_body"], "test")], set(), set(), out)
        self.assertEqual(status, 1, out.getvalue())
        self.assertIn("chip-stacks: T overflows: bound %d > size 512" % (32 + 8 + 32 + 900 + 72), out.getvalue())

    def test_a_random_number_argument_is_what_the_path_passes(self):
        # mbed TLS calls the generator its operation was given: a path that holds one calls that one.
        bignum, ecp = self.MBEDTLS + "bignum.c", self.MBEDTLS + "ecp.c"
        site = bignum + ":2485:5"
        rng = "int32_t %s(void*, uint8_t*, size_t)"
        g = graph(
            fn("a_entry", 8, "applications/services/a/a.cpp", calls=["a_sign"]),
            fn("a_sign", 16, "applications/services/a/a.cpp", calls=["mbedtls_ecp_mul"]),
            fn("b_entry", 8, "applications/services/b/b.cpp", calls=["b_sign"]),
            fn("b_sign", 16, "applications/services/b/b.cpp", calls=["mbedtls_ecp_mul"]),
            fn("mbedtls_ecp_mul", 24, ecp, "int32_t mbedtls_ecp_mul(void*, int32_t(*)(void*,uint8_t*,size_t), void*)",
               calls=["fill"]),
            fn("fill", 32, bignum, indirect=[site]),
            fn("a_random", 100, "applications/services/a/a.cpp", rng % "a_random"),
            fn("b_random", 900, "platform/tinycrypt/src/ecc.cpp", rng % "b_random"),
            taken={"a_random", "b_random"}, sites={site: self.RNG})
        g.functions["a_sign"].takes = {"a_random"}
        g.functions["b_sign"].takes = {"b_random"}
        g.parameter_sites = {site}
        for entry, rng_frame in (("a_entry", 100), ("b_entry", 900)):
            with self.subTest(entry=entry):
                self.assertEqual(Bound(g, "applications/services/", {}).depth(entry)[0], 8 + 16 + 24 + 32 + rng_frame)
        # A path that holds none: every generator the operations are given.
        self.assertEqual(Bound(g, "x/", {}).depth("mbedtls_ecp_mul")[0], 24 + 32 + 900)

    def test_an_event_loops_subscriptions_count_every_folder_that_subscribes_on_it(self):
        c, d = "applications/services/c/c.cpp", "applications/services/d/d.cpp"
        site = self.LOOP + ":147:23"
        cb = "void %s(void*, void*)"
        g = graph(
            fn("vorn_thread_body", 32, "core_libs/lib/vorn/core/thread.cpp"),
            fn("c_srv", 8, c, "int32_t c_srv(void*)", calls=["vorn_event_loop_subscribe_message_queue", "run"]),
            fn("d_srv", 8, d, "int32_t d_srv(void*)", calls=["vorn_event_loop_subscribe_message_queue", "run"]),
            fn("vorn_event_loop_subscribe_message_queue", 8, self.LOOP, calls=["vorn_event_loop_object_subscribe"]),
            fn("vorn_event_loop_subscribe_stream_buffer", 8, self.LOOP, calls=["vorn_event_loop_object_subscribe"]),
            fn("vorn_event_loop_object_subscribe", 8, self.LOOP),
            fn("run", 16, self.LOOP, indirect=[site]),
            # CliIntercomSrv's shape: its message handler attaches a pipe, whose setter subscribes the pipe's
            # own callback on the thread's loop.
            fn("c_message", 24, c, cb % "c_message", calls=["pipe_set_data_arrived_callback"]),
            fn("pipe_set_data_arrived_callback", 8, self.PIPE, calls=["resubscribe"]),
            fn("resubscribe", 8, self.PIPE, calls=["vorn_event_loop_subscribe_stream_buffer"]),
            fn("pipe_receiving_buffer_callback", 700, self.PIPE, cb % "pipe_receiving_buffer_callback"),
            fn("d_message", 40, d, cb % "d_message"),
            taken={"c_message", "d_message", "pipe_receiving_buffer_callback"},
            sites={site: ("fn", ("void", ["void*", "void*"]))})
        g.functions["c_srv"].takes = {"c_message"}
        g.functions["d_srv"].takes = {"d_message"}
        g.functions["pipe_set_data_arrived_callback"].takes = {"pipe_receiving_buffer_callback"}
        cases = [
            # The thread, the deepest path's last function: the pipe's subscription runs on c's loop only.
            ("c_srv", 32 + 8 + 16 + 700, "pipe_receiving_buffer_callback"),
            ("d_srv", 32 + 8 + 16 + 40, "d_message"),
        ]
        for entry, depth, last in cases:
            with self.subTest(entry=entry):
                got, path, _, _ = thread_bound(g, Thread(entry, 4096, entry, ["vorn_thread_body"], "test"), set())
                self.assertEqual((got, path[-1]), (depth, last))


if __name__ == "__main__":
    unittest.main()

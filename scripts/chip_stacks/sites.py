"""Site resolution: what an indirect call may reach, by its type, its dispatcher's rule, what the code
registers there, or the sites' table."""

import collections
import os
import re

from . import tree
from .graph import Function
from .signatures import matches
from .symbols import demangle_one, plain_name


# Dispatchers that run callbacks any thread registers: resolved among all functions of the type whose
# address is taken (log sinks, intercom receive callbacks, state and pub/sub subscribers, kernel and
# runtime timer callbacks, thread state callbacks, the radio's holders). An event loop's and its timers'
# callbacks are the owning thread's (the folder of its entry); any other dispatcher runs its own
# folder's callbacks (command tables, drivers' ops tables). A scoped call whose folder has no function
# of its type falls back to global; virtual calls are global.
GLOBAL_DISPATCHERS = (
    "core_libs/lib/vorn/core/log", "core_libs/lib/vorn/core/pubsub", "core_libs/lib/vorn/core/state",
    "core_libs/lib/vorn/core/timer", "core_libs/lib/vorn/core/thread", "platform/kernel/",
    "applications/services/intercom/",
    # The Matter event loop's work items, event handlers, timers and scheduled lambdas: any user of the
    # Matter layer posts them (the service's commissioning work, the fabric and failsafe timers).
    "platform/matter/include/platform/internal/GenericPlatformManagerImpl.h",
    "lib/matter_glue/platform/hlx/GenericPlatformManagerImpl_Vorn.h",
    "platform/matter/include/system/SystemTimer.h", "platform/matter/include/lib/support/LambdaBridge.h")
SCOPED_BY_THREAD = ("core_libs/lib/vorn/core/event_loop",)
# Dispatchers that call what their caller passes down (the printer's output): resolved among the
# functions of the type whose address a function on the path holds.
PASSED_DOWN = ("core_libs/lib/print/", "core_libs/lib/vorn/core/thread.cpp")
# ... except on the path of the one that calls every thread's: the reaper ends them all.
PASSED_DOWN_EXCEPT = {"core_libs/lib/vorn/core/thread.cpp": "vorn_thread_scrub"}
# Dispatchers whose callbacks come from named folders: the radio's holders are the services.
SCOPED_TO = {"applications/system/radio_tool_guard/": ("applications/services/",)}
# Where the type match finds no function: what the code registers there. A dispatcher's folder or file ->
# the calls that register its callbacks; the candidates are the functions of the site's type whose
# address a caller of one of them holds (an event loop's: a caller in the owning thread's folder). A
# dispatcher whose registering calls no code makes calls nothing. (The Matter layer's work items, timers
# and event handlers match by type; its delegates and interfaces are virtual calls, below.)
REGISTRARS = {
    "core_libs/lib/vorn/core/event_loop.cpp": (
        "vorn_event_loop_subscribe_message_queue", "vorn_event_loop_subscribe_stream_buffer",
        "vorn_event_loop_subscribe_semaphore", "vorn_event_loop_object_subscribe",
        "vorn_event_loop_pend_callback", "vorn_event_loop_set_custom_event_callback"),
    "core_libs/lib/vorn/core/event_loop_timer.cpp": ("vorn_event_loop_timer_alloc",),
    "build/deps/lwip-": ("udp_recv", "raw_recv", "tcp_recv", "tcp_sent", "tcp_err", "tcp_accept", "tcp_poll",
                         "tcp_connect"),
}

# Sites that neither the type match nor a registration resolves: (file, the call as written) -> what it
# may reach, with the reason. ("calls", symbols): those functions (chip-SDK ones count as its calls);
# ("registered", calls): what the callers of those calls hold (of the site's type where the tree gives
# it; an event loop's: callers in the owning thread's folder); ("among", folder): the functions of the
# site's type in that folder; ("none",): nothing can be called;
# ("bound", bytes): at most that many bytes below the call.
SITES = {
    ("core_libs/lib/vorn/core/event_loop.cpp", "item->contract->get_level"): (
        ("among", "core_libs/lib/vorn/core/"), "an object's contract is the runtime's own (message queue, "
        "stream buffer, semaphore): the subscribe calls pass their tables"),
    ("core_libs/lib/vorn/core/event_loop.cpp", "item->contract->get_link"): (
        ("among", "core_libs/lib/vorn/core/"), "as get_level: the runtime's objects' contracts"),
    ("core_libs/lib/vorn/core/event_loop.cpp", "contract->get_link"): (
        ("among", "core_libs/lib/vorn/core/"), "as get_level: the runtime's objects' contracts"),
    ("core_libs/lib/vorn/core/event_loop.cpp", "link_side"): (
        ("among", "core_libs/lib/vorn/core/"), "the contract's get_link in link_side's argument: the "
        "runtime's objects' contracts"),
    ("core_libs/lib/vorn/core/event_loop.cpp", "call.callback"): (
        ("registered", ("vorn_event_loop_pend_callback",)), "the loop's pending calls (a queued copy of "
        "the callback the tree does not type)"),
    ("platform/matter/include/platform/internal/GenericPlatformManagerImpl.h", "delegate->OnStartup"): (
        ("registered", ("SetDelegate",)), "the platform manager's delegate is what SetDelegate was given"),
    ("platform/matter/include/platform/internal/GenericPlatformManagerImpl.h", "delegate->OnShutDown"): (
        ("registered", ("SetDelegate",)), "as OnStartup: the delegate SetDelegate was given"),
    ("core_libs/lib/vorn/core/event_loop.cpp", "loop->tick.callback"): (
        ("none",), "no call sets a loop's tick callback: it stays null and the loop never calls it"),
    ("build/deps/lwip-2.1.3+dfsg1/src/core/ipv6/mld6.c", "netif->mld_mac_filter"): (
        ("none",), "no interface of the image sets an MLD filter (the Wi-Fi interface's init leaves it null)"),
    ("build/deps/mbedtls-2.28.3/library/platform_util.c", "memset_func"): (
        ("calls", ("memset",)), "mbedtls_platform_zeroize calls memset through a volatile pointer that holds "
        "only memset"),
    ("targets/q47/vorn_hal/vorn_hal_clock.cpp", "pll.turn_on"): (
        ("calls", ("clk_soc_pll_turn_on", "clk_intf_pll_turn_on")), "the two PLL tables' chip-SDK calls"),
    ("targets/q47/vorn_hal/vorn_hal_clock.cpp", "pll.set_freq"): (
        ("calls", ("clk_set_soc_pll_freq", "clk_set_intf_pll_freq")), "the two PLL tables' chip-SDK calls"),
    ("applications/system/wifi_calibration/wifi_calibration.cpp", "parse"): (
        ("among", "lib/toolbox/"), "the number reader's parsers are the strint_to_* conversions"),
}

# A passed-down dispatcher whose candidates nothing on the path holds calls what the path's own code
# registered there (the thread's creator, or the thread itself): the functions of its type that a caller
# of one of these, in a folder of a function on the path, holds.
PASSED_DOWN_REGISTRARS = {
    "core_libs/lib/vorn/core/thread.cpp": (
        "vorn_thread_set_state_callback", "vorn_thread_set_callback", "vorn_thread_alloc_ex",
        "vorn_thread_alloc_service", "vorn_thread_set_stdout_callback", "vorn_thread_set_stdin_callback"),
}


# Bounded separately: their indirect calls resolve by type among their own functions and the glue's.
LIBRARIES = {"lwIP": ("build/deps/lwip-", "targets/q47/lwip/"), "mbed TLS": ("build/deps/mbedtls-",)}


def candidates(graph, site, fn, scope):
    """Keys an indirect call at site (in fn) may reach."""
    cache_key = (site, scope if fn.file.startswith(SCOPED_BY_THREAD) else None)
    if cache_key in graph.candidates_cache:
        return graph.candidates_cache[cache_key]
    kind_sig = graph.site_types.get(site)
    out = []
    if kind_sig is not None:
        kind, sig = kind_sig
        # Interrupt handlers' addresses are the vector table's: they run on the main stack.
        pool = [graph.functions[k] for k in graph.address_taken
                if not graph.functions[k].name.endswith("_Handler")]
        typed = [f for f in pool if matches(f, kind, sig)]
        folder = None
        if kind == "virtual" or fn.file.startswith(GLOBAL_DISPATCHERS) or site.startswith(GLOBAL_DISPATCHERS):
            folder = None
        elif fn.file.startswith(SCOPED_BY_THREAD):
            # The loop runs what its owner registered: nothing of another folder.
            out = sorted(f.key for f in typed if f.file.startswith(scope))
            graph.candidates_cache[cache_key] = out
            return out
        elif os.path.dirname(fn.file) + "/" in SCOPED_TO:
            folder = SCOPED_TO[os.path.dirname(fn.file) + "/"]
        else:
            folder = (os.path.dirname(fn.file) + "/",)
            for prefixes in LIBRARIES.values():
                if fn.file.startswith(prefixes):
                    folder = prefixes
        if folder is not None:
            # Its own folder's functions; a shared helper's are its siblings' (the parent folder's).
            parent = tuple(os.path.dirname(p.rstrip("/")) + "/" for p in folder)
            typed = ([f for f in typed if f.file.startswith(folder)] or
                     [f for f in typed if f.file.startswith(parent)] or typed)
        out = sorted(f.key for f in typed)
    graph.candidates_cache[cache_key] = out
    return out


def registering_folders(graph):
    """Folder -> the functions in it that make a call of PASSED_DOWN_REGISTRARS."""
    if getattr(graph, "_registering_folders", None) is None:
        wanted = {n for names in PASSED_DOWN_REGISTRARS.values() for n in names}
        out = collections.defaultdict(set)
        for key, f in graph.functions.items():
            for c in f.calls:
                t = graph.resolve(c)
                if (plain_name(graph.functions[t]) if t is not None else c) in wanted:
                    out[os.path.dirname(f.file) + "/"].add(key)
        graph._registering_folders = dict(out)
    return graph._registering_folders


def site_call(site):
    """The call as written at site (the name or member chain before its parenthesis) and the rest of its
    line."""
    file, line, col = site.rsplit(":", 2)
    try:
        with open(os.path.join(tree.ROOT, file), errors="replace") as f:
            text = f.read().splitlines()[int(line) - 1]
    except (OSError, IndexError, ValueError):
        return "", ""
    chain = r"((?:[A-Za-z_]\w*(?:\(\))?(?:->|\.))*[A-Za-z_]\w*)"
    at = int(col) - 1
    # The compiler places a call at its callee's first letter, a member call at its parenthesis.
    m = re.match(chain + r"\s*\(", text[at:])
    if m:
        return m.group(1), text[at + len(m.group(1)):]
    m = re.search(chain + r"\s*$", text[:at])
    return (m.group(1) if m else ""), text[at:]


def site_entry(site):
    """The table's entry for a site: (file, the call as written)."""
    file = site.rsplit(":", 2)[0]
    return (file, site_call(site)[0])


def resolve_otherwise(graph, site, scope):
    """A site the type match leaves empty: (how, [("fn", key) or ("sdk", symbol)]); how is None when nothing
    resolves it."""
    file = site.rsplit(":", 2)[0]
    kind_sig = graph.site_types.get(site)
    typed = (lambda f: matches(f, *kind_sig)) if kind_sig else (lambda f: True)
    pool = [graph.functions[k] for k in graph.address_taken if not graph.functions[k].name.endswith("_Handler")]
    entry = SITES.get(site_entry(site))
    if entry is not None:
        what, why = entry
        if what[0] == "calls":
            out = []
            for sym in what[1]:
                key = graph.resolve(sym)
                out.append(("fn", key) if key is not None else ("sdk", sym))
            return "table: " + why, out
        if what[0] == "among":
            return "table: " + why, [("fn", f.key) for f in sorted(pool, key=lambda f: f.key)
                                     if f.file.startswith(what[1]) and typed(f)]
        if what[0] == "registered":
            return "table: " + why, registered(graph, what[1], file, scope, typed)
        if what[0] == "bound":
            key = "bound:" + site
            if key not in graph.functions:
                graph.add(Function(key, key, what[1], file))
            return "table: " + why, [("fn", key)]
        return "table: " + why, []
    for prefix, registrars in REGISTRARS.items():
        if not file.startswith(prefix) or kind_sig is None or kind_sig[0] != "fn":
            continue
        return "registered by " + ", ".join(registrars), registered(graph, registrars, file, scope, typed)
    if kind_sig is None:
        # A virtual call whose type the tree does not spell: the virtual functions of the names it calls.
        callee, rest = site_call(site)
        names = {callee.split(".")[-1].split(">")[-1]} | set(re.findall(r"(\w+)\s*\(", rest))
        names.discard("")
        out = [("fn", f.key) for f in sorted(pool, key=lambda f: f.key)
               if "::" in demangle_one(f.name) and plain_name(f) in names]
        if out:
            return "virtual by name: " + ", ".join(sorted(names)), out
    return None, []


def registered(graph, registrars, file, scope, typed):
    """The functions the callers of registrars hold (an event loop's: callers in the thread's folder)."""
    callers = set()
    for name in registrars:
        callers |= graph_registering(graph).get(name, set())
    if file.startswith(SCOPED_BY_THREAD):
        callers = {k for k in callers if graph.functions[k].file.startswith(scope)}
    held = set()
    for k in callers:
        held |= graph.functions[k].takes
    return [("fn", k) for k in sorted(held)
            if typed(graph.functions[k]) and not graph.functions[k].name.endswith("_Handler")]


def graph_registering(graph):
    """Registering call's plain name -> keys of the functions that make it."""
    if graph.registering is None:
        wanted = {n for names in REGISTRARS.values() for n in names} | {
            n for what, _ in SITES.values() if what[0] == "registered" for n in what[1]}
        graph.registering = collections.defaultdict(set)
        for key, f in graph.functions.items():
            for c in f.calls:
                t = graph.resolve(c)
                name = plain_name(graph.functions[t]) if t is not None else c
                if name in wanted:
                    graph.registering[name].add(key)
    return graph.registering

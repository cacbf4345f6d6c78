"""Site resolution: what an indirect call may reach, by its type, its dispatcher's rule, what the code
registers there, or the sites' table."""

import collections
import os
import re

from . import tree
from .graph import Function
from .signatures import matches, pointer_parameters, pointer_type
from .symbols import demangle_one, plain_name


# Dispatchers that run callbacks any thread registers: resolved among all functions of the type whose
# address is taken (log sinks, intercom receive callbacks, state and pub/sub subscribers, kernel and
# runtime timer callbacks, thread state callbacks, the radio's holders). An event loop's and its timers'
# callbacks are what the code that subscribes on the loop gives it: that code runs on the owning thread
# (the loop checks its owner), so the folders of that code count (the thread's entry's, and every folder
# whose code on the thread's paths subscribes), with what it registers. Any other dispatcher runs its own
# folder's callbacks (command tables, drivers' ops tables; a library's: the library's and its glue's)
# together with what its registering calls are given (REGISTRARS); one that finds neither falls back to
# its parent folder, then to global. Virtual calls are global.
GLOBAL_DISPATCHERS = (
    "core_libs/lib/vorn/core/log", "core_libs/lib/vorn/core/pubsub", "core_libs/lib/vorn/core/state",
    "core_libs/lib/vorn/core/timer", "core_libs/lib/vorn/core/thread", "platform/kernel/",
    "applications/services/intercom/",
    # The Matter event loop's work items, event handlers, timers and scheduled lambdas: any user of the
    # Matter layer posts them (the service's commissioning work, the fabric and failsafe timers).
    "platform/matter/include/platform/internal/GenericPlatformManagerImpl.h",
    "lib/matter_glue/platform/hlx/GenericPlatformManagerImpl_Vorn.h",
    "platform/matter/include/system/SystemTimer.h", "platform/matter/include/lib/support/LambdaBridge.h")
EVENT_LOOP = ("core_libs/lib/vorn/core/event_loop",)
# The pipe's callbacks are the loop's too: setting one subscribes the pipe's side on the loop it is
# attached to, so only code on that loop's thread sets them.
SCOPED_BY_THREAD = EVENT_LOOP + ("lib/containers/pipe.cpp",)
# Dispatchers that call what their caller passes down (the printer's output): resolved among the
# functions of the type whose address a function on the path holds.
PASSED_DOWN = ("core_libs/lib/print/", "core_libs/lib/vorn/core/thread.cpp")
# ... except on the path of the one that calls every thread's: the reaper ends them all.
PASSED_DOWN_EXCEPT = {"core_libs/lib/vorn/core/thread.cpp": "vorn_thread_scrub"}
# Libraries whose calls through a parameter call what a caller on the path passes (mbed TLS's random
# generator, passed down from the operation's caller): among what the library's operations are given,
# those a function on the path holds; all of them where the path holds none.
PASSED_ARGUMENTS = ("build/deps/mbedtls-",)
# Dispatchers whose callbacks come from named folders: the radio's holders are the services.
SCOPED_TO = {"applications/system/radio_tool_guard/": ("applications/services/",)}
# What the code registers at a dispatcher: its folder or file -> the calls that register its callbacks
# (the entry with the longest prefix of the dispatcher's file: a file's own before its library's). The
# candidates add the functions of the site's type whose address a caller of one of them holds; a caller
# that holds none but takes a pointer of the type passes on what it was given, so its callers count in
# its place. A thread-bound dispatcher's count only callers in the thread's folders. POINTER_ARGUMENTS
# stands for every function of the library that takes a pointer of the site's type (mbed TLS's
# random-number generators and entropy sources). A dispatcher whose registering calls are given nothing
# of its type, and whose type matches nothing, calls nothing. (The Matter layer's work items, timers and
# event handlers match by type; its delegates and interfaces are virtual calls, below.)
POINTER_ARGUMENTS = "the calls that take a pointer of its type"
REGISTRARS = {
    "core_libs/lib/vorn/core/event_loop.cpp": (
        "vorn_event_loop_subscribe_message_queue", "vorn_event_loop_subscribe_stream_buffer",
        "vorn_event_loop_subscribe_semaphore", "vorn_event_loop_object_subscribe",
        "vorn_event_loop_pend_callback", "vorn_event_loop_set_custom_event_callback"),
    "core_libs/lib/vorn/core/event_loop_timer.cpp": ("vorn_event_loop_timer_alloc",),
    # lwIP: its pcbs' callbacks; the tcpip thread's start, its calls and its input; an interface's init,
    # input and status callbacks; the timeouts.
    "build/deps/lwip-": ("udp_recv", "raw_recv", "tcp_recv", "tcp_sent", "tcp_err", "tcp_accept", "tcp_poll",
                         "tcp_connect"),
    "build/deps/lwip-2.1.3+dfsg1/src/api/tcpip.c": (
        "tcpip_init", "tcpip_callback", "tcpip_try_callback", "tcpip_callbackmsg_new", "tcpip_callback_wait",
        "tcpip_send_msg_wait_sem", "tcpip_api_call", "tcpip_inpkt"),
    "build/deps/lwip-2.1.3+dfsg1/src/core/netif.c": ("netif_add", "netif_set_status_callback",
                                                     "netif_set_link_callback"),
    "build/deps/lwip-2.1.3+dfsg1/src/core/timeouts.c": ("sys_timeout",),
    # mbed TLS: what its operations are given (the random-number generators, the entropy sources); the
    # random generator's entropy is what its seeding is given.
    "build/deps/mbedtls-": (POINTER_ARGUMENTS,),
    "build/deps/mbedtls-2.28.3/library/ctr_drbg.c": ("mbedtls_ctr_drbg_seed",),
    "lib/containers/pipe.cpp": ("pipe_set_data_arrived_callback", "pipe_set_space_freed_callback",
                                "pipe_set_broken_callback"),
}
# The code that subscribes on an event loop: the callers of these.
LOOP_REGISTRARS = tuple(n for prefix, names in REGISTRARS.items() if prefix.startswith(SCOPED_BY_THREAD)
                        for n in names)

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


def scope_folders(scope):
    """A thread's folders (an event loop's subscribers'): one folder or a tuple of them."""
    return (scope,) if isinstance(scope, str) else tuple(scope)


def typed_pool(graph):
    """The functions an indirect call may reach: those whose address the image holds, less the interrupt
    handlers (the vector table holds theirs: they run on the main stack)."""
    return [graph.functions[k] for k in sorted(graph.address_taken)
            if not graph.functions[k].name.endswith("_Handler")]


def candidates(graph, site, fn, scope):
    """Keys an indirect call at site (in fn) may reach; scope: the thread's folders."""
    loop = fn.file.startswith(SCOPED_BY_THREAD)
    cache_key = (site, scope_folders(scope) if loop else None)
    if cache_key in graph.candidates_cache:
        return graph.candidates_cache[cache_key]
    kind_sig = graph.site_types.get(site)
    out = []
    if kind_sig is not None:
        out = sorted(resolve_by_type(graph, site, fn, scope, *kind_sig))
    graph.candidates_cache[cache_key] = out
    return out


def resolve_by_type(graph, site, fn, scope, kind, sig):
    typed = [f for f in typed_pool(graph) if matches(f, kind, sig)]
    if kind == "virtual" or fn.file.startswith(GLOBAL_DISPATCHERS) or site.startswith(GLOBAL_DISPATCHERS):
        return {f.key for f in typed}
    folders = dispatcher_folders(fn, scope)
    near = {f.key for f in typed if f.file.startswith(folders)}
    if fn.file.startswith(PASSED_DOWN):
        # What the path passes decides among these (the bound's rule).
        return near or fallback(typed, folders)
    given, via = set(), ()
    registrars = registrars_of(fn.file) or registrars_of(site.rsplit(":", 2)[0])
    if registrars:
        given, via = registered_keys(graph, registrars, fn.file, scope, lambda f: matches(f, kind, sig), sig)
    if given - near:
        graph.registered_sites[site] = registration_note(graph, site, fn, registrars, via, bool(near))
    if near or fn.file.startswith(SCOPED_BY_THREAD):
        return near | given
    # Nothing of its own: what it is given, with what its parent folder (else any code) has of its type.
    return given | fallback(typed, folders)


def registration_note(graph, site, fn, registrars, via, typed):
    """How a site resolved by what is registered there: the same words for every thread."""
    by = "by type and registered" if typed else "registered"
    if site.startswith(SCOPED_BY_THREAD):
        # What counts differs by thread: the calls the code on it makes.
        return "%s by the code on the thread that subscribes on its loop (%s)" % (by, ", ".join(registrars))
    note = "%s by %s" % (by, ", ".join(via))
    if fn is not None and passed_argument(graph, site, fn):
        note += "; of these, what a function on the path holds where it holds one"
    return note


def dispatcher_folders(fn, scope):
    """Where a dispatcher's own callbacks live: an event loop's, the thread's subscribing folders; a
    library's, the library and its glue; a named dispatcher's, its table's; any other's, its folder."""
    if fn.file.startswith(SCOPED_BY_THREAD):
        return scope_folders(scope)
    own = os.path.dirname(fn.file) + "/"
    if own in SCOPED_TO:
        return SCOPED_TO[own]
    for prefixes in LIBRARIES.values():
        if fn.file.startswith(prefixes):
            return prefixes
    return (own,)


def fallback(typed, folders):
    """A dispatcher whose folders have nothing of its type: a shared helper's are its siblings' (the parent
    folder's), else any."""
    parent = tuple(os.path.dirname(p.rstrip("/")) + "/" for p in folders)
    return {f.key for f in typed if f.file.startswith(parent)} or {f.key for f in typed}


def registrars_of(file):
    """The registering calls of a dispatcher in file: the entry of REGISTRARS with the longest prefix of
    it (a file's own entry before its library's)."""
    prefixes = [p for p in REGISTRARS if file.startswith(p)]
    return REGISTRARS[max(prefixes, key=len)] if prefixes else ()


def graph_callers(graph):
    """Key -> the keys of the functions that call it directly."""
    if graph.callers is None:
        graph.callers = collections.defaultdict(set)
        for key, f in graph.functions.items():
            for c in f.calls:
                t = graph.resolve(c)
                if t is not None:
                    graph.callers[t].add(key)
    return graph.callers


def passed_argument(graph, site, fn):
    """Whether site calls what fn's caller passed it, in a library where the path decides (PASSED_ARGUMENTS)."""
    return site in graph.parameter_sites and fn.file.startswith(PASSED_ARGUMENTS)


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
    registrars = registrars_of(file)
    if registrars and kind_sig is not None and kind_sig[0] == "fn":
        held, via = registered_keys(graph, registrars, file, scope, typed, kind_sig[1])
        if via or file.startswith(SCOPED_BY_THREAD):
            how = registration_note(graph, site, None, registrars, via, False)
        else:
            how = ("registered: nothing of its type is given to its registering calls (%s), so it calls "
                   "nothing" % ", ".join(registrars))
        return how, [("fn", k) for k in sorted(held)]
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


def registered(graph, registrars, file, scope, typed, sig=None):
    """[("fn", key)] of what the registering calls are given (registered_keys)."""
    return [("fn", k) for k in sorted(registered_keys(graph, registrars, file, scope, typed, sig)[0])]


def registered_keys(graph, registrars, file, scope, typed, sig=None):
    """(the functions of the type that the callers of registrars hold, the registering calls whose callers
    hold one). A thread-bound dispatcher's count only callers in the thread's folders. A caller that holds
    none but takes a pointer of the type passes on what it was given: its own callers count in its place."""
    want = pointer_type(sig) if sig is not None else None
    if file.startswith(SCOPED_BY_THREAD):
        folders = scope_folders(scope)
        inside = lambda k: graph.functions[k].file.startswith(folders)  # noqa: E731
    else:
        inside = lambda k: True  # noqa: E731
    up = graph_callers(graph)
    held, via = set(), []
    for name in registrars:
        if name == POINTER_ARGUMENTS:
            callers = pointer_argument_callers(graph, file, want)
        else:
            callers = graph_registering(graph).get(name, set())
        mine, seen, todo = set(), set(), sorted(k for k in callers if inside(k))
        while todo:
            k = todo.pop()
            if k in seen:
                continue
            seen.add(k)
            got = {t for t in graph.functions[k].takes
                   if typed(graph.functions[t]) and not graph.functions[t].name.endswith("_Handler")}
            mine |= got
            if not got and want is not None and want in pointer_parameters(graph.functions[k]):
                todo.extend(sorted(c for c in up.get(k, ()) if inside(c)))
        if mine:
            held |= mine
            via.append(name)
    return held, tuple(via)


def pointer_argument_callers(graph, file, want):
    """The callers of the functions of file's library (its folder outside one) that take a pointer of the
    type want: what they pass is what the library may call there."""
    if want is None:
        return set()
    within = next((p for p in LIBRARIES.values() if file.startswith(p)), (os.path.dirname(file) + "/",))
    up = graph_callers(graph)
    out = set()
    for key, f in graph.functions.items():
        if f.file.startswith(within) and want in pointer_parameters(f):
            out |= up.get(key, set())
    return out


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

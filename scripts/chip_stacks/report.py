"""The report: the rules, the table of bounds, the chip-SDK calls' room, recursion and indirect calls, and
the exit status."""

import collections

from .floats import FLOAT_CALLERS
from .sites import LIBRARIES, site_call
from .symbols import short_name
from .threads import sdk_callback_bounds, thread_bound


# The port pushes r4-r11 and the exception return on the thread's stack over the hardware's 8 words (68
# bytes), 72 with the alignment word the hardware may add; with the FP state (s0-s15, FPSCR and the
# reserved word by the hardware, s16-s31 by the port) 208. Interrupts run on the main stack.
SWITCH_FRAME = 72
SWITCH_FRAME_FP = 208
WARN_SHARE = 0.90


RULES = """rules:
  frames: each function's own frame from -fstack-usage; calls after inlining from -fcallgraph-info;
    the linker's --wrap names (x -> __wrap_x, __real_x -> x) and aliases (same address) followed;
    library code (newlib-nano, libgcc, libstdc++) from the image's disassembly: prologue pushes,
    vpush and sub sp, calls by bl and tail calls by b.w.
  function pointers: an indirect call is resolved by its type (from the optimized tree) among the
    functions whose address the image holds (interrupt handlers left out: they run on the main
    stack). Global where any thread's callbacks are called: log sinks, intercom receive callbacks,
    state and pub/sub subscribers, kernel and runtime timer callbacks, thread callbacks. An event
    loop's, its timers' and the pipe's calls: the functions of the type in the folders of the code on
    the thread that subscribes on its loop (the entry's folder, and each folder whose code on the
    thread's paths subscribes: the bound is made again until no folder comes), with what that code
    registers. The printer's output: what a caller on the path passes (a function whose address the
    path holds), as are a thread's state and output callbacks (its creator's, or the thread's own)
    except in the reaper, which calls every thread's; where the path passes none, what the path's own
    folders register (the creator's set-up calls). The Matter event loop's work items, event
    handlers, timers and lambdas: global. The radio's holders: the services. Virtual calls: the
    virtual functions of that type. Any other dispatcher, a library's too: the functions of the type
    in its own folder (a library's: the library and its glue), with what its registering calls are
    given (lwIP's pcb, tcpip, interface and timeout calls, mbed TLS's seeding and every call that
    takes a random-number generator or an entropy source, the pipe's setters; a caller that holds
    none but takes a pointer of the type passes on what its own callers give it); where these have
    none, what a shared helper's siblings (the parent folder), else any code, has of the type. An mbed
    TLS call through its function's parameter (the generator an operation is given): of these, what
    a function on the path holds, all of them where the path holds none. lwIP's and mbed TLS's own
    calls are bounded separately (counted below).
  where the type finds nothing: what the code registers there (the loop's pending calls, the
    platform manager's delegate; a dispatcher whose registering calls are given nothing of its type
    calls nothing); a virtual call whose type the tree does not give: the functions of the names it
    calls; else the sites' table (its targets, or nothing, with its reason). Each is listed below;
    one none resolves fails.
  the chip SDK's callbacks: the functions whose address the firmware passes to a chip-SDK call (in
    r0-r3, or the stack's argument words) run on the SDK's threads, which the table does not hold:
    listed after the SDK calls with the stack each takes below the SDK's call.
  float printer: _ftoa, _etoa, _gtoa, and the formatter's own FP instructions (on its float branches
    only), count only below a listed float-formatting caller (top's screen, wifi_rf_test's receive
    statistics); a %f, %e or %g format anywhere else in the chip's sources fails.
  recursion: each cycle is cut where it closes; a function the code bounds to n levels counts its
    cycle n - 2 times more and its own frame once more (listed with its reason); any other is listed
    as unbounded and counted once.
  start wrappers: their frames (vorn_thread_body, the hook thread's callback, the command thread,
    lwIP's thread wrapper) are added to the deepest path from the thread's entry.
  threads: the service table, the start-up hook table and the shell commands (applications.list);
    commands registered in code with their own size or the registry's default; the threads the
    image creates with constant arguments (vorn_thread_alloc_ex/_service, sys_thread_new: the
    nested tools' shells and workers, lwIP's thread); the nested tools' sub-commands (default size);
    the kernel's timer and idle tasks.
  switch frame: 72 bytes (68, 72 with the alignment word), 208 for a thread that runs an FP
    instruction (its FP context stays active from then on); interrupts run on the main stack. Over
    the size: an overflow (exit status 1); over 90 %%: a warning."""


def report(graph, threads, fp_keys, all_sites, out, sdk_only=False):
    rows, status, unresolved, recursive, sdk = [], 0, set(), {}, collections.defaultdict(list)
    for t in threads:
        res = thread_bound(graph, t, fp_keys)
        if res is None:
            print("chip-stacks: %s: entry %s not in the image" % (t.name, t.entry), file=out)
            continue
        depth, path, fp, b = res
        bound = depth + (SWITCH_FRAME_FP if fp else SWITCH_FRAME)
        unresolved |= b.unresolved
        for k, v in b.recursive.items():
            recursive[k] = v
        for sym, at in b.unseen_depth.items():
            sdk[sym].append((t.name, t.size - at - (SWITCH_FRAME_FP if fp else SWITCH_FRAME)))
        rows.append((t, bound, fp, path, b))
    if not sdk_only:
        print(RULES.replace("%%", "%"), file=out)
        print(file=out)
        print("%-34s %6s %6s %6s  %s" % ("thread", "size", "bound", "share", "deepest path"), file=out)
    for t, bound, fp, path, b in sorted(rows, key=lambda r: -r[1] / r[0].size):
        share = bound / t.size
        flag = ""
        if bound > t.size:
            flag, status = "  OVERFLOW", 1
        elif share > WARN_SHARE:
            flag = "  warning: above 90 %"
        if not sdk_only:
            print("%-34s %6d %6d %5.1f%%  %s%s%s" % (t.name[:34], t.size, bound, 100 * share,
                                                    " > ".join(short_name(k) for k in path[:14]),
                                                    " (FP frame)" if fp else "", flag), file=out)
            calls = sorted(b.unseen_depth.items(), key=lambda kv: -kv[1])
            if calls:
                print("%-34s %s" % ("", "SDK calls (stack left): " + ", ".join(
                    "%s %d" % (s, t.size - d - (SWITCH_FRAME_FP if fp else SWITCH_FRAME))
                    for s, d in calls[:8]) + (" ..." if len(calls) > 8 else "")), file=out)
    print(file=out)
    print("chip-SDK calls: the stack left to the SDK at the call, least first", file=out)
    for sym in sorted(sdk, key=lambda s: min(r for _, r in sdk[s])):
        worst = min(sdk[sym], key=lambda x: x[1])
        print("  %-44s %6d  (%s; %d threads)" % (sym, worst[1], worst[0], len(sdk[sym])), file=out)
    print(file=out)
    print("callbacks the firmware gives the chip SDK: they run on the SDK's threads, which the table does "
          "not hold; the stack each takes below the SDK's call, deepest first (FP: it runs FP instructions, "
          "so its thread's switch frame is %d)" % SWITCH_FRAME_FP, file=out)
    for key, depth, path, fp, givers in sdk_callback_bounds(graph, fp_keys):
        print("  %-44s %6d%s  (given by %s)  %s" % (
            short_name(key), depth, " FP" if fp else "   ", ", ".join(short_name(k) for k in givers),
            " > ".join(short_name(k) for k in path[:10])), file=out)
    if not sdk_only:
        print(file=out)
        print("recursion:", file=out)
        for k, (allowed, why) in sorted(recursive.items()):
            print("  %s: %s" % (short_name(k), ("depth %d, " % allowed if allowed else "") + why), file=out)
        libs = collections.Counter()
        for s in all_sites:
            for lib, prefixes in LIBRARIES.items():
                if s.startswith(prefixes):
                    libs[lib] += 1
        print("indirect calls: %d sites; bounded separately: %s; resolved otherwise than by type: %d; "
              "unresolved: %d" % (len(all_sites), ", ".join("%s %d" % kv for kv in sorted(libs.items())),
                                  len(graph.resolved_by), len(unresolved)), file=out)
        for site, how in sorted(graph.resolved_by.items()):
            print("  %s (%s): %s" % (site, site_call(site)[0], how), file=out)
        print("float formatting: " + "; ".join("%s in %s (%s)" % (name, file, why)
                                                for file, name, why in FLOAT_CALLERS), file=out)
    for t, bound, fp, path, b in rows:
        if bound > t.size:
            print("chip-stacks: %s overflows: bound %d > size %d" % (t.name, bound, t.size), file=out)
    for site in sorted(unresolved):
        # Counted as nothing, the bound would not be one.
        print("chip-stacks: %s (%s): an indirect call nothing resolves: no function of its type, no "
              "registration, no entry in the sites' table" % (site, site_call(site)[0]), file=out)
        status = 1
    for file, line, conv, name in getattr(graph, "float_stray", []):
        print("chip-stacks: %s:%d: %s formats a float in %s, which is not a float-formatting caller: its "
              "thread's bound leaves out the float printer and the FP frame" % (file, line, conv, name),
              file=out)
        status = 1
    for file, name in getattr(graph, "float_missing", []):
        print("chip-stacks: the float-formatting caller %s is not in %s" % (name, file), file=out)
        status = 1
    return status

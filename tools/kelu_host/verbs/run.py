"""kelu-host run: boot kelu-sim in a fresh run folder and watch the link."""

import sys
from pathlib import Path

from .. import cli
from ..buildinfo import default_build_dir, default_sim_path
from ..link import LinkState, StopReason
from ..simulator import CRASH_EXIT, Simulator, SimulatorError, fresh_run_dir
from .common import (Display, UsageError, add_link_options, link_hash, open_link,
                     parse_announce, subscribe, summary, watch)


def register(sub):
    p = sub.add_parser("run", help="start kelu-sim --wait-for-host, synchronise and watch the link",
                       description="Start kelu-sim in a fresh run folder, connect as the host, "
                       "synchronise and show the link state, the firmware's ready channels and "
                       "its heartbeats. The log port goes to a file.")
    p.add_argument("--sim", help="kelu-sim binary (default: <build dir>/sim/kelu-sim)")
    p.add_argument("--run-dir", help="run folder, new or empty (default: a new one under ./.kelu-sim/runs)")
    p.add_argument("--log", help="file for the log port's lines (default: <run dir>/log.txt)")
    p.add_argument("--show-log", action="store_true", help="also print the log port's lines")
    p.add_argument("--socket-timeout", type=float, default=10.0, metavar="S",
                   help="seconds to wait for kelu-sim to open its link socket (default 10)")
    p.add_argument("--sim-arg", action="append", default=[], metavar="ARG",
                   help="extra argument for kelu-sim (repeatable), e.g. --sim-arg=--speed=2")
    add_link_options(p)
    p.set_defaults(func=run)


def run(args):
    display = Display(quiet_frames=args.quiet_frames)
    try:
        announce = parse_announce(args.announce)
        build_dir = Path(args.build_dir) if args.build_dir else default_build_dir()
        sim_path = Path(args.sim) if args.sim else default_sim_path(build_dir)
        link_hash(args)  # checked before anything is started
        if not sim_path.exists():
            raise UsageError("kelu-sim not found at %s: build the sim preset, or give its path "
                             "with --sim" % sim_path)
        run_dir = fresh_run_dir(run_dir=args.run_dir)
    except (UsageError, SimulatorError) as e:
        print("kelu-host run: %s" % e, file=sys.stderr)
        return cli.EXIT_USAGE
    log_path = Path(args.log) if args.log else run_dir / "log.txt"
    on_line = (lambda line: display.say("log| " + line)) if args.show_log else None
    sim = Simulator(sim_path, run_dir, log_path, extra_args=args.sim_arg, on_line=on_line)
    display.say("run folder %s; log port -> %s" % (run_dir, log_path))
    try:
        sim.start()
        sock = sim.wait_for_socket(args.socket_timeout)
        link = open_link(sock, args, announce)
    except (UsageError, SimulatorError) as e:
        display.say("kelu-host run: %s" % e)
        code = sim.stop()
        if code is not None:
            display.say("kelu-sim exit status %d; log in %s" % (code, log_path))
        return cli.EXIT_USAGE
    display.say("link: connected to %s; host present, waiting for the handshake" % sock)
    events = subscribe(link)
    link.start()

    def sim_gone():
        code = sim.poll()
        if code is None:
            return None
        return "kelu-sim exited with status %d%s" % (
            code, " (crash, see the log)" if code == CRASH_EXIT else "")

    try:
        ok = watch(link, display, events, duration=args.duration, should_stop=sim_gone)
    except KeyboardInterrupt:
        ok = link.state is LinkState.SYNCED
    if link.state is LinkState.STOPPED and link.error.reason is StopReason.DISCONNECTED:
        # The socket closes as the simulator goes down: let it finish, so a
        # crash shows as a crash and not only as a lost link.
        code = sim.wait(2.0)
        if code is not None:
            display.say(sim_gone())
    summary(link, display)
    # Power off while still connected, then drop the link.
    code = sim.stop()
    link.close()
    display.say("kelu-sim exit status %s; log in %s" % (code, log_path))
    if code == CRASH_EXIT:
        return cli.EXIT_LINK_ERROR
    return cli.EXIT_OK if ok else cli.EXIT_LINK_ERROR

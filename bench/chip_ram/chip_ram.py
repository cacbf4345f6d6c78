"""The firmware's RAM on the chip's terms: the soak on the 32-bit simulator (firmware heap = the q47 image's
linked region), then `free` and `top 0` read once more. Prints the thread table (the simulator's stack
high-water against the configured size, heap held by each thread), and last the line
`peak heap N of M bytes (P %)`.

    KELU_BINARY_DIR=<a build whose sim/kelu-sim runs the 32-bit image> \
        python3 bench/chip_ram/chip_ram.py [--seconds N] [--seed S] [--speed X]

Exit status 0 when the soak passed and the peak leaves 20 % of the region free, 1 otherwise. The stack
column counts for nothing in it: firmware code runs on the host's stacks, and the simulator paints a
thread's stack with a share of the host's depth, capped at the stack's size, so the figure can neither
show nor cause an overflow. The chip's stacks are scripts/chip-stacks' bounds.
"""

import argparse
import re
import sys

from tests.blackbox.support.soak import ShellSession, Soak, SoakFailure

SPARE = 0.20  # of the region left free at the peak
ROW = re.compile(r"^(\S+)\s+(\S+)\s+(Ready|Running|Blocked|Suspended|Deleted)\s+(-?\d+)\s+0x[0-9a-f]+\s+"
                 r"(\d+)\s+(\d+)\s+(\d+)\s+\S+\s*$")


def number(pattern, text):
    found = re.search(pattern, text)
    if found is None:
        raise SoakFailure("cannot read %r in %r" % (pattern, text))
    return int(found.group(1))


def threads(top):
    """(name, stack size, high-water, heap held) of each thread of `top 0`, the largest heap first."""
    rows = []
    for line in top.splitlines():
        found = ROW.match(line.strip())
        if found:
            size, min_free, heap = int(found.group(5)), int(found.group(6)), int(found.group(7))
            rows.append((found.group(2), size, size - min_free, heap))
    return sorted(rows, key=lambda r: -r[3])


def report(free, top, out):
    """Prints the table and the peak; whether the peak leaves SPARE of the region free (the heap alone:
    the stack column is the simulator's painted figure)."""
    total = number(r"Total heap size: (\d+)", free)
    minimum = number(r"Minimum heap size: (\d+)", free)
    rows = threads(top)
    print("stack high-water: the simulator's (a share of the host's depth, painted), not the chip's; the "
          "chip's bound: scripts/chip-stacks", file=out)
    width = max([20] + [len(r[0]) for r in rows])
    print("%-*s %7s %14s %6s %8s" % (width, "thread", "stack", "sim high-water", "%", "heap"), file=out)
    for name, size, high, heap in rows:
        share = 100.0 * high / size if size else 0.0
        print("%-*s %7d %14d %5.1f%% %8d" % (width, name, size, high, share, heap), file=out)
    stacks = sum(r[1] for r in rows)
    print("thread stacks %d bytes; heap held by threads %d bytes" % (stacks, sum(r[3] for r in rows)), file=out)
    peak = total - minimum
    print("peak heap %d of %d bytes (%.1f %%)" % (peak, total, 100.0 * peak / total), file=out)
    return peak <= total * (1.0 - SPARE)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=120.0, help="simulated seconds of soak (default 120)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--speed", type=float, default=1.0, help="kelu-sim's paced speed (default 1)")
    p.add_argument("--log", metavar="FILE", help="write kelu-sim's log port to FILE at the end")
    args = p.parse_args(argv)
    soak = Soak(args.seconds, args.seed, args.speed, checkpoint_s=min(60.0, args.seconds / 2))
    fits = False
    reason = None
    try:
        soak.run()
        session = ShellSession(soak.link, soak.wait, soak.received)
        session.open()
        session.run("free")  # the session's first command is the line history's; the reading follows
        free = session.run("free")
        top = session.run("top 0")
        session.close()
        soak.say(soak.summary())
        fits = report(free, top, sys.stdout)
    except (SoakFailure, TimeoutError, OSError) as e:
        reason = str(e)
    finally:
        if args.log and soak.sim is not None:
            with open(args.log, "wb") as f:
                f.write(soak.sim.log)
        soak.close()
    if reason is not None:
        print("chip-ram: the soak failed: " + reason, file=sys.stderr)
        return 1
    return 0 if fits else 1


if __name__ == "__main__":
    sys.exit(main())

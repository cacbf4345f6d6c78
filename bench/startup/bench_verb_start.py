#!/usr/bin/env python3
"""A one-shot verb's start-up against the bare interpreter's, as a ratio.

    bench/startup/bench_verb_start.py [--runs N] [--python /usr/bin/python3]

Each case (`kelu-host status --help`, and `kelu-host status` against a run folder with no daemon, so that the
figure is the start, the parsing and one refused connection) runs in turn with `PYTHON -c pass`, A B A B ...,
both under the same interpreter: the ratio is taken pair by pair, so a machine whose speed drifts during the
run still gives a ratio that means something. Whole processes are timed from outside (fork to reap), wall
clock and CPU (user + system, the kernel's accounting of the child). The medians are the figures to quote;
the goal is 2 or less.

The tool's compiled modules are kept, as an installed tool's are, in a folder of the run's own
(PYTHONPYCACHEPREFIX, so the tree gets no __pycache__): the first warm-up run writes them. The last case is
the same verb with nothing kept (-B, an empty cache folder), as where PYTHONDONTWRITEBYTECODE is set: every
run compiles the modules it imports.

The interpreter is named, not taken from PATH: the first `python3` there is on some machines a wrapper
script or another build, whose own start makes any tool look fast beside it.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
KELU_HOST = ROOT / "tools" / "kelu-host"
WARMUP = 2


def timed(argv, env):
    """(wall seconds, CPU seconds) of one whole run of argv, its output thrown away."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env)
    _, _, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = 0  # reaped here: Popen must not wait for it again
    return wall, usage.ru_utime + usage.ru_stime


def paired(a, b, runs, env):
    """Medians of A's and B's wall and CPU seconds and of the pairwise ratios A/B."""
    rows = []
    for i in range(WARMUP + runs):
        ta, tb = timed(a, env), timed(b, env)
        if i >= WARMUP:
            rows.append((ta, tb))
    med = statistics.median
    walls = [r[0][0] / r[1][0] for r in rows]
    return {
        "A wall": med(r[0][0] for r in rows), "B wall": med(r[1][0] for r in rows),
        "A cpu": med(r[0][1] for r in rows), "B cpu": med(r[1][1] for r in rows),
        "wall": med(walls), "cpu": med(r[0][1] / r[1][1] for r in rows if r[1][1] > 0),
        "wall spread": (min(walls), max(walls)),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=21, help="pairs counted, after %d not counted (default 21)" % WARMUP)
    p.add_argument("--python", default="/usr/bin/python3", help="the interpreter of both (default /usr/bin/python3)")
    args = p.parse_args()
    baseline = [args.python, "-c", "pass"]
    with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as kept, \
            tempfile.TemporaryDirectory() as none_kept:
        env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        cached = dict(env, PYTHONPYCACHEPREFIX=kept)
        cases = [("status --help", [args.python, str(KELU_HOST), "status", "--help"], cached),
                 ("status, no daemon", [args.python, str(KELU_HOST), "status", "--run-dir", empty], cached),
                 ("  nothing kept", [args.python, "-B", str(KELU_HOST), "status", "--run-dir", empty],
                  dict(env, PYTHONPYCACHEPREFIX=none_kept))]
        print("B = %s -c pass; medians of %d pairs run in turn" % (args.python, args.runs))
        print("%-18s %9s %9s %9s %9s %8s %8s  %s" % ("A = kelu-host", "A wall ms", "B wall ms", "A cpu ms",
                                                     "B cpu ms", "A/B wall", "A/B cpu", "A/B wall range"))
        for name, argv, case_env in cases:
            f = paired(argv, baseline, args.runs, case_env)
            print("%-18s %9.1f %9.1f %9.1f %9.1f %8.2f %8.2f  %.2f-%.2f"
                  % (name, f["A wall"] * 1e3, f["B wall"] * 1e3, f["A cpu"] * 1e3, f["B cpu"] * 1e3, f["wall"],
                     f["cpu"], *f["wall spread"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

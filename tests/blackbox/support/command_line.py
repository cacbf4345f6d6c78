"""The command line of the long black-box runs (the soak, the power-cut campaign), run as modules by
scripts/soak: the arguments they share, and one run to a verdict.

    p = parser("tests.blackbox.support.soak", __doc__, seed_help="the traffic's random seed", speed=1.0)
    p.add_argument(...)
    args = p.parse_args(argv)
    return run(Soak(...), SoakFailure, lambda reason: "FAIL: " + reason)

A run prints its summary and one last line, PASS or FAIL with the reason; SIGTERM and SIGINT end it as a
failure, so a stopped run still powers kelu-sim off and removes its folders.
"""

import argparse
import signal


def parser(module, doc, seed_help, speed):
    """The module's parser with --seed (default 1) and --speed (kelu-sim's paced speed) added; its
    description is the first paragraph of doc."""
    p = argparse.ArgumentParser(prog="python3 -m " + module, description=doc.split("\n\n")[0])
    p.add_argument("--seed", type=int, default=1, help="%s (default 1)" % seed_help)
    p.add_argument("--speed", type=float, default=speed, help="kelu-sim's paced speed (default %g)" % speed)
    return p


def run(job, failure, fail_line, after=None, pass_line=None):
    """Runs job.run(); the exit status, 0 when it passed. failure is the job's own exception, whose text is
    the reason; any other exception fails the run too, with its type and text. Whatever the end, the job's
    summary is said, after(reason) called (reason None on a pass) and the job closed; then "PASS", or
    fail_line(reason)."""

    def terminated(signum, frame):
        raise failure("stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGINT, terminated)
    reason = None
    try:
        job.run()
    except failure as e:
        reason = str(e)
    except Exception as e:  # noqa: BLE001 - any other end is a failed run too, in one line
        reason = "%s: %s" % (type(e).__name__, e)
    finally:
        job.say(job.summary())
        if after is not None:
            after(reason)
        job.close()
    if reason is not None:
        job.say(fail_line(reason))
        return 1
    job.say(pass_line() if pass_line is not None else "PASS")
    return 0

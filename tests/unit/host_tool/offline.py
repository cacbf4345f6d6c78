"""Verbs run in this process against stand-ins for the device: no daemon, no link."""

import contextlib
import io
from unittest import mock

from kelu_host import cli


def stand_in(case, *patchers):
    """Starts the patchers for the test case (stopped at its end), and one that hands every verb a client
    that needs no daemon: the stand-ins answer for the device."""
    for patcher in (*patchers, mock.patch("kelu_host.client.connect", lambda run_dir: contextlib.nullcontext())):
        patcher.start()
        case.addCleanup(patcher.stop)


def kelu_host(*argv):
    """(exit status, standard output, standard error) of one verb."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        rc = cli.main(list(argv))
    return rc, out.getvalue(), err.getvalue()

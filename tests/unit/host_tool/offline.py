"""Verbs run in this process against stand-ins for the device: no daemon, no link."""

import contextlib
import gc
import io
import tempfile
import unittest
import warnings
from pathlib import Path
from unittest import mock

from kelu_host import cli


def stand_in(case, *patchers):
    """Starts the patchers for the test case (stopped at its end), and one that hands every verb a client
    that needs no daemon: the stand-ins answer for the device."""
    for patcher in (*patchers, mock.patch("kelu_host.client.connect", lambda run_dir: contextlib.nullcontext())):
        patcher.start()
        case.addCleanup(patcher.stop)


def kelu_host(*argv):
    """(exit status, standard output, standard error) of one verb. What other tests left for the garbage
    collector is collected first, and its resource warnings kept out: they would land in the verb's
    standard error."""
    gc.collect()
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        rc = cli.main(list(argv))
    return rc, out.getvalue(), err.getvalue()


class FakeRestoreSession:
    """Stands for the device in `restore`: keeps what is written and reads it back."""

    written = []

    def __init__(self, client):
        pass

    def write_area(self, image):
        FakeRestoreSession.written.append(image)
        return image


class RestoreCase(unittest.TestCase):
    """`restore` of a backup file against FakeRestoreSession, in a folder of the case's own."""

    def setUp(self):
        from kelu_host.verbs import restore

        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        FakeRestoreSession.written = []
        stand_in(self, mock.patch.object(restore, "Session", FakeRestoreSession))

    def restore(self, image, *options):
        path = self.folder / "backup.bin"
        path.write_bytes(image)
        return kelu_host("restore", *options, str(path))

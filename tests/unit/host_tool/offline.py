"""Verbs run in this process against stand-ins for the device: no daemon, no link."""

import contextlib
import gc
import io
import struct
import tempfile
import unittest
import warnings
from pathlib import Path
from unittest import mock

from kelu_host import cli


def stand_in(case, *patchers, client=None):
    """Starts the patchers for the test case (stopped at its end), and one that hands every verb `client`, a
    client that needs no daemon: the stand-ins answer for the device."""
    connect = mock.patch("kelu_host.client.connect", lambda run_dir: contextlib.nullcontext(client))
    for patcher in (*patchers, connect):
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
    """Stands for the device in `restore`: its store reads as `current` (erased unless a test sets it), keeps
    what is written and reads it back."""

    written = []
    current = b"\xff" * 0x5000

    def __init__(self, client):
        pass

    def read_area(self, progress=None):
        return FakeRestoreSession.current

    def write_area(self, image):
        FakeRestoreSession.written.append(image)
        return image


def signer(unwraps_to=None):
    """A device that signs with the device key of the store written into it: a key in the clear as it
    stands, a wrapped one as its engine unwraps it (to the private key `unwraps_to`; None, a key it cannot
    unwrap). The signature is None where it cannot sign."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec

    from kelu_host import keystore

    def sign(image, message):
        key_slot = next((k for k in keystore.read_area(image).keys() if k.partition == "Main" and k.is_device_key()),
                        None)
        if key_slot is None:
            return None
        start = key_slot.address + keystore.HEADER_SIZE
        if struct.unpack_from("<I", image, key_slot.address + 12)[0] & keystore.FLAG_WRAP:
            key = unwraps_to
        else:
            key = ec.derive_private_key(int.from_bytes(image[start:start + key_slot.size], "big"), ec.SECP256R1())
        return None if key is None else key.sign(message, ec.ECDSA(hashes.SHA256()))
    return sign


def signing_device(written, sign=None):
    """A stand-in for `tls.ask`: the device signs with the last store in `written` through `sign` (signer()
    when None) and answers ErrorInternal where it cannot."""
    def ask(client, kind, key_id, message=b"", timeout=None):
        signature = (sign or signer())(written[-1], message)
        return (2, b"") if signature is None else (0, signature)
    return ask


class FakeClient:
    """The daemon's client, as far as a verb asks it for its run folder."""

    def __init__(self, run_dir):
        self.run_dir = run_dir

    def state(self):
        return {"run_dir": str(self.run_dir)}


class RestoreCase(unittest.TestCase):
    """`restore` of a backup file against FakeRestoreSession, in a folder of the case's own, which is also
    the run folder the store as it was is kept in. The device signs through `sign(image, message)` (None when
    it cannot sign), set by the test."""

    def setUp(self):
        from kelu_host.verbs import restore

        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        (self.folder / "run").mkdir(mode=0o700)
        FakeRestoreSession.written = []
        FakeRestoreSession.current = b"\xff" * 0x5000
        self.sign = signer()
        stand_in(self, mock.patch.object(restore, "Session", FakeRestoreSession),
                 mock.patch("kelu_host.verbs.tls.ask", self._ask), client=FakeClient(self.folder / "run"))

    def _ask(self, *args, **kwargs):
        return signing_device(FakeRestoreSession.written, self.sign)(*args, **kwargs)

    def kept(self):
        """The files the restores kept the store in, oldest first."""
        return sorted((self.folder / "run").glob("key-store-before-restore-*.bin"))

    def restore(self, image, *options):
        path = self.folder / "backup.bin"
        path.write_bytes(image)
        return kelu_host("restore", *options, str(path))

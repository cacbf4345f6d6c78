"""The CryptoBackup channel after a verb was killed part-way: the device still answers the requests that verb
had sent (an Ack, the rest of a read's packets), and a verb that owns the channel next would take them for
its own. settle() waits until the daemon has let go of the killed client, then sends a command the device
does not know and drops every answer until the device's Error for it: the device serves its requests in
order, so nothing of the killed verb's comes after that."""

import struct
import subprocess
import sys
import time

from .host_daemon import KELU_HOST, HostDaemon, host_env

UNKNOWN_COMMAND = 7
ERROR = 0xFFFFFFFF
CHANNEL_ID = 6


def settle(daemon, timeout=60.0):
    from kelu_host.client import ClientError

    deadline = time.monotonic() + timeout
    with daemon.client() as client:
        while True:
            try:
                client.own("CryptoBackup")
                break
            except ClientError:
                # The daemon has not yet seen the killed client hang up.
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        client.subscribe("CryptoBackup")
        client.send("CryptoBackup", struct.pack("<III", UNKNOWN_COMMAND, 0, 0))
        while time.monotonic() < deadline:
            msg = client.next_message(timeout=deadline - time.monotonic())
            if msg is not None and msg.channel == CHANNEL_ID and struct.unpack_from("<I", msg.data)[0] == ERROR:
                return
    raise AssertionError("the device did not answer the unknown command on CryptoBackup")


class StoreDaemon(HostDaemon):
    """The daemon on the product image, up once CryptoBackup and TlsCrypto are ready."""

    ready_channels = frozenset((6, 7))


class StoreVerbs:
    """For a test case with `self.daemon` (a StoreDaemon) and a folder of its own, `self.folder`: the verbs
    run as a user types them, in the daemon's folder."""

    def verb(self, *args):
        proc = subprocess.run([sys.executable, str(KELU_HOST), *args], cwd=self.daemon.folder, capture_output=True,
                              text=True, timeout=90, env=host_env())
        return proc.returncode, proc.stdout, proc.stderr

    def backup(self):
        path = self.folder / "now.bin"
        status, _, err = self.verb("backup", str(path))
        self.assertEqual(status, 0, err)
        return path.read_bytes()

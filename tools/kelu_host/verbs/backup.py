"""kelu-host backup: the device's whole key store into a file, over the CryptoBackup channel.

    kelu-host backup FILE

The channel's message is little-endian: cmd (u32), address (u32), data_size (u32), then up to 512 data
bytes; the host may send just the 12-byte header and its payload, the device always answers 524 bytes.
Commands: Read 0, Write 1, NwpInit 2, NwpDeinit 3, Wipe 4 (erases the whole key-store area), and the
answers Ack 5, Nack 6, Error 0xFFFFFFFF (a command the device does not know). A Read is answered by an Ack
and then 40 packets of cmd Read, data_size 512, in the order of the area's bytes (20 KiB, 0x0000..0x4FFF);
a Nack in their place ends a read that failed. A Write of data_size bytes at address, and a Wipe, are
answered by Ack or Nack. The channel has one owner at a time (the daemon's policy), so its replies are ours.

The backup reads the area twice and writes the file only when both reads agree; the file is then read back
and compared. Exit status 0 on success, 1 when the device refused or failed, gave no answer or the link
stopped, 2 for a file that cannot be written, 3 without a daemon. The backup holds the device's private keys
as stored: keep the file as safe as the device.

FILE is checked before the device is read: its folder must exist, and FILE must be absent, a regular file or a
symlink (replaced by the new file, its target untouched); a folder, FIFO or device is refused. The keys go to
a temporary file of a fresh name in FILE's folder, made owner-only and exclusively (no planted name or link
is followed), flushed to disk and then renamed over FILE, so FILE is either the old one or the whole backup.
"""

import datetime
import itertools
import os
import struct
import sys
from pathlib import Path

from .. import cli
from ..files import target_problem, write_whole
from .common import PATH, add_client_options, client_verb, described

CHANNEL = "CryptoBackup"
READ, WRITE, NWP_INIT, NWP_DEINIT, WIPE, ACK, NACK = 0, 1, 2, 3, 4, 5, 6
ERROR = 0xFFFFFFFF
HEADER_SIZE = 12
DATA_MAX = 512
MESSAGE_SIZE = HEADER_SIZE + DATA_MAX
AREA_SIZE = 0x5000
PACKETS = AREA_SIZE // DATA_MAX
# Per answer: the device serves requests once its network processor runs.
TIMEOUT = 15.0


class DeviceError(Exception):
    """The device refused or failed a request, or did not answer; the message says which, in one line."""


def message(cmd, address=0, data=b""):
    """A request: the header and the payload it carries."""
    if len(data) > DATA_MAX:
        raise ValueError("at most %d bytes a message" % DATA_MAX)
    return struct.pack("<III", cmd, address, len(data)) + data


def parse(payload):
    """(cmd, address, data) of an answer; None for anything that is not one."""
    if len(payload) != MESSAGE_SIZE:
        return None
    cmd, address, size = struct.unpack_from("<III", payload, 0)
    return cmd, address, payload[HEADER_SIZE:HEADER_SIZE + min(size, DATA_MAX)]


class Session:
    """The channel owned by one client for a run of requests."""

    def __init__(self, client, timeout=TIMEOUT):
        self.client = client
        self.timeout = timeout
        client.own(CHANNEL)
        client.subscribe(CHANNEL)

    def answer(self, what):
        """The next answer, as (cmd, address, data)."""
        for msg in self.client.messages(timeout=self.timeout):
            answer = parse(msg.data)
            if answer is not None:
                return answer
        raise DeviceError("no answer to %s within %g s" % (what, self.timeout))

    def command(self, cmd, what, address=0, data=b""):
        """Sends one request answered by Ack or Nack; DeviceError unless the device acknowledged it."""
        self.client.send(CHANNEL, message(cmd, address, data))
        got = self.answer(what)[0]
        if got == ACK:
            return
        if got == NACK:
            raise DeviceError("the device refused or failed %s (Nack)" % what)
        raise DeviceError(unexpected(got, what))

    def wipe(self):
        self.command(WIPE, "the wipe")

    def write(self, address, data):
        self.command(WRITE, "the write of %d bytes at 0x%04X" % (len(data), address), address, data)

    def read_area(self, progress=None):
        """The whole key-store area; progress(bytes so far) after each packet."""
        self.client.send(CHANNEL, message(READ))
        got = self.answer("the read")[0]
        if got == NACK:
            raise DeviceError("the device refused the read (Nack)")
        if got != ACK:
            raise DeviceError(unexpected(got, "the read"))
        area = bytearray()
        while len(area) < AREA_SIZE:
            what = "the read (packet %d of %d)" % (len(area) // DATA_MAX + 1, PACKETS)
            cmd, _, data = self.answer(what)
            if cmd == NACK:
                raise DeviceError("the device failed to read its flash after %d of %d packets (Nack)"
                                  % (len(area) // DATA_MAX, PACKETS))
            if cmd != READ or len(data) != DATA_MAX:
                raise DeviceError(unexpected(cmd, what) if cmd != READ else
                                  "a packet of %d bytes in %s" % (len(data), what))
            area += data
            if progress is not None:
                progress(len(area))
        return bytes(area)

    def write_area(self, image):
        """Wipes the key store, writes image back (erased stretches left erased) and returns the area as
        it then reads; progress lines "wiping" (once the wipe is done), "writing" and "checking"."""
        self.wipe()
        Progress("wiping")(AREA_SIZE)
        progress = Progress("writing")
        for address in range(0, AREA_SIZE, DATA_MAX):
            chunk = image[address:address + DATA_MAX]
            if chunk != b"\xff" * DATA_MAX:
                self.write(address, chunk)
            progress(address + DATA_MAX)
        return self.read_area(Progress("checking"))


def unexpected(cmd, what):
    if cmd == ERROR:
        return "the device does not know the command of %s (Error)" % what
    return "unexpected answer %d to %s" % (cmd, what)


class Progress:
    """'label: N/M bytes' on standard error: one line rewritten on a terminal, a line a quarter otherwise."""

    def __init__(self, label, total=AREA_SIZE, out=None):
        self.label = label
        self.total = total
        self.out = out or sys.stderr
        self.tty = self.out.isatty()
        self.shown = 0

    def __call__(self, done):
        if self.tty:
            self.out.write("\r%s: %d/%d bytes" % (self.label, done, self.total))
            if done >= self.total:
                self.out.write("\n")
        elif done * 4 >= (self.shown + 1) * self.total:
            self.shown = done * 4 // self.total
            self.out.write("%s: %d/%d bytes\n" % (self.label, done, self.total))
        self.out.flush()


# restore's option for a store of another identity than the device's: also what puts back a store that a
# provision-dev or restore replaced with another identity.
MOVE_IDENTITY = "--move-identity"


class KeepFailed(Exception):
    """The store as it was could not be kept, so nothing is written; the message says why."""


def kept_name(run_dir, stem):
    """A fresh name in the run folder for the store as it was read, key-store-before-<stem>-<UTC time>.bin: one
    per run, so that no earlier run's copy (perhaps of an identity that is gone since) is replaced."""
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    for n in itertools.count(1):
        path = run_dir / ("key-store-before-%s-%s%s.bin" % (stem, stamp, "" if n == 1 else "-%d" % n))
        if not os.path.lexists(path):
            return path
    raise AssertionError("unreachable")


def keep_area(client, verb, stem, area, options=""):
    """Keeps `area`, the store as it was read before a wipe, whole and owner-only in a fresh file of the run
    folder (named after `stem`), and names it on standard error with the restore that puts it back (with
    `options`): until the store is written again, it is the only copy. Returns its path; KeepFailed when it
    cannot be written."""
    kept = kept_name(Path(client.state()["run_dir"]), stem)
    try:
        write_whole(str(kept), area)
    except (OSError, ValueError) as e:
        raise KeepFailed("cannot keep the key store in %s: %s; nothing written"
                         % (kept, getattr(e, "strerror", None) or e)) from None
    print("%s: the key store as it was is kept in %s (`%s` puts it back)"
          % (verb, kept, restore_command(kept, options)), file=sys.stderr, flush=True)
    return kept


def restore_command(path, options=""):
    return "kelu-host restore %s%s" % (options + " " if options else "", path)


def fail(verb, text, status=cli.EXIT_LINK_ERROR):
    print("kelu-host %s: %s" % (verb, text), file=sys.stderr)
    return status


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def register(sub):
    p = sub.add_parser("backup", help="copy the device's whole key store into a file",
                       description="Reads the device's key-store area (20 KiB, private keys included) over "
                       "CryptoBackup into FILE, twice, and writes the file only when both reads agree; the file "
                       "is read back and checked.")
    add_client_options(p)
    p.add_argument("file", type=PATH, metavar="FILE", help=described("the backup file to write (%d bytes)"
                                                                     % AREA_SIZE, PATH))
    p.set_defaults(func=_verb)


def _verb(args):
    problem = target_problem(args.file, "the backup")
    if problem is not None:
        return fail("backup", problem, cli.EXIT_USAGE)
    return client_verb(_body)(args)


def _body(client, args):
    try:
        session = Session(client)
        area = session.read_area(Progress("reading"))
        again = session.read_area(Progress("reading back"))
    except DeviceError as e:
        return fail("backup", str(e))
    if again != area:
        return fail("backup", "the key store changed between two reads (at 0x%04X); nothing written"
                    % first_difference(area, again))
    try:
        write_whole(args.file, area)
    except OSError as e:
        return fail("backup", "cannot write %s: %s" % (args.file, e.strerror or e), cli.EXIT_USAGE)
    except ValueError as e:
        return fail("backup", str(e), cli.EXIT_USAGE)
    print("%s: %d bytes of the key store, read twice and checked" % (args.file, len(area)))
    return cli.EXIT_OK

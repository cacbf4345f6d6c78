"""kelu-host restore: a key-store backup written back into the device, over the CryptoBackup channel.

    kelu-host restore FILE

FILE must be a whole key-store area (20480 bytes, as `kelu-host backup` writes it); any other size is
refused before the device is touched. The device's key store is wiped (both partitions, its identity
included), the file written back in 512-byte writes (erased stretches are skipped: the wipe left them so),
and the area read again and compared with the file. The wire format is in `kelu-host backup`'s help.

Exit status 0 when the device's key store now holds the file's bytes, 1 when the device refused or failed
a step, gave no answer or the link stopped, or the check found a difference, 2 for a file of the wrong size
or one that cannot be read or is not a regular file (a FIFO or device is refused without waiting on it), 3
without a daemon.
"""

import os
import stat

from .. import cli
from .backup import AREA_SIZE, DeviceError, Session, fail, file_kind, first_difference
from .common import add_client_options, client_verb


def register(sub):
    p = sub.add_parser("restore", help="wipe the device's key store and write a backup file into it",
                       description="Wipes the device's key store (its TLS and Matter identity included), "
                       "writes FILE (a %d-byte backup) into it and reads it back to check." % AREA_SIZE)
    add_client_options(p)
    p.add_argument("file", metavar="FILE", help="a key-store backup of %d bytes" % AREA_SIZE)
    p.set_defaults(func=_verb)


def read_image(path):
    """Up to one byte more than a backup from the regular file `path`; ValueError with the reason for anything
    else. Opened without blocking, so that a FIFO is refused rather than waited on."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise ValueError("%s is %s, not a key-store backup; nothing changed" % (path, file_kind(mode)))
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read(AREA_SIZE + 1)
    finally:
        os.close(fd)


def _verb(args):
    try:
        image = read_image(args.file)
    except OSError as e:
        return fail("restore", "cannot read %s: %s" % (args.file, e.strerror), cli.EXIT_USAGE)
    except ValueError as e:
        return fail("restore", str(e), cli.EXIT_USAGE)
    if len(image) != AREA_SIZE:
        return fail("restore", "%s is %s bytes; a key-store backup is exactly %d bytes; nothing changed"
                    % (args.file, len(image) if len(image) <= AREA_SIZE else "more than %d" % AREA_SIZE,
                       AREA_SIZE), cli.EXIT_USAGE)
    return client_verb(lambda client, a: _body(client, a, image))(args)


def _body(client, args, image):
    try:
        stored = Session(client).write_area(image)
    except DeviceError as e:
        return fail("restore", str(e))
    if stored != image:
        return fail("restore", "the key store differs from %s at 0x%04X after the restore"
                    % (args.file, first_difference(stored, image)))
    print("%s: %d bytes restored into the key store and checked" % (args.file, len(image)))
    return cli.EXIT_OK

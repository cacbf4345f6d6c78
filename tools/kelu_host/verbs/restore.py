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

from .. import cli
from .arguments import NotRegular, read_regular
from .backup import AREA_SIZE, DeviceError, Session, fail, first_difference
from .common import PATH, add_client_options, client_verb, described


def register(sub):
    p = sub.add_parser("restore", help="wipe the device's key store and write a backup file into it",
                       description="Wipes the device's key store (its TLS and Matter identity included), "
                       "writes FILE (a %d-byte backup) into it and reads it back to check." % AREA_SIZE)
    add_client_options(p)
    p.add_argument("file", type=PATH, metavar="FILE", help=described("a key-store backup of %d bytes" % AREA_SIZE,
                                                                     PATH))
    p.set_defaults(func=_verb)


def _verb(args):
    try:
        image = read_regular(args.file, AREA_SIZE + 1)
    except OSError as e:
        return fail("restore", "cannot read %s: %s" % (args.file, e.strerror), cli.EXIT_USAGE)
    except NotRegular as e:
        return fail("restore", "%s; nothing changed" % e, cli.EXIT_USAGE)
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

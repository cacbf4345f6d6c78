"""kelu-host restore: a key-store backup written back into the device, over the CryptoBackup channel.

    kelu-host restore FILE

FILE must be a whole key-store area (20480 bytes, as `kelu-host backup` writes it); any other size is
refused before the device is touched. FILE is then read by the key store's own rules (the slot layout, the
CRC of every complete slot, an unfinished append counting as never written) and refused, before the device
is touched, when a place that should hold a slot or be erased holds neither (not a key-store backup), or
when a slot is damaged (its CRC fails). A damaged slot of another key than the device key is one the
device itself tolerates (and keeps in its backups): --accept-damaged writes such a file as it is. A file
that is erased all through is the backup of an empty store: it is accepted, and the restore takes the
device's identity away. The device's key store is wiped (both partitions, its identity
included), the file written back in 512-byte writes (erased stretches are skipped: the wipe left them so),
and the area read again and compared with the file. The wire format is in `kelu-host backup`'s help.

Exit status 0 when the device's key store now holds the file's bytes, 1 when the device refused or failed
a step, gave no answer or the link stopped, or the check found a difference, 2 for a file of the wrong size,
one that is not a key-store backup or holds a damaged slot, or one that cannot be read or is not a regular
file (a FIFO or device is refused without waiting on it), 3 without a daemon.
"""

from .. import cli, keystore
from ..files import NotRegular, read_regular
from .backup import AREA_SIZE, DeviceError, Session, fail, first_difference
from .common import PATH, add_client_options, client_verb, described


def register(sub):
    p = sub.add_parser("restore", help="wipe the device's key store and write a backup file into it",
                       description="Wipes the device's key store (its TLS and Matter identity included), "
                       "writes FILE (a %d-byte backup) into it and reads it back to check." % AREA_SIZE)
    add_client_options(p)
    p.add_argument("file", type=PATH, metavar="FILE", help=described("a key-store backup of %d bytes" % AREA_SIZE,
                                                                     PATH))
    p.add_argument("--accept-damaged", action="store_true",
                   help="write a backup holding damaged slots the device tolerates (any but the device key's) "
                   "as it is")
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
    problem = image_problem(args.file, image, args.accept_damaged)
    if problem is not None:
        return fail("restore", problem, cli.EXIT_USAGE)
    return client_verb(lambda client, a: _body(client, a, image))(args)


def image_problem(path, image, accept_damaged=False):
    """Why the backup `image` (of the right size) read from `path` is not written (None when it is): the
    first bad place, in the order of the area. The slots read all lie before a place that is not a slot."""
    store = keystore.read_area(image)
    for slot in store.damaged():
        if slot.is_device_key():
            return ("%s: the %s is damaged (its CRC fails), and a device with a damaged device key stops; "
                    "nothing changed" % (path, slot.describe()))
        if not accept_damaged:
            return ("%s: the %s is damaged (its CRC fails); --accept-damaged writes it as it is; nothing changed"
                    % (path, slot.describe()))
    if store.not_a_store is not None:
        address, partition, reason = store.not_a_store
        return ("%s is not a key-store backup: at 0x%04X (partition %s) %s; nothing changed"
                % (path, address, partition, reason))
    return None


def _body(client, args, image):
    try:
        stored = Session(client).write_area(image)
    except DeviceError as e:
        return fail("restore", str(e))
    if stored != image:
        return fail("restore", "the key store differs from %s at 0x%04X after the restore"
                    % (args.file, first_difference(stored, image)))
    note = ""
    if keystore.is_erased(image):
        note = "; the file is an empty store's: the device's identity (its TLS and Matter keys) is removed"
    else:
        damaged = keystore.read_area(image).damaged()
        if damaged:
            note = "; written as it is with %d damaged slot%s, the first the %s" % (
                len(damaged), "" if len(damaged) == 1 else "s", damaged[0].describe())
    print("%s: %d bytes restored into the key store and checked%s" % (args.file, len(image), note))
    return cli.EXIT_OK

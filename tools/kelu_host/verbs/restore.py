"""kelu-host restore: a key-store backup written back into the device, over the CryptoBackup channel.

    kelu-host restore FILE

FILE must be a whole key-store area (20480 bytes, as `kelu-host backup` writes it); any other size is
refused before the device is touched. FILE is then read by the key store's own rules (the slot layout, the
CRC of every complete slot, an unfinished append counting as never written) and refused, before the device
is touched, when a place that should hold a slot or be erased holds neither (not a key-store backup), or
when a slot is damaged (its CRC fails). A damaged slot of another key than the device key is one the
device itself tolerates (and keeps in its backups): --accept-damaged writes such a file as it is. A file
that is erased all through is the backup of an empty store: it is accepted, and the restore takes the
device's identity away.

The device key (type 8, id 17 of Main) must be one the device signs with, or the device stops at every boot
(its health check signs each second) or cannot sign: a P-256 private key of 32 bytes, its scalar from 1 to
the curve's order less one, in the only device-key slot, neither damaged nor read as an unfinished append;
where FILE holds the device certificate (type 12, id 17), the key must be there and be the certificate's
(python3-cryptography checks it; a wrapped key only the device can read). Main must hold no damaged slot
when it holds no device key (the device's check takes one for a damaged device key). --accept-damaged
changes none of this. The device's key store is wiped (both partitions, its identity
included), the file written back in 512-byte writes (erased stretches are skipped: the wipe left them so),
and the area read again and compared with the file; the line that ends a restore says how many records
the store holds and whether the device's TLS identity (both certificates and the device key) is whole. A
restore cut short (the link, the device, Ctrl-C) says to run it again from the same file: every restore
starts from the wipe. The wire format is in `kelu-host backup`'s help.

Exit status 0 when the device's key store now holds the file's bytes, 1 when the device refused or failed
a step, gave no answer or the link stopped, or the check found a difference, 2 for a file of the wrong size,
one that is not a key-store backup, holds a damaged slot or a device key the device cannot sign with, or one
that cannot be read or is not a regular file (a FIFO or device is refused without waiting on it), 3 without
a daemon. Without python3-cryptography a FILE whose device key must be checked against its certificate is
refused with exit status 1, nothing changed.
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
                   help="write a backup holding damaged slots the device tolerates as it is (any but the device "
                   "key's, and in Main only beside a device key; a device key the device cannot sign with is "
                   "refused all the same)")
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
    try:
        problem = image_problem(args.file, image, args.accept_damaged)
    except keystore.CryptoMissing as e:
        return fail("restore", "%s; nothing changed" % e)
    if problem is not None:
        return fail("restore", problem, cli.EXIT_USAGE)
    return client_verb(lambda client, a: _body(client, a, image))(args)


def image_problem(path, image, accept_damaged=False):
    """Why the backup `image` (of the right size) read from `path` is not written (None when it is): the
    first bad place, in the order of the area, then a device key the device could not sign with (which
    --accept-damaged never lets through). The slots read all lie before a place that is not a slot.
    CryptoMissing when the device key's check needs python3-cryptography."""
    store = keystore.read_area(image)
    for slot in store.damaged():
        if slot.is_device_key():
            break
        if not accept_damaged:
            return ("%s: the %s is damaged (its CRC fails); --accept-damaged writes it as it is; nothing changed"
                    % (path, slot.describe()))
    if store.not_a_store is not None:
        address, partition, reason = store.not_a_store
        return ("%s is not a key-store backup: at 0x%04X (partition %s) %s; nothing changed"
                % (path, address, partition, reason))
    problem = keystore.device_key_problem(image, store)
    if problem is not None:
        return "%s: %s; nothing changed" % (path, problem)
    return None


def _body(client, args, image):
    from ..client import ClientError

    # Every restore starts with a wipe, so one cut short is done again from the same file.
    again = "run `kelu-host restore %s` again: the restore starts from the wipe" % args.file
    session = Session(client)
    try:
        stored = session.write_area(image)
    except (DeviceError, ClientError) as e:
        return fail("restore", "%s; the key store may be wiped or partly written: %s" % (e, again))
    except KeyboardInterrupt:
        return fail("restore", "interrupted; the key store may be wiped or partly written: %s" % again)
    if stored != image:
        return fail("restore", "the key store differs from %s at 0x%04X after the restore; %s"
                    % (args.file, first_difference(stored, image), again))
    store = keystore.read_area(image)
    if keystore.is_erased(image):
        held = "the file is an empty store's: the device's identity (its TLS and Matter keys) is removed"
    else:
        held = "it holds " + keystore.identity_summary(image, store)
        damaged = store.damaged()
        if damaged:
            held += "; written as it is with %d damaged slot%s, the first the %s" % (
                len(damaged), "" if len(damaged) == 1 else "s", damaged[0].describe())
    print("%s: %d bytes restored into the key store and checked; %s" % (args.file, len(image), held))
    return cli.EXIT_OK

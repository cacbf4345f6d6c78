"""kelu-host restore: a key-store backup written back into the device, over the CryptoBackup channel.

    kelu-host restore [--accept-damaged] [--move-identity] FILE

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
(python3-cryptography checks it; a wrapped key only the device can read, so of that only its size).
Main must hold no damaged slot when it holds no device key (the device's check takes one for a damaged
device key). --accept-damaged changes none of this.

The device's key store is then read. When it holds a device certificate and FILE holds another, FILE is
another device's identity: it is refused, naming both certificates, nothing changed, unless
--move-identity (moving an identity to new hardware; two devices that both run it share one). The store as
it was is kept, whole and owner-only, in a fresh file of the run folder, key-store-before-restore-<UTC
time>.bin, named on standard error before anything is written (`kelu-host restore` of it puts it back).
The device's key store is then wiped (both partitions, its identity included), the file written back in
512-byte writes (erased stretches are skipped: the wipe left them so), and the area read again and
compared with the file. When the file holds the device certificate and the device key, the device is asked
to sign, and its signature must verify with the certificate (a wrapped key is checked so, since a flag in
a file proves nothing); one that does not is reported with the kept file to put back. The line that ends a
restore says how many records the store holds and whether the device's TLS identity (both certificates
and the device key) is whole. A restore cut short (the link, the device, Ctrl-C) says to run it again from
the same file, and names the kept file: every restore starts from the wipe. The wire format is in
`kelu-host backup`'s help.

Exit status 0 when the device's key store now holds the file's bytes (and signs with the certificate's key,
where it holds both), 1 when the device refused or failed a step, gave no answer or the link stopped, the
check found a difference, the store could not be kept or the device's signature did not verify, 2 for a
file of another device's identity without --move-identity, a file of the wrong size,
one that is not a key-store backup, holds a damaged slot or a device key the device cannot sign with, or one
that cannot be read or is not a regular file (a FIFO or device is refused without waiting on it), 3 without
a daemon. Without python3-cryptography a FILE that holds a device key and its certificate is refused with
exit status 1, nothing changed.
"""

from .. import cli, keystore
from ..files import NotRegular, read_regular
from .backup import (AREA_SIZE, MOVE_IDENTITY, DeviceError, KeepFailed, Progress, Session, fail, first_difference,
                     keep_area, restore_command)
from .common import PATH, add_client_options, client_verb, described


MOVE = MOVE_IDENTITY
# What the device signs after a restore, so that its key is seen to be the certificate's.
CHECK_MESSAGE = b"kelu-host restore: the device's key matches its certificate"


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
    p.add_argument(MOVE, action="store_true",
                   help="write a backup of another device's identity into this one (moving an identity to new "
                   "hardware); without it a backup whose device certificate is not the device's is refused")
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
    if keystore.holds_identity(image):
        try:
            keystore.check_crypto()
        except keystore.CryptoMissing as e:
            return fail("restore", "%s; nothing changed" % e)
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
    again = "run `%s` again: the restore starts from the wipe" % restore_command(args.file, _options(args))
    session = Session(client)
    try:
        current = session.read_area(Progress("reading"))
    except DeviceError as e:
        return fail("restore", "%s; nothing changed" % e)
    change = keystore.identity_change(current, image)
    if change is not None and not args.move_identity:
        return fail("restore", "%s holds another device's identity: the device's certificate is %s, the file's %s; "
                    "%s gives the device the file's (moving an identity to new hardware), and two devices then "
                    "share one; nothing changed" % (args.file, keystore.certificate_label(change[0]),
                                                    keystore.certificate_label(change[1]), MOVE), cli.EXIT_USAGE)
    # Putting the kept store back changes the identity again when this restore changes it.
    try:
        kept = keep_area(client, "restore", "restore", current, MOVE if change is not None else "")
    except KeepFailed as e:
        return fail("restore", str(e))
    back = "the store as it was is in %s (`%s` puts it back)" % (kept, restore_command(kept, MOVE if change else ""))
    try:
        stored = session.write_area(image)
    except (DeviceError, ClientError) as e:
        return fail("restore", "%s; the key store may be wiped or partly written: %s; %s" % (e, again, back))
    except KeyboardInterrupt:
        return fail("restore", "interrupted; the key store may be wiped or partly written: %s; %s" % (again, back))
    if stored != image:
        return fail("restore", "the key store differs from %s at 0x%04X after the restore; %s; %s"
                    % (args.file, first_difference(stored, image), again, back))
    store = keystore.read_area(image)
    verified = False
    if keystore.holds_identity(image, store):
        problem = _signature_problem(client, image, store)
        if problem is not None:
            return fail("restore", "%s: %d bytes restored, but %s; %s" % (args.file, len(image), problem, back))
        verified = True
    if keystore.is_erased(image):
        held = "the file is an empty store's: the device's identity (its TLS and Matter keys) is removed"
    else:
        held = "it holds " + keystore.identity_summary(image, store, verified)
        damaged = store.damaged()
        if damaged:
            held += "; written as it is with %d damaged slot%s, the first the %s" % (
                len(damaged), "" if len(damaged) == 1 else "s", damaged[0].describe())
    print("%s: %d bytes restored into the key store and checked; %s" % (args.file, len(image), held))
    return cli.EXIT_OK


def _options(args):
    return " ".join(o for o, on in (("--accept-damaged", args.accept_damaged), (MOVE, args.move_identity)) if on)


def _signature_problem(client, image, store):
    """Why the device's signature does not show its key to be the device certificate's (None when it does):
    a flag or a size in a file proves nothing of a key only the device can read."""
    from . import tls  # another verb's module: loaded only by a restore that gets this far
    answer = tls.ask(client, tls.SIGN_MESSAGE, tls.KEYS["device"], CHECK_MESSAGE)
    if answer is None:
        return "the device did not answer a request to sign within %g s, so its key is unchecked" % tls.TIMEOUT
    status, signature = answer
    if status != 0:
        return ("the device failed to sign with its key (%s), so it cannot serve its certificate"
                % tls.STATUS_NAMES.get(status, "status %d" % status))
    if not keystore.signature_verifies(keystore.device_certificate(image, store), CHECK_MESSAGE, signature):
        return ("the device's signature does not verify with the device certificate: its key is not the "
                "certificate's, and a TLS peer refuses it")
    return None

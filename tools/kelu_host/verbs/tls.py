"""kelu-host tls: the device's TLS identity on the TlsCrypto channel, through the daemon.

    kelu-host tls cert intermediate|device [--out FILE] [--pem]
    kelu-host tls sign [--key device|intermediate] FILE [--out FILE]

The request is 812 bytes: type (GetCertificate 0, SignMessage 1), a pad byte, the request id (u16), the key
id (intermediate 0, device 1), three pad bytes, the message (800 bytes) and its length (u32), little-endian.
The answer is 808 bytes: type, status (Ok 0, ErrorTimeout 1, ErrorInternal 2), the id, then the DER
certificate (800 bytes and its u32 length) or the DER signature (80 bytes and its u32 length). The channel
is shared among clients: each answer is matched to its request by the id. The private keys never leave
the device; the signature is ECDSA P-256 over SHA-256 of the file's bytes.

Output goes to --out or, for DER, to standard output as raw bytes. --out FILE is written whole or not at all,
owner-only, through a fresh file renamed over FILE (a symlink there is replaced, its target untouched); a
folder, FIFO or device at FILE is refused before the device is asked. Exit status 0 when the device answered
Ok, 1 when it failed the request, gave no answer or the link stopped, 2 for a file the request cannot
carry or an --out that cannot be written, 3 without a daemon.
"""

import base64
import random
import struct
import sys

from .. import cli
from ..files import NotRegular, read_regular, target_problem, write_whole
from .common import PATH, add_client_options, client_verb, described

CHANNEL = "TlsCrypto"
GET_CERTIFICATE, SIGN_MESSAGE = 0, 1
KEYS = {"intermediate": 0, "device": 1}
STATUS_NAMES = {0: "Ok", 1: "ErrorTimeout", 2: "ErrorInternal"}
REQUEST_SIZE, RESPONSE_SIZE = 812, 808
MESSAGE_MAX = 800
CERTIFICATE_MAX = 800
SIGNATURE_CAPACITY = 80
TIMEOUT = 10.0


def request(kind, request_id, key_id, message=b""):
    if len(message) > MESSAGE_MAX:
        raise ValueError("message of %d bytes is over the limit of %d" % (len(message), MESSAGE_MAX))
    return (struct.pack("<BxHB3x", kind, request_id, key_id) + message.ljust(MESSAGE_MAX, b"\0") +
            struct.pack("<I", len(message)))


def parse_response(data):
    """(type, status, id, body bytes) of a whole answer; None for anything else."""
    if len(data) != RESPONSE_SIZE:
        return None
    kind, status, request_id = struct.unpack_from("<BBH", data, 0)
    if kind == GET_CERTIFICATE:
        (length,) = struct.unpack_from("<I", data, 4 + CERTIFICATE_MAX)
        body = data[4:4 + min(length, CERTIFICATE_MAX)] if status == 0 else b""
    elif kind == SIGN_MESSAGE:
        (length,) = struct.unpack_from("<I", data, 4 + SIGNATURE_CAPACITY)
        body = data[4:4 + min(length, SIGNATURE_CAPACITY)] if status == 0 else b""
    else:
        return None
    return kind, status, request_id, body


def pem(der):
    text = base64.encodebytes(der).decode("ascii").replace("\n", "")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return ("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n").encode()


def register(sub):
    p = sub.add_parser("tls", help="the device's TLS certificates and signatures with its private keys",
                       description="`tls cert intermediate|device` fetches a certificate (DER, or PEM with "
                       "--pem); `tls sign FILE` has the device sign the file's bytes (at most 800) with its "
                       "device key (or --key intermediate) and gives the DER ECDSA signature.")
    add_client_options(p)
    actions = p.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    c = actions.add_parser("cert", help="a certificate of the device's TLS identity")
    c.add_argument("which", choices=sorted(KEYS), help="intermediate or device")
    c.add_argument("--out", type=PATH, metavar="FILE", help=described("write it to FILE (default: standard output)",
                                                                      PATH))
    c.add_argument("--pem", action="store_true", help="PEM instead of DER")
    s = actions.add_parser("sign", help="sign a file's bytes with a private key of the device")
    s.add_argument("file", type=PATH, metavar="FILE", help=described("the message, a regular file of at most %d "
                                                                     "bytes" % MESSAGE_MAX, PATH))
    s.add_argument("--key", choices=sorted(KEYS), default="device", help="the key (default: device)")
    s.add_argument("--out", type=PATH, metavar="FILE", help=described(
                   "write the DER signature to FILE (default: standard output)", PATH))
    p.set_defaults(func=_verb)


def _fail(args, text, status=cli.EXIT_LINK_ERROR):
    print("kelu-host tls %s: %s" % (args.action, text), file=sys.stderr)
    return status


def _verb(args):
    message = b""
    problem = target_problem(args.out, "--out") if args.out else None
    if problem is not None:
        return _fail(args, problem, cli.EXIT_USAGE)
    if args.action == "sign":
        try:
            message = read_regular(args.file, MESSAGE_MAX + 1)
        except OSError as e:
            return _fail(args, "cannot read %s: %s" % (args.file, e.strerror), cli.EXIT_USAGE)
        except NotRegular as e:
            return _fail(args, "%s; nothing signed" % e, cli.EXIT_USAGE)
        if len(message) > MESSAGE_MAX:
            return _fail(args, "%s is longer than the request's limit of %d bytes" % (args.file, MESSAGE_MAX),
                         cli.EXIT_USAGE)
    return client_verb(lambda client, a: _body(client, a, message))(args)


def ask(client, kind, key_id, message=b"", timeout=TIMEOUT):
    """Sends one request with an id of its own and returns (status, body) of its answer, or None."""
    request_id = random.randrange(0x10000)
    client.subscribe(CHANNEL)
    client.send(CHANNEL, request(kind, request_id, key_id, message))
    for msg in client.messages(timeout=timeout):
        if msg.kept:
            continue
        answer = parse_response(msg.data)
        if answer is not None and answer[0] == kind and answer[2] == request_id:
            return answer[1], answer[3]
    return None


def _body(client, args, message):
    if args.action == "cert":
        kind, key = GET_CERTIFICATE, args.which
    else:
        kind, key = SIGN_MESSAGE, args.key
    answer = ask(client, kind, KEYS[key], message)
    if answer is None:
        return _fail(args, "no answer within %g s" % TIMEOUT)
    status, body = answer
    if status != 0:
        reason = " (is the %s %s in the key store?)" % (key, "certificate" if kind == GET_CERTIFICATE else "key")
        return _fail(args, "the device answered %s%s" % (STATUS_NAMES.get(status, "status %d" % status), reason))
    if args.action == "cert" and args.pem:
        body = pem(body)
    if args.out:
        try:
            write_whole(args.out, body)
        except OSError as e:
            return _fail(args, "cannot write %s: %s" % (args.out, e.strerror or e), cli.EXIT_USAGE)
        except ValueError as e:
            return _fail(args, str(e), cli.EXIT_USAGE)
        print("%s: %d bytes" % (args.out, len(body)), file=sys.stderr)
    else:
        sys.stdout.buffer.write(body)
        sys.stdout.buffer.flush()
    return cli.EXIT_OK

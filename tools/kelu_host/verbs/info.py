"""kelu-host info: the device-information pairs (firmware build, addresses,
network-processor firmware, boot-security settings) as a table, from the
report the device sends once per boot and the daemon keeps."""

import json
import sys
import time

from .. import cli
from ..channels import ChannelId
from ..policy import SL_INFO_MESSAGE_SIZE
from .common import SECONDS, add_client_options, client_verb, described

TEXT_SIZE = 129  # each text field, its NUL included


JSON_BOOLEANS = {"true": True, "false": False}


def register(sub):
    p = sub.add_parser("info", help="the device's information report as a table",
                       description="Print the key/value pairs of the device-information report that the "
                       "device sends once per boot after the link's synchronisation, as the daemon "
                       "(`kelu-host run`) kept it. Waits for the report while it is still coming. Exit "
                       "status 1 when no complete report arrives, 3 with no daemon.")
    add_client_options(p)
    p.add_argument("--wait", type=SECONDS, default=10.0, metavar="S",
                   help=described("seconds to wait for a report still coming (default 10)", SECONDS))
    p.add_argument("--json", action="store_true", help="print the pairs as one JSON object, in order")
    p.set_defaults(func=_verb)


def _verb(args):
    return client_verb(_info)(args)


def _text(field):
    return field.split(b"\0", 1)[0].decode("utf-8", "replace")


def parse_frame(payload):
    """(key, value, is_last) of one report message; None for one of another size."""
    if len(payload) != SL_INFO_MESSAGE_SIZE:
        return None
    return _text(payload[:TEXT_SIZE]), _text(payload[TEXT_SIZE:2 * TEXT_SIZE]), payload[-1] != 0


def collect(messages):
    """The pairs of the last complete report among messages, or None."""
    done, run = None, []
    for payload in messages:
        frame = parse_frame(payload)
        if frame is None:
            continue
        run.append(frame[:2])
        if frame[2]:
            done, run = run, []
    return done


def _info(client, args):
    kept = client.subscribe(ChannelId.SL_INFO)
    messages = []
    for _ in range(kept):
        msg = client.next_message(timeout=5.0)
        if msg is not None:
            messages.append(msg.data)
    pairs = collect(messages)
    deadline = time.monotonic() + args.wait
    while pairs is None:
        left = deadline - time.monotonic()
        msg = client.next_message(timeout=left) if left > 0 else None
        if msg is None:
            got = sum(1 for m in messages if parse_frame(m) is not None)
            print("kelu-host info: no complete device-information report (%d pairs received)" % got,
                  file=sys.stderr)
            return cli.EXIT_LINK_ERROR
        messages.append(msg.data)
        pairs = collect(messages)
    if args.json:
        # The device's "true" and "false" are booleans in JSON; the table shows them as the device sent them.
        print(json.dumps({k: JSON_BOOLEANS.get(v, v) for k, v in pairs}, indent=2))
        return cli.EXIT_OK
    width = max(len(k) for k, _ in pairs)
    print("%-*s  %s" % (width, "KEY", "VALUE"))
    for key, value in pairs:
        print("%-*s  %s" % (width, key, value))
    return cli.EXIT_OK

"""Heap free after passes of hostile CryptoBackup traffic: held state or a leak?

    PYTHONPATH=tools KELU_BINARY_DIR=build/sim python3 -m bench.crypto_backup_heap.heap_passes \
        [--passes 3] [--messages 300] [--seed 1] [--speed 1]

Boots kelu-sim as the soak does, reads `free` at a checkpoint, then sends each pass's messages on
CryptoBackup alone (the soak's player: its menu of requests, a part of them mutated: bits flipped, cut,
extended, another type byte), and reads `free` at a checkpoint after each pass. Prints the readings: what
the first pass keeps and later passes do not grow is held state; a fall pass after pass is a leak.
"""

import argparse
import sys

from tests.blackbox.support.soak import CryptoBackup, Soak, SoakFailure


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--passes", type=int, default=3)
    p.add_argument("--messages", type=int, default=300)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--speed", type=float, default=1.0)
    a = p.parse_args(argv)
    soak = Soak(3600.0, a.seed, a.speed)
    try:
        soak.boot()
        player = next(x for x in soak.players if isinstance(x, CryptoBackup))
        player.refused_quiet = 0.1
        readings = [soak.checkpoint().heap_free]
        soak.say("before: heap free %d" % readings[0])
        for n in range(a.passes):
            for _ in range(a.messages):
                soak._one_exchange(player, soak.rng.random() < player.mutated)
            soak.quiesce_players()
            readings.append(soak.checkpoint().heap_free)
            soak.say("pass %d: heap free %d (%+d from the one before, %+d in all); sent %s"
                     % (n + 1, readings[-1], readings[-1] - readings[-2], readings[-1] - readings[0],
                        dict(player.sent)))
    except SoakFailure as e:
        soak.say("FAIL: %s" % e)
        return 1
    finally:
        soak.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the key-value store target's seed corpus (fuzz/corpus/kvs): the stack's own workloads (new keys,
rewrites, deletes, reads with small buffers and offsets, restarts between them, "a" and "aiph" which share
a hash), and stores it did not write: a new map with its lengths, lengths that disagree, slots whose text is
cut short, missing or another key's, an old text-keyed map converted by the migration (or left alone when
the counter says it ran), maps of the wrong size. An input is [counter] [map form] [lengths form] [plant
count] then plants [slot] [key] [value length / 4] [kind] and ops [op] [key] [a] [b]."""
import os
import sys

NO_COUNTER = 0xFF
MAP_NONE, MAP_NEW, MAP_OLD, MAP_RAW = range(4)
LEN_NONE, LEN_EXACT, LEN_WRONG, LEN_SHORT = range(4)
TEXT, HALF_TEXT, NO_TEXT, OTHER_TEXT = range(4)
PUT, GET, DELETE, RESTART, READ_ALL = 0, 3, 5, 6, 7
A, AIPH, AZ, FIDX, FN, USERLBL, LONG32, LONG256 = range(8)


def plant(slot, key, length=4, kind=TEXT):
    return bytes([slot, key, length, kind])


def op(kind, key=0, a=0, b=0):
    return bytes([kind, key, a, b])


def seed(ops, plants=(), counter=NO_COUNTER, map_form=MAP_NONE, lengths_form=LEN_NONE):
    return bytes([counter, map_form, lengths_form, len(plants)]) + b"".join(plants) + b"".join(ops)


WORKLOAD = [op(PUT, A, 2, 1), op(PUT, AIPH, 3, 2), op(GET, A, 4, 0), op(GET, AIPH, 1, 3), op(RESTART),
            op(GET, A, 16, 0), op(PUT, A, 1, 9), op(DELETE, AIPH), op(RESTART), op(READ_ALL)]
SEEDS = {
    "workload": seed(WORKLOAD),
    "every_key": seed([op(PUT, k, k + 1, k) for k in range(8)] + [op(RESTART), op(READ_ALL)] +
                      [op(DELETE, k) for k in range(0, 8, 2)] + [op(RESTART), op(READ_ALL)]),
    "small_buffers": seed([op(PUT, FIDX, 10, 4), op(GET, FIDX, 0, 0), op(GET, FIDX, 1, 79), op(GET, FIDX, 2, 80),
                           op(GET, FIDX, 255, 255)]),
    "new_map": seed([op(READ_ALL), op(PUT, A, 1, 1), op(READ_ALL)],
                    [plant(0, AIPH), plant(1, A), plant(2, AZ, 8)], counter=4, map_form=MAP_NEW,
                    lengths_form=LEN_EXACT),
    "new_map_no_lengths": seed([op(READ_ALL), op(DELETE, A), op(READ_ALL)],
                               [plant(0, AIPH), plant(1, A), plant(7, USERLBL, 20)], counter=4, map_form=MAP_NEW),
    "lengths_disagree": seed([op(READ_ALL), op(PUT, AIPH, 2, 2), op(RESTART), op(READ_ALL)],
                             [plant(0, AIPH), plant(1, A)], counter=4, map_form=MAP_NEW, lengths_form=LEN_WRONG),
    "odd_slots": seed([op(READ_ALL), op(PUT, FN, 2, 1), op(READ_ALL)],
                      [plant(3, FN, 4, HALF_TEXT), plant(4, FIDX, 4, NO_TEXT), plant(5, A, 4, OTHER_TEXT),
                       plant(6, LONG256, 2)], counter=4, map_form=MAP_NEW, lengths_form=LEN_SHORT),
    "old_map": seed([op(READ_ALL), op(PUT, A, 1, 1), op(RESTART), op(READ_ALL)],
                    [plant(0, USERLBL), plant(1, A), plant(2, AIPH), plant(119, LONG32, 30), plant(118, LONG256)],
                    counter=0, map_form=MAP_OLD),
    "old_map_no_counter": seed([op(READ_ALL)], [plant(0, FIDX), plant(1, FN)], map_form=MAP_OLD),
    "old_map_migrated": seed([op(READ_ALL)], [plant(0, FIDX)], counter=1, map_form=MAP_OLD),
    "map_wrong_size": seed([op(READ_ALL), op(PUT, A, 1, 1), op(READ_ALL)], [plant(0, A)], counter=4,
                           map_form=MAP_RAW, lengths_form=2),
    "full_map": seed([op(PUT, k, 1, k) for k in range(8)] + [op(READ_ALL)], counter=4, map_form=MAP_RAW,
                     lengths_form=255),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "kvs")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

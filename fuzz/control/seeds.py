#!/usr/bin/env python3
"""Writes the control target's seed corpus (fuzz/corpus/control): the requests the README lists, refusals,
and runs of lines (one input is any number of request lines)."""
import os
import sys

SEEDS = {
    "pin_get": '{"op": "pin_get", "pin": "gpio_sw_ok"}',
    "pin_set": '{"op": "pin_set", "pin": "gpio_sw_kelu", "level": 0}\n'
               '{"op": "pin_set", "pin": "gpio_sw_kelu", "level": "release"}',
    "button": '{"op": "button", "name": "Start/Pause", "action": "press"}\n'
              '{"op": "button", "name": "Start/Pause", "action": "release"}',
    "switch": '{"op": "switch", "position": "Apps"}',
    "encoder": '{"op": "encoder", "steps": -3, "interval_us": 20000}\n{"op": "encoder", "steps": 65535}',
    "lights": '{"op": "lights", "id": 7}',
    "boot_record": '{"op": "boot_record", "id": {"n": [1, "x"]}}',
    "host_rts": '{"op": "host_rts", "asserted": false}\n{"op": "host_rts", "asserted": true}',
    "power_off_then_held": '{"op": "power_off"}\n{"op": "button", "name": "Ok", "action": "press"}\n'
                           '{"op": "pin_get", "pin": "gpio_sw_ok"}\n{"op": "switch", "position": "Kelu"}',
    "refused": '{"op": "fly", "id": "a"}\n{"op": "pin_set", "pin": "gpio_sw_kelu", "level": 2}\n'
               '{"op": "encoder", "steps": 65536}\n{"op": "switch", "position": "Apps", "force": true}',
    "bad_json": 'garbage\n{"op": "pin_get"\n[{"op": "lights"}]\n42\n"\\xff"',
    "blank_lines": '\n \t\n\r\n{"op": "lights"}\r',
    "embedded_nul": '{"op": "pin_set", "pin": "gpio_sw_ok\\u0000x", "level": 0}',
    # A whole object and then a NUL: refused as bad JSON with no id (the reference parser stops at the NUL).
    "regression_object_then_nul": '{"op": "lights", "id": 6}\x00\x00',
    "duplicate_keys": '{"op": "lights", "op": "power_off", "id": 1, "id": 2}',
    # Nested one past the bound, then to it: the first is refused with no id, the second read.
    "nesting": '{"op": "lights", "id": %s}\n{"op": "lights", "id": %s}' % ("[" * 64 + "]" * 64, "[" * 63 + "]" * 63),
    # More paced turns than the encoder queues, never joining: this stopped the simulator.
    "regression_encoder_queue_full": "\n".join(
        '{"op":"encoder","steps":%d,"interval_us":1000000}' % (1 if i % 2 == 0 else -1) for i in range(257)),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "control")
    os.makedirs(out, exist_ok=True)
    for name, text in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(text.encode())


if __name__ == "__main__":
    main()

#pragma once

// Pin control (EGPIO), pads and the always-on pins. 32-bit registers.

#define EGPIO_HP_BASE 0x46130000u
#define EGPIO_ULP_BASE 0x2404C000u
#define EGPIO_PIN_CONFIG(base, pin) ((base) + 16u * (pin))
#define EGPIO_PIN_BIT_LOAD(base, pin) ((base) + 16u * (pin) + 4u)
#define EGPIO_CONFIG_DIRECTION (1u << 0) /* 1 = input */
#define EGPIO_CONFIG_MODE_SHIFT 2u
#define EGPIO_CONFIG_MODE_MASK (0xFu << 2)

#define PAD_HP_BASE 0x46004000u
#define PAD_HP(pin) (PAD_HP_BASE + 4u * (pin))
#define PAD_ULP_BASE 0x2404A000u
#define PAD_ULP_GROUP(pin) (PAD_ULP_BASE + ((pin) >= 8u ? 4u : 0u))
#define PAD_ULP_GROUP_SHIFT(pin) ((pin) >= 4u && (pin) < 8u ? 8u : 0u)
#define PAD_ULP_REN (PAD_ULP_BASE + 8u)
#define PAD_DRIVE_MASK 0x3u
#define PAD_REN (1u << 4)
#define PAD_SLEW (1u << 5)
#define PAD_PULL_SHIFT 6u
#define PAD_PULL_MASK (3u << 6)

#define UULP_PIN_CTRL(pin) (0x2404861Cu + 4u * (pin))
#define UULP_MODE_MASK 0x7u
#define UULP_REN (1u << 3)
#define UULP_OEN (1u << 4)
#define UULP_OUT (1u << 5)
#define UULP_LEVELS 0x12080014u

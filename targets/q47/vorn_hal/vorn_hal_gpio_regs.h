#pragma once

// Pin control (EGPIO), pads and the always-on pins. 32-bit registers.

// EGPIO blocks: the Hp one and the Ulp one share this layout.
#define EGPIO_HP_BASE 0x46130000u
#define EGPIO_ULP_BASE 0x2404C000u
#define EGPIO_PIN_CONFIG(base, pin) ((base) + 16u * (pin))
#define EGPIO_PIN_BIT_LOAD(base, pin) ((base) + 16u * (pin) + 4u)
#define EGPIO_CONFIG_DIRECTION (1u << 0) /* 1 = input */
#define EGPIO_CONFIG_MODE_SHIFT 2u
#define EGPIO_CONFIG_MODE_MASK (0xFu << 2)

// Pin interrupt units INTR[k], k = 0..7: one watched pin each.
#define EGPIO_INTR_COUNT 8u
#define EGPIO_INTR_CTRL(base, k) ((base) + 0x1200u + 8u * (k))
#define EGPIO_INTR_STATUS(base, k) ((base) + 0x1204u + 8u * (k))
#define EGPIO_INTR_CTRL_RISE_EDGE_ENABLE (1u << 2)
#define EGPIO_INTR_CTRL_FALL_EDGE_ENABLE (1u << 3)
#define EGPIO_INTR_CTRL_MASK (1u << 4) /* set: the unit does not interrupt */
#define EGPIO_INTR_CTRL_PIN_SHIFT 8u
#define EGPIO_INTR_CTRL_PIN_MASK (0xFu << 8)
#define EGPIO_INTR_CTRL_PORT_SHIFT 12u
#define EGPIO_INTR_CTRL_PORT_MASK (0x3u << 12)
#define EGPIO_INTR_STATUS_INTERRUPT (1u << 0)
#define EGPIO_INTR_STATUS_RISE (1u << 1)
#define EGPIO_INTR_STATUS_FALL (1u << 2)
#define EGPIO_INTR_STATUS_CLEAR_ALL 0x7u /* bits 0..2, write 1 to clear */
#define EGPIO_INTR_STATUS_MASK_SET (1u << 3)
#define EGPIO_INTR_STATUS_MASK_CLEAR (1u << 4)
// A unit selects a pin as port (16 pins each) and pin within the port; two
// port bits reach Hp pins 0..63 only.
#define EGPIO_INTR_PINS 64u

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

// Board pad selection words: which pads the application core owns. Written
// once at early start-up with the board's values.
#define PAD_SELECTION_REG 0x41300610u
#define PAD_SELECTION_1_REG 0x41300618u

// Uulp (NPSS) pins 0..4: one control word each.
#define UULP_PIN_COUNT 5u
#define UULP_PIN_CTRL_BASE 0x2404861Cu
#define UULP_PIN_CTRL(pin) (UULP_PIN_CTRL_BASE + 4u * (pin))
#define UULP_MODE_MASK 0x7u
#define UULP_REN (1u << 3)
#define UULP_OEN (1u << 4) /* 1 = output off */
#define UULP_OUT (1u << 5)

// NPSS interrupt block: the Uulp pins' status bits are pin + 1.
#define UULP_INTR_BASE 0x12080000u
#define UULP_INTR_MASK_SET (UULP_INTR_BASE + 0x00u)
#define UULP_INTR_MASK_CLEAR (UULP_INTR_BASE + 0x04u) /* write 1s: unmask */
#define UULP_INTR_CLEAR (UULP_INTR_BASE + 0x08u)      /* write 1s: clear status */
#define UULP_INTR_STATUS (UULP_INTR_BASE + 0x0Cu)
#define UULP_INTR_EDGE (UULP_INTR_BASE + 0x10u) /* rise: bit pin, fall: bit pin + 8 */
#define UULP_LEVELS (UULP_INTR_BASE + 0x14u)    /* bit pin */
#define UULP_INTR_BIT(pin) (1u << ((pin) + 1u))
#define UULP_INTR_EDGE_RISE(pin) (1u << (pin))
#define UULP_INTR_EDGE_FALL(pin) (1u << ((pin) + 8u))
// Pins 0..3 have interrupt slots; bit 5 (pin 4) has no owner.
#define UULP_INTR_PINS 4u

// Interrupt lines of the pin blocks.
#define GPIO_IRQ_ULP_PIN 18u   /* all Ulp units */
#define GPIO_IRQ_ULP_GROUP 19u /* never enabled */
#define GPIO_IRQ_UULP 21u      /* NPSS pins */
#define GPIO_IRQ_GROUP_0 50u   /* never enabled */
#define GPIO_IRQ_GROUP_1 51u   /* never enabled */
#define GPIO_IRQ_HP_PIN(k) (52u + (k))

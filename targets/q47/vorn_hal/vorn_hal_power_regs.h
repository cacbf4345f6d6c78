#pragma once

// Power-state and PLL registers written by the clock set-up. Their meaning is
// the chip's; the values are what the set-up must write.
#define POWER_TA_STATE_REG 0x20280024u
#define POWER_TA_STATE_PS4 0x00200000u
#define POWER_M4_PS_REG 0x46008018u
#define POWER_M4_PS_VALUE 0x10u
#define POWER_M4_PS_CTRL_REG 0x46008044u
#define POWER_M4_PS_CTRL_BIT 0x10u
#define POWER_NPSS_MISC_REG 0x24048120u
#define POWER_NPSS_MISC_BIT18 0x40000u

// Power-state / DC-DC pair: writes to SET turn bits on, writes to CLEAR turn
// them off; CLEAR reads the current state.
#define POWER_STATE_SET_REG 0x24048468u
#define POWER_STATE_CLEAR_REG 0x2404846Cu
#define POWER_STATE_DCDC_HIGH 0x40000u
#define POWER_STATE_PS4 0x20000u

// PLL control.
#define PLL_XTAL_CTRL_REG 0x46188004u
#define PLL_XTAL_CTRL_CLEAR (3u << 14)
#define PLL_SOC_LDO_REG 0x46188060u  /* 16-bit */
#define PLL_INTF_LDO_REG 0x461880A0u /* 16-bit */
#define PLL_LDO_VALUE 0xD900u

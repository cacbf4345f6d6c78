#pragma once

// Cortex-M4 debug and trace registers used by the cycle counter.
#define CORE_DEMCR 0xE000EDFCu
#define CORE_DEMCR_TRCENA (1u << 24)
#define CORE_DEMCR_MON_EN (1u << 16)
#define CORE_DWT_CTRL 0xE0001000u
#define CORE_DWT_CTRL_CYCCNTENA (1u << 0)
#define CORE_DWT_CYCCNT 0xE0001004u

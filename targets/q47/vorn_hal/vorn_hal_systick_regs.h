/*
 * Register addresses and bit masks for the SysTick timer, whose reload value is limited to 24
 * bits.
 */
#pragma once

// Cortex-M4 system timer.
#define SYSTICK_CTRL 0xE000E010u
#define SYSTICK_CTRL_ENABLE (1u << 0)
#define SYSTICK_CTRL_TICKINT (1u << 1)
#define SYSTICK_CTRL_CLKSOURCE (1u << 2) /* processor clock */
#define SYSTICK_CTRL_COUNTFLAG (1u << 16)
#define SYSTICK_LOAD 0xE000E014u
#define SYSTICK_LOAD_MAX 0x00FFFFFFu
#define SYSTICK_VAL 0xE000E018u
#define SYSTICK_CALIB 0xE000E01Cu

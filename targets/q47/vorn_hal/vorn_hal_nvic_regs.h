#pragma once

// Cortex-M4 Nested Vectored Interrupt Controller. Bit n of each 32-line
// register is line 32k + n; the priority registers hold one byte per line.
#define NVIC_ISER(k) (0xE000E100u + 4u * (k)) /* set-enable */
#define NVIC_ICER(k) (0xE000E180u + 4u * (k)) /* clear-enable */
#define NVIC_ISPR(k) (0xE000E200u + 4u * (k)) /* set-pending */
#define NVIC_ICPR(k) (0xE000E280u + 4u * (k)) /* clear-pending */
#define NVIC_IABR(k) (0xE000E300u + 4u * (k)) /* active */
#define NVIC_IPR(line) (0xE000E400u + (line)) /* priority byte */

// This chip implements 6 priority bits: the byte is level << 2.
#define NVIC_PRIO_BITS 6u

#pragma once

// Quadrature encoder interface: position counter, velocity counter and their
// interrupt. 32-bit registers.

#define QEI_BASE 0x47060000u
#define QEI_CTRL_REG_SET (QEI_BASE + 0x04u)   /* write 1s to set control bits */
#define QEI_CTRL_REG_RESET (QEI_BASE + 0x08u) /* write 1s to clear them */
#define QEI_CTRL_START_VELOCITY_CNTR (1u << 11)
#define QEI_CNTLR_INIT_REG (QEI_BASE + 0x0Cu)
#define QEI_CNTLR_INIT_ENCODING_MODE_MASK 0x3u
#define QEI_POSITION_CNT_REG (QEI_BASE + 0x18u) /* 16 bits, wraps, writable */
#define QEI_POSITION_CNT_MASK 0xFFFFu
#define QEI_INTR_STS_REG (QEI_BASE + 0x28u)
#define QEI_INTR_ACK_REG (QEI_BASE + 0x2Cu)    /* write 1s to clear status bits */
#define QEI_INTR_MASK_REG (QEI_BASE + 0x30u)   /* write 1s to mask */
#define QEI_INTR_UNMASK_REG (QEI_BASE + 0x34u) /* write 1s to unmask */
#define QEI_CLK_FREQ_REG (QEI_BASE + 0x38u)
#define QEI_DELTA_TIME_REG (QEI_BASE + 0x3Cu)
#define QEI_VELOCITY_REG (QEI_BASE + 0x44u) /* threshold, steps per velocity period */
#define QEI_POSITION_MATCH_REG (QEI_BASE + 0x4Cu)

// Interrupt status bits.
#define QEI_INTR_POSITION_CNT_RESET (1u << 0)   /* the counter wrapped */
#define QEI_INTR_VELOCITY_LESS (1u << 3)        /* below the velocity threshold */
#define QEI_INTR_POSITION_MATCH (1u << 4)       /* counter equals POSITION_MATCH */
#define QEI_INTR_VELOCITY_COMPUTATION (1u << 5) /* a velocity period is over */
#define QEI_INTR_ALL 0x3Fu

#define QEI_WINDOW 0x100u
#define QEI_IRQN 49

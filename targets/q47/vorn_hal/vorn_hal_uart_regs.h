#pragma once

// The three UARTs (USART0, UART1, ULP UART): 16550-compatible blocks with a
// fractional divisor. 32-bit registers; offsets from the block's base.

#define UART_USART0_BASE 0x44000000u
#define UART_UART1_BASE 0x45020000u
#define UART_ULPUART_BASE 0x24041800u

#define UART_RBR 0x00u /* read: receive buffer */
#define UART_THR 0x00u /* write: transmit holding */
#define UART_DLL 0x00u /* while LCR_DLAB is set */
#define UART_DLH 0x04u /* while LCR_DLAB is set */
#define UART_IER 0x04u
#define UART_FCR 0x08u /* write */
#define UART_IIR 0x08u /* read */
#define UART_LCR 0x0Cu
#define UART_MCR 0x10u
#define UART_LSR 0x14u
#define UART_MSR 0x18u
#define UART_USR 0x7Cu
#define UART_TFL 0x80u
#define UART_RFL 0x84u
#define UART_SRR 0x88u
#define UART_SFE 0x98u
#define UART_DMASA 0xA8u
#define UART_DLF 0xC0u

#define UART_IER_ERBFI (1u << 0) /* received data available */
#define UART_IER_ETBEI (1u << 1) /* transmit holding empty */
#define UART_IER_ELSI (1u << 2)  /* line status */

#define UART_FCR_FIFOE (1u << 0)
#define UART_FCR_RFIFOR (1u << 1)
#define UART_FCR_XFIFOR (1u << 2)
#define UART_FCR_DMAM (1u << 3)
#define UART_FCR_FIFO_DMA1 (UART_FCR_FIFOE | UART_FCR_DMAM) /* FIFOs on, DMA mode 1 */

#define UART_IIR_ID_MASK 0x0Fu
#define UART_IIR_ID_NONE 0x1u
#define UART_IIR_ID_THR_EMPTY 0x2u
#define UART_IIR_ID_RX_DATA 0x4u
#define UART_IIR_ID_LINE_STATUS 0x6u
#define UART_IIR_ID_CHAR_TIMEOUT 0xCu
#define UART_IIR_FIFOSE_SHIFT 6u
#define UART_IIR_FIFOSE_MASK (3u << 6)
#define UART_IIR_FIFOSE_ENABLED 3u

#define UART_LCR_8N1 0x03u
#define UART_LCR_DLAB (1u << 7)

#define UART_MCR_RTS (1u << 1)
#define UART_MCR_AFCE (1u << 5)
#define UART_MCR_AUTO_RTS_CTS (UART_MCR_AFCE | UART_MCR_RTS)

#define UART_LSR_DR (1u << 0)
#define UART_LSR_OE (1u << 1)
#define UART_LSR_PE (1u << 2)
#define UART_LSR_FE (1u << 3)
#define UART_LSR_BI (1u << 4)
#define UART_LSR_THRE (1u << 5)
#define UART_LSR_TEMT (1u << 6)
#define UART_LSR_ERRORS (UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI)

#define UART_MSR_CTS (1u << 4)

#define UART_USR_BUSY (1u << 0)
#define UART_USR_TFNF (1u << 1) /* transmit FIFO not full */
#define UART_USR_TFE (1u << 2)  /* transmit FIFO empty */
#define UART_USR_RFNE (1u << 3) /* receive FIFO not empty */
#define UART_USR_RFF (1u << 4)  /* receive FIFO full */

#define UART_SRR_UR (1u << 0)
#define UART_SRR_RFR (1u << 1)
#define UART_SRR_XFR (1u << 2)

#define UART_DLF_MASK 0x3Fu

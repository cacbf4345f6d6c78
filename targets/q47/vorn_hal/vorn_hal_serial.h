#pragma once

// The three UARTs: USART0 (the link to the host), UART1 (wired, unused) and
// the ULP UART (the log). Polled byte transmit and receive, DMA blocks of
// 1..1024 bytes with completion callbacks, RTS/CTS on USART0. No locks: a
// port has one owner, the holder of its handle from the serial control.
// Misuse (null handle or buffer, an open port opened again, a size out of
// range) is a fatal check; time-outs are not errors.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t VornHalSerialId;
enum {
    VornHalSerialIdUsart0 = 0,
    VornHalSerialIdUart1 = 1,
    VornHalSerialIdUlpuart = 2,
    VornHalSerialIdMax = 3,
};

/** A port's handle; the serial control owns the three and hands them out.
 * This module reads only the id. */
typedef struct {
    VornHalSerialId id;
    bool in_use;
} VornHalSerialHandle;

typedef enum {
    VornHalSerialDirectionNone = 0,
    VornHalSerialDirectionTx = 1,
    VornHalSerialDirectionRx = 2,
    VornHalSerialDirectionTxRx = 3,
} VornHalSerialDirection;

typedef enum {
    VornHalSerialPinTx = 0,
    VornHalSerialPinRx = 1,
    VornHalSerialPinRts = 2,
    VornHalSerialPinCts = 3,
    VornHalSerialPinMax = 4,
} VornHalSerialPin;

typedef enum {
    VornHalSerialHwFlowControlNone = 0,
    VornHalSerialHwFlowControlRtsCts = 1,
} VornHalSerialHwFlowControl;

/** Receive events, a bit set. */
typedef uint32_t VornHalSerialRxEvent;
enum {
    VornHalSerialRxEventData = 1,
    VornHalSerialRxEventIdle = 2,
    VornHalSerialRxEventBreak = 4,
    VornHalSerialRxEventFrameError = 8,
    VornHalSerialRxEventNoiseError = 16,
    VornHalSerialRxEventOverrunError = 32,
};

typedef uint32_t VornHalSerialTxEvent;
enum { VornHalSerialTxEventComplete = 1 };

/** Called in interrupt context (the DMA completion interrupt, level 10). */
typedef void (*VornHalSerialRxCallback)(VornHalSerialHandle* handle, VornHalSerialRxEvent event,
                                        void* context);
typedef void (*VornHalSerialTxCallback)(VornHalSerialHandle* handle, VornHalSerialTxEvent event,
                                        void* context);

/** Largest DMA block. */
#define VORN_HAL_SERIAL_DMA_MAX 1024u

/** Opens the port: clocks, pins, divisor, 8N1, FIFOs in DMA mode, no flow
 * control, both FIFOs emptied. Thread. Fatal: null handle, port open;
 * "Invalid serial id". */
void vorn_hal_serial_init(VornHalSerialHandle* handle, uint32_t baud);
/** Closes the port: FIFOs off, clock gates off in reverse order. Pins,
 * callbacks and DMA registrations stay. Fatal: gates already off. */
void vorn_hal_serial_deinit(VornHalSerialHandle* handle);
/** Whether the port is open (between init and deinit). */
bool vorn_hal_serial_is_open(const VornHalSerialHandle* handle);
/** 9600..11,250,000 on every port. */
bool vorn_hal_serial_is_baud_rate_supported(VornHalSerialHandle* handle, uint32_t baud);
/** Programs the divisor from SystemCoreClock; no range check (fatal for 0). */
void vorn_hal_serial_set_baud_rate(VornHalSerialHandle* handle, uint32_t baud);
void vorn_hal_serial_set_hw_flow_control(VornHalSerialHandle* handle,
                                         VornHalSerialHwFlowControl flow_control);
/** Store a callback and its context (null clears). */
void vorn_hal_serial_set_tx_callback(VornHalSerialHandle* handle, VornHalSerialTxCallback callback,
                                     void* context);
void vorn_hal_serial_set_rx_callback(VornHalSerialHandle* handle, VornHalSerialRxCallback callback,
                                     void* context);
/** Polled transmit; spins while the FIFO is full, up to timeout_ms
 * (VornWaitForever: no limit). Returns the bytes written. Thread. */
size_t vorn_hal_serial_tx(VornHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms);
/** true once the transmit FIFO is empty, false after timeout_ms (0: false at
 * once; VornWaitForever: no limit). */
bool vorn_hal_serial_tx_wait_complete(VornHalSerialHandle* handle, uint32_t timeout_ms);
bool vorn_hal_serial_rx_available(VornHalSerialHandle* handle);
/** The next received byte, without waiting (0 when none). */
uint8_t vorn_hal_serial_rx(VornHalSerialHandle* handle);
/** Empties the chosen FIFOs (transmit first). */
void vorn_hal_serial_clear(VornHalSerialHandle* handle, VornHalSerialDirection direction);
/** The raw level of one of the port's pins. Fatal: a pin the port lacks. */
bool vorn_hal_serial_get_pin_state(VornHalSerialHandle* handle, VornHalSerialPin pin);
/** Registers the DMA completions (before the first transfer). Fatal on a
 * port without DMA (the ULP UART). */
void vorn_hal_serial_dma_init(VornHalSerialHandle* handle);
/** Starts a DMA transmit of 1..1024 bytes; the buffer stays untouched until
 * the Complete event. */
void vorn_hal_serial_dma_tx(VornHalSerialHandle* handle, const uint8_t* buffer, size_t size);
/** Starts a DMA receive of exactly size (1..1024) bytes; Data follows the
 * last byte. A shorter reception never completes. */
void vorn_hal_serial_dma_rx_start(VornHalSerialHandle* handle, uint8_t* buffer, size_t size);

/** DMA completions (context = the handle). */
void vorn_hal_serial_dma_tx_irq_callback(void* context);
void vorn_hal_serial_dma_rx_irq_callback(void* context);

/** Port receive interrupts (not enabled in this build). */
void IRQ038_Handler(void);
void IRQ039_Handler(void);
void IRQ012_Handler(void);

#ifdef __cplusplus
}
#endif

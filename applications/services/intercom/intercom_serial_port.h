#pragma once

// The serial calls the link makes on USART0, one for one with the hardware
// layer's serial port and serial control functions (vorn_hal_serial_*,
// vorn_hal_serial_control_acquire). The link reaches them through this table
// rather than by name so that it can run against a scripted host in tests;
// intercom_serial_port_hal (built with the hardware layer) maps each entry to
// the function of the same name.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The port's handle as the serial control hands it out; opaque here. */
typedef struct IntercomSerialHandle IntercomSerialHandle;

/* Values as the hardware layer defines them. */
enum {
    IntercomSerialPinCts = 3,              /**< VornHalSerialPinCts */
    IntercomSerialHwFlowControlRtsCts = 1, /**< VornHalSerialHwFlowControlRtsCts */
    IntercomSerialRxEventData = 1,         /**< VornHalSerialRxEventData */
    IntercomSerialTxEventComplete = 1,     /**< VornHalSerialTxEventComplete */
};

/** Completion callbacks; called in interrupt context. */
typedef void (*IntercomSerialRxCallback)(IntercomSerialHandle* handle, uint32_t event, void* context);
typedef void (*IntercomSerialTxCallback)(IntercomSerialHandle* handle, uint32_t event, void* context);

typedef struct {
    /** vorn_hal_serial_control_acquire(VornHalSerialIdUsart0); null when held. */
    IntercomSerialHandle* (*acquire_usart0)(void);
    void (*init)(IntercomSerialHandle* handle, uint32_t baud);
    void (*set_hw_flow_control)(IntercomSerialHandle* handle, uint32_t flow_control);
    /** Input level of a pin: true = high (for CTS: the host does not request). */
    bool (*get_pin_state)(IntercomSerialHandle* handle, uint32_t pin);
    /** Polled transmit within timeout_ms; the bytes written. */
    size_t (*tx)(IntercomSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms);
    /** true once the transmitter is empty, false after timeout_ms. */
    bool (*tx_wait_complete)(IntercomSerialHandle* handle, uint32_t timeout_ms);
    bool (*rx_available)(IntercomSerialHandle* handle);
    uint8_t (*rx)(IntercomSerialHandle* handle);
    void (*set_tx_callback)(IntercomSerialHandle* handle, IntercomSerialTxCallback callback, void* context);
    void (*set_rx_callback)(IntercomSerialHandle* handle, IntercomSerialRxCallback callback, void* context);
    void (*dma_init)(IntercomSerialHandle* handle);
    /** Starts a DMA transmit; Complete follows the last byte. */
    void (*dma_tx)(IntercomSerialHandle* handle, const uint8_t* buffer, size_t size);
    /** Starts a DMA receive of exactly size bytes; Data follows the last. */
    void (*dma_rx_start)(IntercomSerialHandle* handle, uint8_t* buffer, size_t size);
} IntercomSerialPort;

/** The hardware layer's USART0 (intercom_serial_port_hal.cpp). */
extern const IntercomSerialPort intercom_serial_port_hal;

#ifdef __cplusplus
}
#endif

#pragma once

// Ownership of the three serial ports. One thread, "SerialControlDriver",
// carries out every change in the order posted: it hands a port's handle to
// one owner, takes it back, and keeps the log sink on the configured log port
// whenever that port is free (at start the ULP UART at 230,400 baud).
// Requests block the caller without limit until done; they must come from a
// thread other than the control's own, never from an interrupt.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vorn_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Creates the state and the thread and attaches the log to the ULP UART.
 * Called once, from "Init", after the log and the kernel objects are usable.
 * Fatal: a second call. */
void vorn_hal_serial_control_init(void);
/** Exclusive use of a port; null when someone holds it. The caller opens
 * the port with vorn_hal_serial_init. Blocks. Fatal: before init, an id
 * outside the three ports. */
VornHalSerialHandle* vorn_hal_serial_control_acquire(VornHalSerialId id);
/** Gives a port back; the control closes it if it is open and re-attaches
 * the log if it is the log port. "vorn_assert failed": not held. */
void vorn_hal_serial_control_release(VornHalSerialHandle* handle);
/** Whether a port is held. Fatal: before init, an id outside the ports. */
bool vorn_hal_serial_control_is_busy(VornHalSerialId id);
/** Routes the log to a port at 9600..4,000,000 baud, or to none with
 * VornHalSerialIdMax. Blocks until applied; does nothing before init.
 * Fatal: id above VornHalSerialIdMax, a rate out of range. */
void vorn_hal_serial_control_set_logging_config(VornHalSerialId id, uint32_t baud);
/** The log sink: polled transmit to the port given as context, no limit. */
void vorn_hal_serial_control_log_callback(const uint8_t* data, size_t size, void* context);

#ifdef __cplusplus
}
#endif

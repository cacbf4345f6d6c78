// The link's serial table on the hardware layer: each entry is the function
// of the same name. The handle and the callbacks only change type.

#include "intercom_serial_port.h"

#include "vorn_hal_serial.h"
#include "vorn_hal_serial_control.h"

// The wrappers below pass these numbers through with plain casts, so a renumbering in the hardware
// layer has to break the build here rather than select another pin or event at run time.
static_assert((int)IntercomSerialPinCts == (int)VornHalSerialPinCts, "pin numbers agree");
static_assert((int)IntercomSerialHwFlowControlRtsCts == (int)VornHalSerialHwFlowControlRtsCts,
              "flow control agrees");
static_assert((int)IntercomSerialRxEventData == (int)VornHalSerialRxEventData, "receive events agree");
static_assert((int)IntercomSerialTxEventComplete == (int)VornHalSerialTxEventComplete,
              "transmit events agree");

namespace {

// Changes the type only. The pointer must be one that acquire_usart0 returned, because the
// hardware layer uses it as its own handle.
VornHalSerialHandle* hal(IntercomSerialHandle* handle) {
    return reinterpret_cast<VornHalSerialHandle*>(handle);
}

// One port, one owner: the link's callbacks are kept here and reached from
// the hardware layer's interrupt through a callback of its own type.
IntercomSerialTxCallback g_tx_callback;
void* g_tx_context;
IntercomSerialRxCallback g_rx_callback;
void* g_rx_context;

// Runs in interrupt context. Having the hardware layer's exact signature, it avoids calling the
// link's callback through a mismatched function pointer type, which C++ leaves undefined. The
// registered context is null and ignored; the real one is g_tx_context.
void tx_trampoline(VornHalSerialHandle* handle, VornHalSerialTxEvent event, void* context) {
    (void)context;
    // Covers the moment in set_tx_callback when the stored callback is already null but the
    // hardware layer still has the trampoline registered.
    if (g_tx_callback != nullptr)
        g_tx_callback(reinterpret_cast<IntercomSerialHandle*>(handle), event, g_tx_context);
}

// Same route for reception: the event passes on to the link's callback, which only flags the
// receive thread, so frames are handled outside the interrupt.
void rx_trampoline(VornHalSerialHandle* handle, VornHalSerialRxEvent event, void* context) {
    (void)context;
    if (g_rx_callback != nullptr)
        g_rx_callback(reinterpret_cast<IntercomSerialHandle*>(handle), event, g_rx_context);
}

IntercomSerialHandle* acquire_usart0() {
    // The cast keeps null as null, so a port that is already held still shows as such to the
    // caller.
    return reinterpret_cast<IntercomSerialHandle*>(vorn_hal_serial_control_acquire(VornHalSerialIdUsart0));
}

void init(IntercomSerialHandle* handle, uint32_t baud) {
    vorn_hal_serial_init(hal(handle), baud);
}

void set_hw_flow_control(IntercomSerialHandle* handle, uint32_t flow_control) {
    vorn_hal_serial_set_hw_flow_control(hal(handle), (VornHalSerialHwFlowControl)flow_control);
}

bool get_pin_state(IntercomSerialHandle* handle, uint32_t pin) {
    return vorn_hal_serial_get_pin_state(hal(handle), (VornHalSerialPin)pin);
}

size_t tx(IntercomSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    return vorn_hal_serial_tx(hal(handle), buffer, size, timeout_ms);
}

bool tx_wait_complete(IntercomSerialHandle* handle, uint32_t timeout_ms) {
    return vorn_hal_serial_tx_wait_complete(hal(handle), timeout_ms);
}

bool rx_available(IntercomSerialHandle* handle) {
    return vorn_hal_serial_rx_available(hal(handle));
}

uint8_t rx(IntercomSerialHandle* handle) {
    return vorn_hal_serial_rx(hal(handle));
}

void set_tx_callback(IntercomSerialHandle* handle, IntercomSerialTxCallback callback, void* context) {
    // Context, then callback, then registration: the first interrupt after registering finds both
    // stored values in place.
    g_tx_context = context;
    g_tx_callback = callback;
    // A null callback is registered as null rather than as a trampoline with nothing behind it.
    vorn_hal_serial_set_tx_callback(hal(handle), callback != nullptr ? tx_trampoline : nullptr, nullptr);
}

void set_rx_callback(IntercomSerialHandle* handle, IntercomSerialRxCallback callback, void* context) {
    g_rx_context = context;
    g_rx_callback = callback;
    vorn_hal_serial_set_rx_callback(hal(handle), callback != nullptr ? rx_trampoline : nullptr, nullptr);
}

void dma_init(IntercomSerialHandle* handle) {
    vorn_hal_serial_dma_init(hal(handle));
}

// Returns with the transfer under way, so the buffer must stay in place and unchanged until the
// Complete event.
void dma_tx(IntercomSerialHandle* handle, const uint8_t* buffer, size_t size) {
    vorn_hal_serial_dma_tx(hal(handle), buffer, size);
}

// The buffer belongs to the DMA until the Data event. With a size of 1024 that event marks one
// whole frame, so a lost byte would shift all later frame boundaries.
void dma_rx_start(IntercomSerialHandle* handle, uint8_t* buffer, size_t size) {
    vorn_hal_serial_dma_rx_start(hal(handle), buffer, size);
}

}  // namespace

// The initialisers are positional and must follow the member order of IntercomSerialPort. The
// compiler catches most swaps by type, but init and set_hw_flow_control share a signature and
// could be exchanged unnoticed.
extern "C" const IntercomSerialPort intercom_serial_port_hal = {
    acquire_usart0, init, set_hw_flow_control, get_pin_state,   tx,       tx_wait_complete,
    rx_available,   rx,   set_tx_callback,     set_rx_callback, dma_init, dma_tx,
    dma_rx_start,
};

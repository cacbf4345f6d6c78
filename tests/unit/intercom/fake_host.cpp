/*
 * Plays the host's end of the serial link behind the port table the firmware's link code calls.
 * During the handshake the firmware sends single bytes, which the host checks or echoes as the
 * script says, and its replies wait in a byte queue. Afterwards whole frames pass by simulated
 * DMA: the queue fills an armed receive buffer, sent frames are recorded, and both directions end
 * in an interrupt that calls the firmware back. All state sits in g and g_script, so
 * fake_host_reset must run before the port is used.
 */
#include "fake_host.h"

#include <string.h>

#include <initializer_list>

#include "check.h"
#include "intercom_i.h"
#include "kernel.h"
#include "vcpu/vcpu.h"

namespace {

constexpr int32_t kTxIrq = 90;
constexpr int32_t kRxIrq = 91;
constexpr uint32_t kDmaLevel = 10;
// 180 MHz over 11.25 Mbaud is 16 cycles a bit; 1024 bytes of 10 bits each make 10240 bits, so
// 163840 cycles.
constexpr uint64_t kFrameCycles = 163840;  // 1024 bytes at 11.25 Mbaud, 180 MHz core
constexpr uint64_t kPollCycles = 1800;     // what one empty poll of a status register costs
constexpr size_t kQueueSize = 1 << 17;
constexpr size_t kMaxFrames = 256;  // a whole key-store backup and restore

struct QueuedByte {
    uint8_t value;
    // Tick from which the firmware can see the byte.
    uint32_t due;
};

FakeHostScript g_script;

struct Fake {
    char hash[16];
    uint32_t reset_tick;
    uint32_t readings;
    uint32_t readings_at_first_byte;
    bool hold;
    bool handshake_stopped;
    uint32_t answered;
    // host -> firmware
    QueuedByte queue[kQueueSize];
    // Both only count up and are reduced modulo kQueueSize on access; their difference is the
    // number of bytes waiting.
    size_t queue_head, queue_tail;
    // Not null only while a receive is armed.
    uint8_t* rx_buffer;
    IntercomSerialRxCallback rx_callback;
    void* rx_context;
    // firmware -> host
    uint8_t sync_bytes[64];
    // Counts on after sync_bytes is full, so it can exceed 64.
    size_t sync_count;
    uint8_t pending_sync_byte;
    bool sync_byte_pending;
    IntercomFrame tx_copy;
    // Busy lasts from port_dma_tx to the interrupt; scheduled means that the completion event is
    // already set, which keeps it from being set twice.
    bool tx_busy, tx_scheduled;
    IntercomSerialTxCallback tx_callback;
    void* tx_context;
    IntercomFrame frames[kMaxFrames];
    uint32_t frame_ticks[kMaxFrames];
    size_t frame_count;
};

Fake g;
IntercomSerialHandle* const kHandle = reinterpret_cast<IntercomSerialHandle*>(&g);

void queue_push(uint8_t value, uint32_t due) {
    vorn_assert(g.queue_tail - g.queue_head < kQueueSize);
    g.queue[g.queue_tail++ % kQueueSize] = {value, due};
}

// Counts from the head and stops at the first byte not yet due, so a delayed byte holds back those
// behind it. The signed difference survives a tick wrap: now 5 and due 0xFFFFFFFE give 7, which is
// due.
size_t queue_due(void) {
    uint32_t now = vorn_get_tick();
    size_t n = 0;
    while (g.queue_head + n < g.queue_tail &&
           (int32_t)(now - g.queue[(g.queue_head + n) % kQueueSize].due) >= 0)
        n++;
    return n;
}

bool cts_high(void) {
    return g.hold;
}

// --- the host's side of the handshake

void host_receive_sync_byte(uint8_t byte) {
    if (g.sync_count < sizeof g.sync_bytes) g.sync_bytes[g.sync_count] = byte;
    size_t index = g.sync_count++;
    uint32_t due = vorn_get_tick() + g_script.reply_delay_ms;
    switch (g_script.handshake) {
        case FakeHostEcho:
            queue_push(byte, due);
            return;
        case FakeHostSilent:
            return;
        case FakeHostRespond:
            break;
    }
    // The byte must match the hash at its own position. Once stopped, the host stays stopped, even
    // if later bytes would match.
    if (g.handshake_stopped || index >= strlen(g.hash) || byte != (uint8_t)g.hash[index] ||
        g.answered >= g_script.answer_count) {
        g.handshake_stopped = true;  // a mismatch: the host sends nothing more
        return;
    }
    queue_push(byte, due);
    // The surplus follows the last reply directly and falls due with it.
    if (++g.answered == strlen(g.hash)) {
        for (const char* s = g_script.surplus; *s; s++) queue_push((uint8_t)*s, due);
    }
}

void flush_sync_byte(void) {
    if (g.sync_byte_pending && !cts_high()) {
        g.sync_byte_pending = false;
        host_receive_sync_byte(g.pending_sync_byte);
    }
}

// --- DMA

void try_deliver(void) {
    // Tried when a buffer is armed and when bytes are sent; less than a full frame stays queued.
    if (g.rx_buffer == nullptr || queue_due() < INTERCOM_FRAME_SIZE) return;
    for (size_t i = 0; i < INTERCOM_FRAME_SIZE; i++)
        g.rx_buffer[i] = g.queue[g.queue_head++ % kQueueSize].value;
    // Cleared before the interrupt, because the callback may arm the next receive and
    // port_dma_rx_start insists on a null buffer.
    g.rx_buffer = nullptr;
    vcpu_nvic_set_pending(kRxIrq);
}

void rx_irq(void) {
    if (g.rx_callback != nullptr) g.rx_callback(kHandle, IntercomSerialRxEventData, g.rx_context);
}

void tx_irq(void) {
    // Both flags fall before the callback runs, so that it can start the next frame from there.
    g.tx_scheduled = false;
    g.tx_busy = false;
    if (g.frame_count < kMaxFrames) {
        g.frames[g.frame_count] = g.tx_copy;
        g.frame_ticks[g.frame_count] = vorn_get_tick();
    }
    g.frame_count++;
    if (g.tx_callback != nullptr) g.tx_callback(kHandle, IntercomSerialTxEventComplete, g.tx_context);
}

void raise_tx(void* context) {
    (void)context;
    vcpu_irq_raise(kTxIrq);
}

void schedule_tx_completion(void) {
    // A frame started under hold gets its completion event only at release, and then takes the
    // full frame time. A hold that comes after scheduling does not delay it.
    if (!g.tx_busy || g.tx_scheduled || cts_high()) return;
    g.tx_scheduled = true;
    vcpu_event_at(vcpu_cycles() + kFrameCycles, raise_tx, nullptr);
}

// --- the port table

IntercomSerialHandle* port_acquire(void) {
    return kHandle;
}

void port_init(IntercomSerialHandle* handle, uint32_t baud) {
    vorn_check(handle == kHandle && baud == 11250000);
}

void port_set_hw_flow_control(IntercomSerialHandle* handle, uint32_t flow_control) {
    vorn_check(handle == kHandle && flow_control == IntercomSerialHwFlowControlRtsCts);
}

bool port_get_pin_state(IntercomSerialHandle* handle, uint32_t pin) {
    vorn_check(handle == kHandle && pin == IntercomSerialPinCts);
    size_t length = strlen(g_script.cts_readings);
    uint32_t reading = g.readings++;
    // With "HL" the first reading is high and the second low; the third is high again with
    // cts_repeat, else the rule below decides. These readings do not affect cts_high, so bytes
    // flow regardless of them.
    if (length > 0 && (reading < length || g_script.cts_repeat))
        return g_script.cts_readings[reading % length] == 'H';
    return cts_high() || vorn_get_tick() - g.reset_tick < g_script.cts_low_from_ms;
}

size_t port_tx(IntercomSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    vorn_check(handle == kHandle && buffer != nullptr && size == 1);
    if (timeout_ms == 0) return 0;
    if (g.sync_count == 0 && !g.sync_byte_pending) {
        g.readings_at_first_byte = g.readings;
        // Raised before the flush below, so the very first byte already stays pending.
        if (g_script.hold_during_handshake) g.hold = true;
    }
    g.pending_sync_byte = buffer[0];
    // There is one slot for a pending byte, so the caller waits for completion before sending
    // another.
    g.sync_byte_pending = true;
    flush_sync_byte();
    return 1;
}

bool port_tx_wait_complete(IntercomSerialHandle* handle, uint32_t timeout_ms) {
    vorn_check(handle == kHandle);
    uint32_t start = vorn_get_tick();
    while (vorn_get_tick() - start < timeout_ms) {
        flush_sync_byte();
        if (!g.sync_byte_pending) return true;
        // Each empty poll must cost time, or the tick would stand still and the timeout never
        // come: 1800 cycles are 10 us at 180 MHz.
        vcpu_advance(kPollCycles);
        vcpu_safe_point();
    }
    return false;
}

bool port_rx_available(IntercomSerialHandle* handle) {
    vorn_check(handle == kHandle);
    if (queue_due() > 0) return true;
    vcpu_advance(kPollCycles);
    return false;
}

uint8_t port_rx(IntercomSerialHandle* handle) {
    vorn_check(handle == kHandle && queue_due() > 0);
    return g.queue[g.queue_head++ % kQueueSize].value;
}

void port_set_tx_callback(IntercomSerialHandle* handle, IntercomSerialTxCallback callback, void* context) {
    vorn_check(handle == kHandle);
    // The context goes first, so an interrupt between the two lines cannot pair the new callback
    // with the old context.
    g.tx_context = context;
    g.tx_callback = callback;
}

void port_set_rx_callback(IntercomSerialHandle* handle, IntercomSerialRxCallback callback, void* context) {
    vorn_check(handle == kHandle);
    g.rx_context = context;
    g.rx_callback = callback;
}

void port_dma_init(IntercomSerialHandle* handle) {
    vorn_check(handle == kHandle);
    for (int32_t irq : {kTxIrq, kRxIrq}) {
        // The level belongs in the top bits of an 8-bit priority: with 4 priority bits, 10 becomes
        // 160.
        vcpu_nvic_set_priority(irq, kDmaLevel << (8 - VcpuPriorityBits));
        vcpu_nvic_enable(irq);
    }
}

void port_dma_tx(IntercomSerialHandle* handle, const uint8_t* buffer, size_t size) {
    vorn_check(handle == kHandle && size == INTERCOM_FRAME_SIZE && !g.tx_busy);
    // Taken at the start, so the record does not change if the sender reuses its buffer.
    memcpy(&g.tx_copy, buffer, size);
    g.tx_busy = true;
    schedule_tx_completion();
}

void port_dma_rx_start(IntercomSerialHandle* handle, uint8_t* buffer, size_t size) {
    vorn_check(handle == kHandle && size == INTERCOM_FRAME_SIZE && g.rx_buffer == nullptr);
    g.rx_buffer = buffer;
    try_deliver();
}

}  // namespace

const IntercomSerialPort fake_host_port = {
    port_acquire,         port_init,     port_set_hw_flow_control,
    port_get_pin_state,   port_tx,       port_tx_wait_complete,
    port_rx_available,    port_rx,       port_set_tx_callback,
    port_set_rx_callback, port_dma_init, port_dma_tx,
    port_dma_rx_start,
};

void fake_host_reset(const FakeHostScript& script) {
    memset(&g, 0, sizeof g);
    g_script = script;
    const char* hash = script.hash != nullptr ? script.hash : intercom_get_control_string();
    // The memset above leaves the terminator in place; a longer hash is cut to 15 characters.
    strncpy(g.hash, hash, sizeof g.hash - 1);
    g.reset_tick = vorn_get_tick();
    // An explicit size lets the preamble contain zero bytes, where strlen would stop.
    size_t preamble = script.preamble_size != 0 ? script.preamble_size : strlen(script.preamble);
    for (size_t i = 0; i < preamble; i++) queue_push((uint8_t)script.preamble[i], 0);
    vcpu_set_vector(kTxIrq, tx_irq);
    vcpu_set_vector(kRxIrq, rx_irq);
}

// On release, lets the pending handshake byte and a waiting frame go; while holding, both calls do
// nothing.
void fake_host_hold(bool hold) {
    g.hold = hold;
    flush_sync_byte();
    schedule_tx_completion();
}

void fake_host_send_bytes(const uint8_t* bytes, size_t size) {
    uint32_t now = vorn_get_tick();
    for (size_t i = 0; i < size; i++) queue_push(bytes[i], now);
    // Pieces add up: 600 bytes and then 424 complete one frame of 1024.
    try_deliver();
}

void fake_host_send(const IntercomFrame& frame) {
    fake_host_send_bytes(reinterpret_cast<const uint8_t*>(&frame), sizeof frame);
}

void fake_host_send_frame(uint8_t channel, const void* data, size_t size) {
    IntercomFrame frame;
    intercom_build_frame(&frame, channel, data, size);
    fake_host_send(frame);
}

size_t fake_host_sync_count(void) {
    return g.sync_count;
}

const uint8_t* fake_host_sync_bytes(void) {
    return g.sync_bytes;
}

uint32_t fake_host_readings_at_first_byte(void) {
    return g.readings_at_first_byte;
}

size_t fake_host_frame_count(void) {
    return g.frame_count < kMaxFrames ? g.frame_count : kMaxFrames;
}

// The index must be below fake_host_frame_count, which is capped at the frames stored.
const IntercomFrame& fake_host_frame(size_t index) {
    return g.frames[index];
}

uint32_t fake_host_frame_tick(size_t index) {
    return g.frame_ticks[index];
}

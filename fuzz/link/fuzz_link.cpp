// Fuzz target "link": the intercom's receive path (frame validation, meta messages, channel dispatch) as
// the host drives it, through the receive thread's own entry on the virtual CPU with a fake USART0.
//
// One firmware session serves every input (fuzz/support/fuzz_firmware_main.cpp), and one receive thread
// enters the link's receive thread entry afresh for each input, over the same link object. Each run ends
// where the link stops the thread (its suspension is wrapped at link time to leave the entry instead): after
// a bad frame, or after the transmit watchdog's error, which the harness raises once the input is used up.
//
// Beyond "no crash", each input is checked against a model of the link: the callbacks see exactly the
// valid service frames in order, in place and unchanged; ChannelReady marks exactly the channels it names;
// the first bad frame (wrong check, size above 1019, a channel above 11, a meta frame out of format)
// changes no channel's state, sets the framing error, and nothing after it is received or dispatched.
//
// Input: [callbacks: 2 bytes, bit per channel 0..10] [announced before: 2 bytes, same] then frames, each
// [kind] [channel] [size: 2 bytes LE] [min(size, 1019) payload bytes; fewer where the input ends], where
// kind bit 0 takes two more bytes as the stored check (else the right one) and bit 1 fills the padding
// after the payload with 0xA5 (else zero). All multi-byte fields little-endian.
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "event_flag.h"
#include "intercom_i.h"
#include "kernel.h"
#include "thread.h"
#include "vcpu/vcpu.h"
#include "vorn_test.h"

extern "C" void __real_vorn_thread_suspend(VornThreadId thread_id);

namespace {

constexpr size_t kMaxFrames = 64;
constexpr int32_t kRxIrq = 91;
constexpr uint32_t kDmaLevel = 10;
constexpr uint32_t kDoneFlag = 1;      // the link stopped or waits for a frame the input does not have
constexpr uint32_t kStoppedFlag = 2;   // the receive thread has left the link's entry
constexpr uint32_t kGoFlag = 0x100;    // a receive thread flag the link does not use
constexpr uint32_t kSettleMs = 10000;  // simulated; the receive thread needs none of it
constexpr uint16_t kAllChannels = (1u << INTERCOM_SERVICE_CHANNELS) - 1u;

struct Input {
    uint16_t callbacks;
    uint16_t ready_before;
    IntercomFrame frames[kMaxFrames];
    uint16_t right_checks[kMaxFrames];  // over the header and min(size, 1019) payload bytes
    size_t frame_count;
};

struct Dispatch {
    uint8_t channel;
    size_t size;
    bool in_place;  // the data pointer is the receive buffer's payload
    bool intact;    // the bytes are the frame's payload
};

// What the link did with one input.
struct Session {
    const Input* input;
    size_t next_frame;  // the next frame the fake DMA delivers
    size_t arms;        // receptions armed
    Dispatch dispatches[kMaxFrames];
    size_t dispatch_count;
    bool stopped;  // the receive thread reached its stop
    VornThread* rx_thread;
    VornEventFlag* done;
    jmp_buf rx_exit;
};

Input g_input;
Session g_session;
Intercom g_intercom;
IntercomSerialRxCallback g_rx_callback;
void* g_rx_context;
uint8_t g_handle_storage;
IntercomSerialHandle* const kHandle = reinterpret_cast<IntercomSerialHandle*>(&g_handle_storage);

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_link: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

// ------------------------------------------------------------------------------------- the fake port

void port_rx_irq(void) {
    if (g_rx_callback != nullptr) g_rx_callback(kHandle, IntercomSerialRxEventData, g_rx_context);
}

void port_set_rx_callback(IntercomSerialHandle* handle, IntercomSerialRxCallback callback, void* context) {
    if (handle != kHandle) fail("receive callback set on another handle");
    g_rx_context = context;
    g_rx_callback = callback;
}

// A whole block arrives at once, as the DMA completes it; with the input used up the host sends nothing.
void port_dma_rx_start(IntercomSerialHandle* handle, uint8_t* buffer, size_t size) {
    Session& s = g_session;
    if (handle != kHandle || size != INTERCOM_FRAME_SIZE || buffer != (uint8_t*)&g_intercom.rx_frame)
        fail("reception armed on something else than the receive frame");
    s.arms++;
    if (s.next_frame == s.input->frame_count) {
        vorn_event_flag_set(s.done, kDoneFlag);
        return;
    }
    memcpy(buffer, &s.input->frames[s.next_frame++], INTERCOM_FRAME_SIZE);
    vcpu_nvic_set_pending(kRxIrq);
}

// Everything else belongs to the link service's thread, which does not run here.
IntercomSerialHandle* port_acquire(void) {
    fail("not on the receive path: acquire");
}

const IntercomSerialPort kPort = {
    port_acquire,         nullptr, nullptr, nullptr,           nullptr, nullptr, nullptr, nullptr, nullptr,
    port_set_rx_callback, nullptr, nullptr, port_dma_rx_start,
};

// ------------------------------------------------------------------------------------- the harness side

void record_dispatch(const void* data, size_t size, void* context) {
    Session& s = g_session;
    const uint8_t channel = uint8_t(uintptr_t(context));
    if (s.dispatch_count == kMaxFrames) fail("more dispatches than frames");
    const IntercomFrame& sent = s.input->frames[s.next_frame - 1];
    Dispatch& d = s.dispatches[s.dispatch_count++];
    d.channel = channel;
    d.size = size;
    d.in_place = data == g_intercom.rx_frame.data;
    d.intact = size <= INTERCOM_FRAME_DATA_MAX && memcmp(data, sent.data, size) == 0;
}

// The receive thread's body: each input runs the link's entry afresh, until the link stops it.
int32_t rx_entry(void* context) {
    for (;;) {
        vorn_thread_flags_wait(kGoFlag, VornFlagWaitAny, VornWaitForever);
        // What the last run left pending (its error flag) is not this run's.
        vorn_thread_flags_wait(IntercomRxThreadFlagFrameReceived | IntercomRxThreadFlagErrorOccurred,
                               VornFlagWaitAny, 0);
        if (setjmp(g_session.rx_exit) == 0) intercom_rx_thread(context);
        vorn_event_flag_set(g_session.done, kStoppedFlag);
    }
}

uint16_t read_u16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

void parse(const uint8_t* data, size_t size, Input* in) {
    size_t at = 0;
    in->callbacks = size >= 2 ? read_u16(data) & kAllChannels : kAllChannels;
    in->ready_before = size >= 4 ? read_u16(data + 2) & kAllChannels : 0;
    at = size >= 4 ? 4 : size;
    in->frame_count = 0;
    while (at + 4 <= size && in->frame_count < kMaxFrames) {
        const uint8_t kind = data[at];
        IntercomFrame& f = in->frames[in->frame_count++];
        f.channel_id = data[at + 1];
        f.data_size = read_u16(data + at + 2);
        at += 4;
        size_t count = f.data_size < INTERCOM_FRAME_DATA_MAX ? f.data_size : INTERCOM_FRAME_DATA_MAX;
        if (count > size - at) count = size - at;
        memcpy(f.data, data + at, count);
        memset(f.data + count, (kind & 2) ? 0xA5 : 0, INTERCOM_FRAME_DATA_MAX - count);
        at += count;
        const size_t covered =
            INTERCOM_FRAME_HEADER_SIZE +
            (f.data_size < INTERCOM_FRAME_DATA_MAX ? f.data_size : INTERCOM_FRAME_DATA_MAX);
        // The byte-wise CRC is checked against its bitwise reference in the link's unit tests.
        f.check = intercom_crc16(0, (const uint8_t*)&f, covered);
        in->right_checks[in->frame_count - 1] = f.check;
        if ((kind & 1) && at + 2 <= size) {
            f.check = read_u16(data + at);
            at += 2;
        }
    }
}

// The link as the host expects it to behave.
struct Expected {
    size_t consumed;  // frames received
    bool stops;       // on the last of them
    uint16_t ready;
    size_t dispatched[kMaxFrames];  // frame indices handed to callbacks
    size_t dispatch_count;
};

void model(const Input& in, Expected* e) {
    e->consumed = 0;
    e->stops = false;
    e->ready = in.ready_before;
    e->dispatch_count = 0;
    for (size_t i = 0; i < in.frame_count && !e->stops; ++i) {
        const IntercomFrame& f = in.frames[i];
        e->consumed = i + 1;
        const bool valid = f.data_size <= INTERCOM_FRAME_DATA_MAX && f.check == in.right_checks[i];
        if (!valid) {
            e->stops = true;
        } else if (f.channel_id < INTERCOM_SERVICE_CHANNELS) {
            if (in.callbacks & (1u << f.channel_id)) e->dispatched[e->dispatch_count++] = i;
        } else if (f.channel_id == IntercomChannelIdMax && f.data_size == 2 && f.data[0] == 0 &&
                   f.data[1] < INTERCOM_SERVICE_CHANNELS) {
            e->ready |= uint16_t(1u << f.data[1]);
        } else if (f.channel_id == IntercomChannelIdMax && f.data_size == 2 && f.data[0] == 1) {
            // a heartbeat: nothing to do
        } else {
            e->stops = true;
        }
    }
}

void check_against_model(const Input& in, IntercomStatus status) {
    const Session& s = g_session;
    Expected e;
    model(in, &e);
    if (s.next_frame != e.consumed) fail("frames received", s.next_frame);
    if (s.stopped != e.stops)
        fail(e.stops ? "the link went on after a bad frame" : "the link stopped on a good frame",
             s.next_frame);
    if (s.arms != e.consumed + (e.stops ? 0 : 1)) fail("receptions armed", s.arms);
    if ((status == IntercomStatusErrorFraming) != e.stops) fail("framing error status", status);
    if (s.dispatch_count != e.dispatch_count) fail("dispatches", s.dispatch_count);
    for (size_t i = 0; i < e.dispatch_count; ++i) {
        const Dispatch& d = s.dispatches[i];
        const IntercomFrame& f = in.frames[e.dispatched[i]];
        if (d.channel != f.channel_id || d.size != f.data_size)
            fail("dispatch to the wrong channel or size", i);
        if (!d.in_place || !d.intact) fail("dispatched data not the frame's payload in place", i);
    }
    for (uint8_t ch = 0; ch < INTERCOM_SERVICE_CHANNELS; ++ch) {
        IntercomChannel* channel = &g_intercom.channels[ch];
        if (intercom_channel_is_ready(channel) != ((e.ready >> ch) & 1)) fail("channel readiness", ch);
        const bool bound = (in.callbacks >> ch) & 1;
        if (channel->rx_callback != (bound ? record_dispatch : nullptr) ||
            channel->rx_callback_context != (bound ? (void*)uintptr_t(ch) : nullptr))
            fail("channel callback changed", ch);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input& in = g_input;
    parse(data, size, &in);
    Session& s = g_session;
    s.input = &in;
    s.next_frame = 0;
    s.arms = 0;
    s.dispatch_count = 0;
    s.stopped = false;
    vorn_event_flag_clear(s.done, kDoneFlag | kStoppedFlag);
    for (uint8_t ch = 0; ch < INTERCOM_SERVICE_CHANNELS; ++ch) {
        IntercomChannel* channel = &g_intercom.channels[ch];
        vorn_event_flag_clear(channel->flags, IntercomChannelFlagReady);
        const bool bound = (in.callbacks >> ch) & 1;
        intercom_channel_set_callback(channel, bound ? record_dispatch : nullptr,
                                      bound ? (void*)uintptr_t(ch) : nullptr);
        if ((in.ready_before >> ch) & 1) intercom_channel_mark_as_ready(channel);
    }
    intercom_set_status(&g_intercom, IntercomStatusOk);

    vorn_thread_flags_set(vorn_thread_get_id(s.rx_thread), kGoFlag);
    if (vorn_event_flag_wait(s.done, kDoneFlag, VornFlagWaitAny, vorn_ms_to_ticks(kSettleMs)) & VornFlagError)
        fail("the receive thread neither stopped nor waited for the next frame", s.next_frame);

    const size_t arms = s.arms;
    const size_t dispatches = s.dispatch_count;
    const bool stopped_by_input = s.stopped;
    IntercomStatus status;
    vorn_state_get(g_intercom.state, &status);
    // Input used up: the transmit watchdog's error ends the link the way any link error does.
    if (!s.stopped) intercom_set_status(&g_intercom, IntercomStatusErrorTimeout);
    if (vorn_event_flag_wait(s.done, kStoppedFlag, VornFlagWaitAny, vorn_ms_to_ticks(kSettleMs)) &
        VornFlagError)
        fail("the receive thread went on after a link error");
    if (s.arms != arms || s.dispatch_count != dispatches)
        fail("received or dispatched after the link stopped");
    s.stopped = stopped_by_input;
    check_against_model(in, status);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    g_intercom.port = &kPort;
    g_intercom.serial = kHandle;
    g_intercom.state = vorn_state_alloc(sizeof(IntercomStatus));
    for (size_t i = 0; i < INTERCOM_SERVICE_CHANNELS; ++i)
        intercom_channel_init(&g_intercom.channels[i], &g_intercom);
    g_session.done = vorn_event_flag_alloc();
    // The receive thread as the link service starts it, at a service's priority above this one: it runs
    // through a whole input before this thread looks again.
    VornThread* thread = vorn_thread_alloc_ex("IntercomRxSrv", 2048, rx_entry, &g_intercom);
    vorn_thread_set_priority(thread, VornThreadPriorityHigh);
    g_session.rx_thread = thread;
    g_intercom.rx_thread = thread;
    vorn_state_subscribe(g_intercom.state, intercom_rx_state_callback, thread);
    vorn_thread_start(thread);
    vcpu_set_vector(kRxIrq, port_rx_irq);
    vcpu_nvic_set_priority(kRxIrq, kDmaLevel << (8 - VcpuPriorityBits));
    vcpu_nvic_enable(kRxIrq);
    return 0;
}

// The link stops its receive thread by suspending it for good; here the thread leaves the link's entry
// instead, ready for the next input.
extern "C" void __wrap_vorn_thread_suspend(VornThreadId thread_id) {
    Session& s = g_session;
    if (s.rx_thread != nullptr && vorn_thread_get_current() == s.rx_thread &&
        thread_id == vorn_thread_get_id(s.rx_thread)) {
        s.stopped = true;
        vorn_event_flag_set(s.done, kDoneFlag);
        longjmp(s.rx_exit, 1);
    }
    __real_vorn_thread_suspend(thread_id);
}

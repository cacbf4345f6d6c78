// Fuzz target "ble": the Ble channel's frames (system commands and the GATT services' frames) through the
// service's receive callback, as the link's receive thread calls it, with "BleSrv" running its own loop
// over the BLE unit tests' stand-in link and worker (tests/unit/ble/ble_fixture.*).
//
// Checked for each frame: one the front refuses (size below the header or above 1004 bytes, a data size
// beyond the frame, an unknown source or type, a service index out of range) gets no answer, changes no
// status and starts, stops or renames nothing on the worker; after every frame the mailbox is free again
// (nothing holds it), every frame the service sends is well formed (header, a data size that matches, a
// known source, a response or a service's request), and at the end of each input the service still answers
// GetStatus. Each input starts with the host's Deinit, so that runs start near the same state.
//
// Input: frames as fuzz/support/fuzz_frames.h describes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ble_fixture.h"
#include "fuzz_frames.h"
#include "kernel.h"

namespace {

constexpr uint32_t kSettleMs = 50;       // simulated; what the front's tests allow a command
constexpr uint32_t kBusyLimitMs = 1000;  // simulated; a frame still being handled after this is a hang

Ble* g_ble;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_ble: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

bool front_refuses(const FuzzFrame& f) {
    if (f.size < BLE_FRAME_HEADER_SIZE || f.size > BLE_FRAME_MAX_SIZE) return true;
    BleIntercomFrameHeader h;
    memcpy(&h, f.data, sizeof h);
    if (h.data_size > f.size - BLE_FRAME_HEADER_SIZE) return true;
    if (h.source != BleIntercomFrameSourceSystem && h.source != BleIntercomFrameSourceService) return true;
    if (h.frame_type != BleIntercomFrameTypeRequest && h.frame_type != BleIntercomFrameTypeResponse)
        return true;
    return h.source == BleIntercomFrameSourceService && h.service_index >= BleServiceIndexCount;
}

void check_sent_from(size_t first) {
    for (size_t i = first; i < g_link.sent.size(); ++i) {
        const Bytes& frame = g_link.sent[i];
        if (frame.size() < BLE_FRAME_HEADER_SIZE || frame.size() > BLE_FRAME_MAX_SIZE)
            fail("sent a frame of a bad size", frame.size());
        const BleIntercomFrameHeader h = ble_test_header(frame);
        if (h.data_size != frame.size() - BLE_FRAME_HEADER_SIZE) fail("sent a frame whose data size lies");
        if (h.source != BleIntercomFrameSourceSystem && h.source != BleIntercomFrameSourceService)
            fail("sent a frame of no source", h.source);
        if (h.frame_type != BleIntercomFrameTypeRequest && h.frame_type != BleIntercomFrameTypeResponse)
            fail("sent a frame of no type", h.frame_type);
    }
}

// Until "BleSrv" has handled what the frame started: the mailbox free and no service frame queued, then
// a little more for what the handling sends.
void settle() {
    uint32_t waited = 0;
    while ((vorn_semaphore_get_count(g_ble->mailbox_lock) != 1 ||
            vorn_message_queue_get_count(g_ble->message_queue) != 0) &&
           waited < kBusyLimitMs) {
        vorn_delay_ms(1);
        ++waited;
    }
    vorn_delay_ms(2);
}

void deliver(const Bytes& frame) {
    const size_t sent = g_link.sent.size();
    const BleServiceStatus status = g_ble->status;
    const int worker_calls = g_worker.start_count + g_worker.stop_count;
    const size_t names = g_worker.names.size();
    ble_test_deliver(frame);
    settle();
    if (vorn_semaphore_get_count(g_ble->mailbox_lock) != 1) fail("the mailbox is still held");
    check_sent_from(sent);
    if (front_refuses(FuzzFrame{frame.data(), frame.size()})) {
        if (g_link.sent.size() != sent || g_ble->status != status ||
            g_worker.start_count + g_worker.stop_count != worker_calls || g_worker.names.size() != names)
            fail("a refused frame acted", frame.size());
    }
    if (g_link.sent.size() > 4096) g_link.sent.clear();  // a long run's record
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    deliver(ble_test_system(BleCommandDeinit));
    for (const FuzzFrame& f : fuzz_frames_split(data, size, 32)) deliver(Bytes(f.data, f.data + f.size));
    const size_t before = g_link.sent.size();
    ble_test_deliver(ble_test_system(BleCommandGetStatus));
    settle();
    if (g_link.sent.size() != before + 1) fail("no GetStatus answer after the input");
    const BleIntercomFrameHeader h = ble_test_header(g_link.sent.back());
    if (h.command != BleCommandGetStatus || h.frame_type != BleIntercomFrameTypeResponse ||
        h.source != BleIntercomFrameSourceSystem)
        fail("the GetStatus answer");
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    g_ble = ble_test_start();
    ble_test_set_link_state(IntercomStatusOk);
    vorn_delay_ms(kSettleMs);
    return 0;
}

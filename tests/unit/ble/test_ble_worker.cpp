// The worker on the simulated network processor, in stepped time: a phone on the air writes the Nordic
// UART's Rx and the test plays the host on channel Ble. What a phone's write becomes when the phone goes
// away before the host answers, when its value cannot be stored, and when it waits for the one before.
// The worker and the object store start once per process: each case runs in a child of its own.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ble_fixture.h"
#include "check.h"
#include "kernel.h"
#include "mutex.h"
#include "netproc/netproc.h"
#include "netproc/netproc_ble.h"
#include "nvm.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "vorn_hal_random.h"
#include "vorn_test.h"

namespace {

constexpr uint32_t kWaitMs = 2000;
constexpr uint32_t kReceiveSemMs = 10000;
constexpr uint8_t kAttUnlikely = 0x0E;

// A check inside a child: a crash that names what failed.
#define CHILD_CHECK(condition)                               \
    do {                                                     \
        if (!(condition)) vorn_crash("failed: " #condition); \
    } while (0)

std::vector<NetprocBlePhoneEvent> g_phone;

void phone_sink(const NetprocBlePhoneEvent* event, void* context) {
    (void)context;
    g_phone.push_back(*event);
}

int32_t nvm_hook(void* context) {
    (void)context;
    nvm_on_system_start();
    return 0;
}

template <typename Predicate>
bool wait_until(Predicate predicate, uint32_t limit_ms) {
    for (uint32_t t = 0; t < limit_ms && !predicate(); ++t) vorn_delay_ms(1);
    return predicate();
}

// The first frame from index `from` on with this source, command and type; -1 when none came in time.
int wait_sent(size_t from, uint8_t source, uint8_t command, uint8_t frame_type, uint32_t limit_ms = kWaitMs) {
    int found = -1;
    wait_until(
        [&] {
            for (size_t i = from; i < g_link.sent.size(); ++i) {
                const BleIntercomFrameHeader h = ble_test_header(g_link.sent[i]);
                if (h.source == source && h.command == command && h.frame_type == frame_type) {
                    found = (int)i;
                    return true;
                }
            }
            return false;
        },
        limit_ms);
    return found;
}

size_t write_responses() {
    size_t n = 0;
    for (const NetprocBlePhoneEvent& e : g_phone) n += e.kind == NetprocBlePhoneWriteResponse;
    return n;
}

const NetprocBlePhoneEvent* last_write_response() {
    for (size_t i = g_phone.size(); i > 0; --i)
        if (g_phone[i - 1].kind == NetprocBlePhoneWriteResponse) return &g_phone[i - 1];
    return nullptr;
}

void connect_phone() {
    NetprocBlePhone phone = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0, -40};
    CHILD_CHECK(netproc_ble_phone_connect(&phone) == NetprocBlePhoneOk);
    CHILD_CHECK(wait_until([] { return ble_worker_get_state() == BleWorkerStateConnected; }, kWaitMs));
}

void disconnect_phone() {
    CHILD_CHECK(netproc_ble_phone_disconnect(0x13) == NetprocBlePhoneOk);
    CHILD_CHECK(wait_until([] { return ble_worker_get_state() == BleWorkerStateAdvertising; }, kWaitMs));
}

struct Device {
    Ble* ble;
    BleServiceObject* nordic;
    BleCharacteristicObject* rx;
};

// The start-up as far as the worker needs it (the store waits for record "wifi", the processor runs),
// then the host's system Init, the Nordic UART's Init and Enable, and a phone connected.
Device boot() {
    sim_flash_open_memory();
    netproc_reset();
    vorn_hal_random_init();  // the worker makes its identity key
    g_phone.clear();
    Device d;
    d.ble = ble_test_start();
    vorn_thread_start(vorn_thread_alloc_ex("Hook thread", 2048, nvm_hook, nullptr));
    CHILD_CHECK(netproc_start());
    static uint8_t wifi_state;
    vorn_record_create("wifi", &wifi_state);
    netproc_ble_phone_set_sink(phone_sink, nullptr);
    ble_test_set_link_state(IntercomStatusOk);
    CHILD_CHECK(wait_until([] { return g_link.callback != nullptr; }, kWaitMs));
    ble_test_deliver(ble_test_system(BleCommandInit));
    CHILD_CHECK(wait_sent(0, BleIntercomFrameSourceSystem, BleCommandInit, BleIntercomFrameTypeResponse) >=
                0);
    ble_test_deliver(ble_test_frame(BleIntercomFrameSourceService, BleServiceCommandInit,
                                    BleIntercomFrameTypeRequest, ble_test_pack({}),
                                    BleServiceIndexNordicUart));
    CHILD_CHECK(wait_sent(0, BleIntercomFrameSourceService, BleServiceCommandInit,
                          BleIntercomFrameTypeResponse) >= 0);
    ble_test_deliver(ble_test_system(BleCommandEnable));
    CHILD_CHECK(wait_sent(0, BleIntercomFrameSourceSystem, BleCommandEnable, BleIntercomFrameTypeResponse) >=
                0);
    d.nordic = d.ble->services[BleServiceIndexNordicUart];
    d.rx = d.nordic->chars[0];
    CHILD_CHECK(d.rx->handle != 0);
    connect_phone();
    return d;
}

// The phone writes Rx; the host's Update Request that carries it (its record), or a crash when none came.
TestRecord write_reaches_host(const Device& d, const Bytes& value) {
    const size_t from = g_link.sent.size();
    CHILD_CHECK(netproc_ble_phone_write(d.rx->handle, value.data(), (uint16_t)value.size(), true) ==
                NetprocBlePhoneOk);
    const int at =
        wait_sent(from, BleIntercomFrameSourceService, BleServiceCommandUpdate, BleIntercomFrameTypeRequest);
    CHILD_CHECK(at >= 0);
    std::vector<TestRecord> records;
    CHILD_CHECK(ble_test_parse_pack(ble_test_data(g_link.sent[(size_t)at]), &records));
    CHILD_CHECK(records.size() == 1 && records[0].index == 0 && records[0].value == value);
    return records[0];
}

void host_acknowledges(uint32_t seq) {
    ble_test_deliver(ble_test_frame(
        BleIntercomFrameSourceService, BleServiceCommandUpdate, BleIntercomFrameTypeRequest,
        ble_test_pack({{0, BleIntercomFrameTypeResponse, seq, Bytes()}}), BleServiceIndexNordicUart));
    vorn_delay_ms(50);
}

void run_case(const std::function<void()>& body) {
    const VornTestDeath run = vorn_test_run_death(body);
    EXPECT_EQ(run.status, 0) << run.log;
}

// A phone writes and goes away before the host answers; it comes back and writes again. The new write
// reaches the host, the host's answer to the old one (before or after the new write's Run) answers
// nothing, and the phone gets the answer to its own write.
TEST(BleWorkerWrites, AWriteOutstandingAtADisconnectionIsDroppedAndItsLateAnswerIgnored) {
    for (const bool late_after_new_run : {true, false}) {
        SCOPED_TRACE(late_after_new_run ? "late answer after the new write's Run" : "late answer first");
        run_case([late_after_new_run] {
            const Device d = boot();
            const TestRecord old_write = write_reaches_host(d, Bytes{'o', 'n', 'e'});
            disconnect_phone();
            CHILD_CHECK(ble_test_log_count("Rx confirm not sent!") == 1);
            CHILD_CHECK(d.rx->state == BleCharacteristicStateIdle);
            CHILD_CHECK(vorn_semaphore_get_count(d.rx->lock) == 1);
            connect_phone();
            if (!late_after_new_run) {
                host_acknowledges(old_write.seq);
                CHILD_CHECK(ble_test_log_count("No pending write for") == 1);
                CHILD_CHECK(d.rx->state == BleCharacteristicStateIdle);
            }
            const size_t answered = write_responses();
            const TestRecord new_write = write_reaches_host(d, Bytes{'t', 'w', 'o'});
            CHILD_CHECK(new_write.seq != old_write.seq);
            if (late_after_new_run) {
                host_acknowledges(old_write.seq);
                CHILD_CHECK(ble_test_log_count("No pending write for") == 1);
                CHILD_CHECK(write_responses() == answered);
                CHILD_CHECK(d.rx->state == BleCharacteristicStateWaitResponse);
            }
            host_acknowledges(new_write.seq);
            CHILD_CHECK(write_responses() == answered + 1);
            CHILD_CHECK(last_write_response()->handle == d.rx->handle);
            CHILD_CHECK(last_write_response()->reason == 0);
            CHILD_CHECK(d.rx->state == BleCharacteristicStateIdle);
            CHILD_CHECK(ble_test_log_count("char is locked") == 0);
            CHILD_CHECK(ble_test_log_count("DECODE_ERROR") == 0);
        });
    }
}

// A write outstanding at a disconnection whose service lock is held past the worker's wait: the failure
// is logged for each of the service's characteristics, and the write is abandoned by the next holder of
// the lock, so the host's late answer
// confirms nothing to the next phone and that phone's own write is taken.
TEST(BleWorkerWrites, AWriteWhoseServiceLockIsHeldAtADisconnectionIsAbandonedByTheNextHolder) {
    for (const bool late_answer_first : {true, false}) {
        SCOPED_TRACE(late_answer_first ? "late answer first" : "next phone's write first");
        run_case([late_answer_first] {
            const Device d = boot();
            const TestRecord old_write = write_reaches_host(d, Bytes{'o', 'n', 'e'});
            CHILD_CHECK(vorn_mutex_acquire(d.nordic->service_lock, 0) == VornStatusOk);
            CHILD_CHECK(netproc_ble_phone_disconnect(0x13) == NetprocBlePhoneOk);
            const uint32_t start = vorn_get_tick();
            CHILD_CHECK(wait_until([] { return ble_worker_get_state() == BleWorkerStateAdvertising; },
                                   (d.nordic->config->char_count + 1) * BLE_SERVICE_LOCK_MS));
            CHILD_CHECK(vorn_get_tick() - start >= vorn_ms_to_ticks(BLE_SERVICE_LOCK_MS));
            CHILD_CHECK(ble_test_log_count("[W][BleServiceBase] \033[0mNordic UART - service lock failed") ==
                        (int)d.nordic->config->char_count);
            CHILD_CHECK(d.rx->state == BleCharacteristicStateWaitResponse);
            vorn_mutex_release(d.nordic->service_lock);
            connect_phone();
            const size_t answered = write_responses();
            if (late_answer_first) {
                host_acknowledges(old_write.seq);
                CHILD_CHECK(ble_test_log_count("No pending write for") == 1);
                CHILD_CHECK(write_responses() == answered);
                CHILD_CHECK(d.rx->state == BleCharacteristicStateIdle);
            }
            const TestRecord new_write = write_reaches_host(d, Bytes{'t', 'w', 'o'});
            CHILD_CHECK(new_write.seq != old_write.seq);
            if (!late_answer_first) {
                host_acknowledges(old_write.seq);
                CHILD_CHECK(ble_test_log_count("No pending write for") == 1);
                CHILD_CHECK(write_responses() == answered);
            }
            host_acknowledges(new_write.seq);
            CHILD_CHECK(write_responses() == answered + 1);
            CHILD_CHECK(last_write_response()->reason == 0);
            CHILD_CHECK(d.rx->state == BleCharacteristicStateIdle);
            CHILD_CHECK(vorn_semaphore_get_count(d.rx->lock) == 1);
            CHILD_CHECK(ble_test_log_count("char is locked") == 0);
        });
    }
}

// A value the characteristic cannot take (its lock is held) is refused to the phone at once, nothing goes
// to the host, and the next write is taken.
TEST(BleWorkerWrites, AValueThatCannotBeStoredIsRefusedAtOnce) {
    run_case([] {
        const Device d = boot();
        CHILD_CHECK(vorn_semaphore_acquire(d.rx->lock, 0) == VornStatusOk);
        const size_t from = g_link.sent.size();
        const uint32_t start = vorn_get_tick();
        const Bytes value{'x'};
        CHILD_CHECK(netproc_ble_phone_write(d.rx->handle, value.data(), 1, true) == NetprocBlePhoneOk);
        CHILD_CHECK(wait_until([] { return write_responses() == 1; }, kWaitMs));
        CHILD_CHECK(vorn_get_tick() - start < vorn_ms_to_ticks(kWaitMs));
        CHILD_CHECK(last_write_response()->reason == kAttUnlikely);
        CHILD_CHECK(ble_test_log_count("Uart Rx - Unable to set, char is locked!") == 1);
        vorn_delay_ms(100);
        CHILD_CHECK(wait_sent(from, BleIntercomFrameSourceService, BleServiceCommandUpdate,
                              BleIntercomFrameTypeRequest, 1) < 0);
        vorn_semaphore_release(d.rx->lock);
        const TestRecord next = write_reaches_host(d, Bytes{'y'});
        host_acknowledges(next.seq);
        CHILD_CHECK(write_responses() == 2);
        CHILD_CHECK(last_write_response()->reason == 0);
    });
}

// A phone that does not wait for the answer: its second write waits 10 s for the first one's and is then
// dropped unanswered; once the host answers the first, the worker takes writes again.
TEST(BleWorkerWrites, AWriteWaitingForThePreviousOneIsDroppedAfterTheReceiveTimeOut) {
    run_case([] {
        const Device d = boot();
        netproc_ble_phone_set_overlapping_writes(true);
        const TestRecord first = write_reaches_host(d, Bytes{'1'});
        const size_t from = g_link.sent.size();
        const uint32_t start = vorn_get_tick();
        const Bytes second{'2'};
        CHILD_CHECK(netproc_ble_phone_write(d.rx->handle, second.data(), 1, true) == NetprocBlePhoneOk);
        CHILD_CHECK(
            wait_until([] { return ble_test_log_count("receive_sem timeout!") == 1; }, 2 * kReceiveSemMs));
        const uint32_t waited = vorn_get_tick() - start;
        CHILD_CHECK(waited >= vorn_ms_to_ticks(kReceiveSemMs));
        CHILD_CHECK(waited <= vorn_ms_to_ticks(kReceiveSemMs + 10));
        CHILD_CHECK(write_responses() == 0);
        CHILD_CHECK(wait_sent(from, BleIntercomFrameSourceService, BleServiceCommandUpdate,
                              BleIntercomFrameTypeRequest, 1) < 0);
        netproc_ble_phone_set_overlapping_writes(false);
        host_acknowledges(first.seq);
        CHILD_CHECK(write_responses() == 1);
        const TestRecord third = write_reaches_host(d, Bytes{'3'});
        host_acknowledges(third.seq);
        CHILD_CHECK(write_responses() == 2);
    });
}

}  // namespace

// The real worker starts fresh with each child.
void ble_test_reset_worker(void) {}

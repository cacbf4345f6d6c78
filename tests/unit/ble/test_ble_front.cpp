// The BLE service's front on a stand-in link and worker: the receive checks, the system commands, the
// status push, link loss, and the waits that must not turn into deadlocks. Times are simulated.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "ble_fixture.h"
#include "kernel.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

// Simulated time left to the service's own thread after a frame or callback. Handling is
// asynchronous: ble_test_deliver returns before the answer exists, so a check made without this
// wait could find g_link.sent unchanged.
constexpr uint32_t kSettleMs = 50;

// The terminating NUL is left out, so "Hall" becomes 4 bytes and only the frame's data_size marks
// the end of the name.
Bytes bytes_of(const char* text) {
    return Bytes(text, text + strlen(text));
}

// Link up, then the host's system Init.
Ble* start_linked() {
    // The state change to IntercomStatusOk is what opens the channel, and the wait lets that
    // finish before the caller delivers a frame. No worker exists at this point; the system Init
    // creates it.
    Ble* ble = ble_test_start();
    ble_test_set_link_state(IntercomStatusOk);
    vorn_delay_ms(kSettleMs);
    return ble;
}

// Leaves the Init answer in g_link.sent, so a test that counts frames afterwards clears the list
// first or allows for that one frame.
void init_worker() {
    ble_test_deliver(ble_test_system(BleCommandInit));
    vorn_delay_ms(kSettleMs);
}

// One Init per service with a pack of no records: every service registers and becomes ready.
void init_services() {
    // Each Init gets time to finish, because the mailbox takes one frame at a time and a frame
    // that finds it busy can be lost. The system Init must have run before, since a service cannot
    // register without the worker.
    for (uint16_t i = 0; i < BleServiceIndexCount; ++i) {
        ble_test_deliver(ble_test_frame(BleIntercomFrameSourceService, BleServiceCommandInit,
                                        BleIntercomFrameTypeRequest, ble_test_pack({}), i));
        vorn_delay_ms(kSettleMs);
    }
}

// Asks over the link instead of reading the object, so it also proves that frames are still
// received and answered. Its answer stays in g_link.sent; callers that count frames clear the list
// after using it.
BleState get_status() {
    const size_t before = g_link.sent.size();
    ble_test_deliver(ble_test_system(BleCommandGetStatus));
    vorn_delay_ms(kSettleMs);
    BleState state;
    // If the exchange fails, the caller compares against this filler instead of uninitialised
    // memory, so its own check fails in a repeatable way.
    memset(&state, 0xEE, sizeof state);
    if (g_link.sent.size() != before + 1) {
        // ADD_FAILURE records the failure and lets the function go on to return a value. The
        // ASSERT macros cannot be used here, since they need a function that returns void.
        ADD_FAILURE() << "no GetStatus answer";
        return state;
    }
    const Bytes data = ble_test_data(g_link.sent.back());
    EXPECT_EQ(data.size(), sizeof state);
    if (data.size() == sizeof state) memcpy(&state, data.data(), sizeof state);
    return state;
}

// Looks at the whole array and not just the first character, so bytes of an old address left
// behind a leading NUL are noticed too.
bool address_is_zero(const BleState& state) {
    for (char c : state.remote_device_address)
        if (c != 0) return false;
    return true;
}

// One refused frame with the single warning it must leave. The warning quotes the offending size,
// source, type or command, so a frame dropped by the wrong check does not pass.
struct DropCase {
    const char* name;
    bool before_init; /**< sent before the system Init */
    Bytes frame;
    const char* warning;
};

// data_size is the last header field, at offsets 10 to 13 of the 14-byte header. The frame comes
// in by value, so the caller's copy stays valid and can be altered again for the next case.
Bytes with_data_size(Bytes frame, uint32_t data_size) {
    memcpy(frame.data() + 10, &data_size, 4);
    return frame;
}

// Used on offset 8, the source, and offset 9, the frame type.
Bytes with_byte(Bytes frame, size_t offset, uint8_t value) {
    frame[offset] = value;
    return frame;
}

// The cases go through the checks in turn: total size, data_size against the bytes received,
// source and type, service index, then the command together with its direction and the need for a
// system Init. 1005 bytes is 14 of header plus 991 of data, one more than allowed. The data_size
// 0xFFFFFFF2 plus 14 is 0 in 32 bits, so a check that adds the two would accept an 18-byte frame.
TEST(BleReception, RefusedFramesLeaveOneWarningAndNoAnswer) {
    const Bytes get = ble_test_system(BleCommandGetStatus);
    const DropCase cases[] = {
        {"13 bytes", false, Bytes(get.begin(), get.begin() + 13), "Frame dropped: size 13"},
        {"1005 bytes", false, ble_test_system(BleCommandGetStatus, Bytes(991, 0)),
         "Frame dropped: size 1005"},
        {"short of data_size", false, with_data_size(get, 1), "Frame dropped: size 14"},
        {"data_size that wraps", false,
         with_data_size(ble_test_system(BleCommandGetStatus, Bytes(4, 0)), 0xFFFFFFF2u),
         "Frame dropped: size 18"},
        {"source 0", false, with_byte(get, 8, 0), "Frame dropped: source 0, type 1"},
        {"source 3", false, with_byte(get, 8, 3), "Frame dropped: source 3, type 1"},
        {"type 0", false, with_byte(get, 9, 0), "Frame dropped: source 1, type 0"},
        {"type 3", false, with_byte(get, 9, 3), "Frame dropped: source 1, type 3"},
        {"service 5", false,
         ble_test_frame(BleIntercomFrameSourceService, BleServiceCommandInit, BleIntercomFrameTypeRequest,
                        ble_test_pack({}), 5),
         "Frame dropped: service 5"},
        {"command 0", false, ble_test_system(BleCommandUnknown), "Command dropped: 0/1"},
        {"command 9", false, ble_test_system(9), "Command dropped: 9/1"},
        {"SetStatus request", false, ble_test_system(BleCommandSetStatus), "Command dropped: 6/1"},
        {"Unknown response", false, ble_test_system(BleCommandUnknown, Bytes(), BleIntercomFrameTypeResponse),
         "Command dropped: 0/2"},
        {"Deinit response", false, ble_test_system(BleCommandDeinit, Bytes(), BleIntercomFrameTypeResponse),
         "Command dropped: 2/2"},
        {"SetStatus response", false,
         ble_test_system(BleCommandSetStatus, Bytes(19, 0), BleIntercomFrameTypeResponse),
         "Command dropped: 6/2"},
        {"Enable before Init", true, ble_test_system(BleCommandEnable), "Command dropped: 3/1"},
        {"ForgetPairing before Init", true, ble_test_system(BleCommandForgetPairing), "Command dropped: 7/1"},
        {"SetDeviceName before Init", true, ble_test_system(BleCommandSetDeviceName, bytes_of("x")),
         "Command dropped: 8/1"},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own run with a freshly started service, so exactly one warning can be
        // demanded and no case depends on the one before it.
        vorn_test_run([&] {
            Ble* ble = start_linked();
            if (!c.before_init) init_worker();
            // Status and frame count are taken after the optional Init, because the Init answer is
            // already in the list for most cases and missing for the three sent before it.
            const BleServiceStatus status = ble->status;
            const size_t sent = g_link.sent.size();
            ble_test_deliver(c.frame);
            vorn_delay_ms(kSettleMs);
            EXPECT_EQ(ble_test_log_count(c.warning), 1) << vorn_test_log();
            EXPECT_EQ(g_link.sent.size(), sent);
            EXPECT_EQ(ble->status, status);
            // Both counters in one check: a refused frame must neither start nor stop the worker,
            // and the next check adds that no device name reached it.
            EXPECT_EQ(g_worker.start_count + g_worker.stop_count, 0);
            EXPECT_TRUE(g_worker.names.empty());
            // The mailbox is free again: the next frame is served.
            EXPECT_EQ(get_status().status, status);
        });
    }
}

// Service index 1 is valid, so the drop can only come from the services not being published. The
// second half takes the upper size limit from the accepting side, where the refusal cases have
// 1005 bytes.
TEST(BleReception, ServiceFrameBeforeTheServicesExistAndTheLargestFrame) {
    vorn_test_run([&] {
        ble_test_start();
        // The link is not up yet: there are no service objects and no channel. The receive path only
        // exists once the channel opens, so call it the way the link would.
        ble_test_set_link_state(IntercomStatusOk);
        vorn_delay_ms(kSettleMs);
        Ble* ble = (Ble*)g_link.context;
        // The link has to be up for a frame to be delivered at all, yet by then the services
        // exist. Taking the flag down recreates the earlier moment, and it is put back below
        // before the frames that must be answered.
        __atomic_store_n(&ble->services_published, false, __ATOMIC_RELEASE);
        ble_test_deliver(ble_test_frame(BleIntercomFrameSourceService, BleServiceCommandInit,
                                        BleIntercomFrameTypeRequest, ble_test_pack({}), 1));
        vorn_delay_ms(kSettleMs);
        EXPECT_EQ(ble_test_log_count("Frame dropped: service 1"), 1);
        __atomic_store_n(&ble->services_published, true, __ATOMIC_RELEASE);

        // 1004 bytes in all is accepted; trailing bytes beyond data_size are ignored.
        Bytes largest = ble_test_system(BleCommandGetStatus, Bytes(BLE_FRAME_MAX_DATA_SIZE, 0x55));
        // 14 bytes of header plus BLE_FRAME_MAX_DATA_SIZE, which is therefore 990.
        ASSERT_EQ(largest.size(), 1004u);
        ble_test_deliver(largest);
        Bytes trailing = ble_test_system(BleCommandGetStatus);
        // The frame grows from 14 to 40 bytes while its data_size stays 0, so the 26 bytes of 0xAA
        // belong to no field.
        trailing.resize(40, 0xAA);
        vorn_delay_ms(kSettleMs);
        ble_test_deliver(trailing);
        vorn_delay_ms(kSettleMs);
        // Two answers for three frames: the service frame dropped at the start got none.
        ASSERT_EQ(g_link.sent.size(), 2u);
        EXPECT_EQ(uint32_t(ble_test_header(g_link.sent[1]).data_size), sizeof(BleState));
    });
}

// Walks one service through its whole life in the order a host uses. Each step relies on the state
// left by the one before, so the steps cannot be reordered; the frame list is cleared between them
// to let each count start from zero.
TEST(BleCommands, HostSequenceFromResetToConnected) {
    vorn_test_run([&] {
        Ble* ble = start_linked();
        EXPECT_EQ(g_link.open_count, 1);
        BleState state = get_status();
        EXPECT_EQ(state.status, BleServiceStatusReset);
        EXPECT_TRUE(address_is_zero(state));
        // Neither the link coming up nor a status query creates the worker.
        EXPECT_EQ(g_worker.init_count, 0);

        // Init: answered with the request's own header fields and data, as a System Response.
        g_link.sent.clear();
        ble_test_deliver(ble_test_system(BleCommandInit, Bytes{1, 2, 3}));
        vorn_delay_ms(kSettleMs);
        ASSERT_EQ(g_link.sent.size(), 1u);
        BleIntercomFrameHeader header = ble_test_header(g_link.sent[0]);
        EXPECT_EQ(header.result, 1);
        EXPECT_EQ(header.command, BleCommandInit);
        // The index and the number have a different value in each byte, so swapped fields or a
        // wrong byte order in the echoed header would show.
        EXPECT_EQ(header.service_index, 0x0102);
        EXPECT_EQ(header.num, 0x03040506u);
        EXPECT_EQ(header.source, BleIntercomFrameSourceSystem);
        EXPECT_EQ(header.frame_type, BleIntercomFrameTypeResponse);
        EXPECT_EQ(ble_test_data(g_link.sent[0]), (Bytes{1, 2, 3}));
        // The worker alone does not make the service Ready; that takes the Init of the services as
        // well, sent further down.
        EXPECT_EQ(get_status().status, BleServiceStatusReset);

        // A second Init creates nothing and is answered alike.
        g_link.sent.clear();
        ble_test_deliver(ble_test_system(BleCommandInit, Bytes{1, 2, 3}));
        vorn_delay_ms(kSettleMs);
        EXPECT_EQ(g_worker.init_count, 1);
        ASSERT_EQ(g_link.sent.size(), 1u);
        EXPECT_EQ(ble_test_data(g_link.sent[0]), (Bytes{1, 2, 3}));

        init_services();
        EXPECT_EQ(get_status().status, BleServiceStatusReady);

        // Enable: one data byte, the new status.
        g_link.sent.clear();
        ble_test_deliver(ble_test_system(BleCommandEnable));
        vorn_delay_ms(kSettleMs);
        ASSERT_EQ(g_link.sent.size(), 1u);
        // Comparing the whole frame also fixes the packed layout and the byte order: the index
        // 0x0102 travels as 02 01 and the number 0x03040506 as 06 05 04 03.
        const Bytes enable_answer = {0x01, 0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03,
                                     0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x03};
        EXPECT_EQ(g_link.sent[0], enable_answer);

        // A phone connects and leaves: two pushes, Requests the host does not answer.
        g_link.sent.clear();
        // The callback is called straight from the test, in place of the worker's thread. The push
        // is sent later by the service, hence the wait after each call.
        g_worker.callback(g_worker.callback_context, true, "11:22:33:44:55:66");
        vorn_delay_ms(kSettleMs);
        g_worker.callback(g_worker.callback_context, false, "");
        vorn_delay_ms(kSettleMs);
        ASSERT_EQ(g_link.sent.size(), 2u);
        for (const Bytes& push : g_link.sent) {
            // 14 bytes of header and 19 of state: one status byte followed by 18 for the address,
            // which is 17 characters and a NUL.
            ASSERT_EQ(push.size(), 33u);
            header = ble_test_header(push);
            EXPECT_EQ(header.result, 1);
            EXPECT_EQ(header.command, BleCommandSetStatus);
            EXPECT_EQ(header.source, BleIntercomFrameSourceSystem);
            EXPECT_EQ(header.frame_type, BleIntercomFrameTypeRequest);
            EXPECT_EQ(uint32_t(header.data_size), 19u);
        }
        EXPECT_EQ(g_link.sent[0][14], BleServiceStatusConnected);
        EXPECT_STREQ((const char*)&g_link.sent[0][15], "11:22:33:44:55:66");
        EXPECT_EQ(g_link.sent[1][14], BleServiceStatusAdvertising);
        // The address must be wiped to its last byte. Clearing only its first character would
        // leave the rest of the former phone's address in the frame.
        EXPECT_EQ(Bytes(g_link.sent[1].begin() + 15, g_link.sent[1].end()), Bytes(18, 0));

        // Disable: no data, then Ready.
        g_link.sent.clear();
        ble_test_deliver(ble_test_system(BleCommandDisable));
        vorn_delay_ms(kSettleMs);
        ASSERT_EQ(g_link.sent.size(), 1u);
        EXPECT_EQ(uint32_t(ble_test_header(g_link.sent[0]).data_size), 0u);
        EXPECT_EQ(g_worker.stop_count, 1);
        // Read once over the link and once from the object, so the answer and the stored status
        // cannot drift apart unnoticed.
        EXPECT_EQ(get_status().status, BleServiceStatusReady);
        EXPECT_EQ(ble->status, BleServiceStatusReady);
    });
}

// Enable must report the state the worker ended up in and not simply assume that advertising
// began. The pairing flag decides between Advertising and Connectable for an idle worker, and the
// other worker states take precedence over it.
TEST(BleCommands, EnableReportsWhatTheWorkerDoes) {
    struct Case {
        bool pairing;
        BleWorkerState worker_before;
        BleServiceStatus expected;
    };
    const Case cases[] = {
        {false, BleWorkerStateIdle, BleServiceStatusAdvertising},
        {true, BleWorkerStateIdle, BleServiceStatusConnectable},
        // A phone is connected: advertising did not start, and the answer says so.
        {true, BleWorkerStateConnected, BleServiceStatusConnected},
        // A worker in error keeps the status it had (Reset: no service Init yet).
        {false, BleWorkerStateError, BleServiceStatusReset},
    };
    for (const Case& c : cases) {
        vorn_test_run([&] {
            start_linked();
            init_worker();
            g_worker.pairing = c.pairing;
            g_worker.state = c.worker_before;
            g_link.sent.clear();
            ble_test_deliver(ble_test_system(BleCommandEnable));
            vorn_delay_ms(kSettleMs);
            ASSERT_EQ(g_link.sent.size(), 1u);
            // The braces make a vector of one byte holding the status; parentheses would make one
            // of that many zeros.
            EXPECT_EQ(ble_test_data(g_link.sent[0]), Bytes{c.expected}) << (int)c.worker_before;
        });
    }
}

// When the last service becomes ready the status normally goes to Ready. Here Enable has come
// first, so that change must be skipped, or the host would be told Ready while the device is
// advertising or connected.
TEST(BleCommands, InitWaitNeverOverwritesALiveStatus) {
    vorn_test_run([&] {
        Ble* ble = start_linked();
        init_worker();
        ble_test_deliver(ble_test_system(BleCommandEnable));
        vorn_delay_ms(kSettleMs);
        ASSERT_EQ(ble->status, BleServiceStatusAdvertising);
        init_services();
        EXPECT_EQ(get_status().status, BleServiceStatusAdvertising);
        // A later Init does not bring the wait back either.
        init_worker();
        g_worker.callback(g_worker.callback_context, true, "11:22:33:44:55:66");
        vorn_delay_ms(kSettleMs);
        // Service 0 is already registered, so this repeated Init gives the service another chance
        // to fall back to Ready while a phone is connected.
        ble_test_deliver(ble_test_frame(BleIntercomFrameSourceService, BleServiceCommandInit,
                                        BleIntercomFrameTypeRequest, ble_test_pack({}), 0));
        vorn_delay_ms(kSettleMs);
        EXPECT_EQ(get_status().status, BleServiceStatusConnected);
    });
}

// Covers two things: which bytes of the frame count as the name, and how the outcome of the
// worker's calls ends up in the result byte of the answer.
TEST(BleCommands, DeviceNameAndForgetPairingAnswerTheirOutcome) {
    vorn_test_run([&] {
        start_linked();
        init_worker();
        // A longer frame first leaves its bytes in the mailbox; the name is exactly data_size bytes.
        ble_test_deliver(ble_test_system(BleCommandSetDeviceName, bytes_of("Kitchen-Pane-Long")));
        vorn_delay_ms(kSettleMs);
        g_link.sent.clear();
        // With the longer name still in the mailbox, reading up to a NUL instead of data_size
        // would give "Hallhen-Pane-Long".
        ble_test_deliver(ble_test_system(BleCommandSetDeviceName, bytes_of("Hall")));
        vorn_delay_ms(kSettleMs);
        Bytes with_nul = bytes_of("Den");
        // Data of five bytes, D, e, n, NUL and X. The name handed to the worker ends at the NUL,
        // while the answer returns all five bytes.
        with_nul.push_back(0);
        with_nul.push_back('X');
        ble_test_deliver(ble_test_system(BleCommandSetDeviceName, with_nul));
        vorn_delay_ms(kSettleMs);
        // The long name counts as the first of the three, although its answer was cleared from the
        // frame list.
        ASSERT_EQ(g_worker.names.size(), 3u);
        EXPECT_EQ(g_worker.names[1], "Hall");
        EXPECT_EQ(g_worker.names[2], "Den");
        ASSERT_EQ(g_link.sent.size(), 2u);
        EXPECT_EQ(ble_test_header(g_link.sent[0]).result, 1);
        EXPECT_EQ(ble_test_data(g_link.sent[1]), with_nul);

        struct Case {
            const char* what;
            bool set_name_ok;
            bool pairing;
            bool forget_ok;
            uint8_t name_result;
            uint8_t forget_result;
        };
        // In the second row the worker would refuse to forget, yet the result is 1: without a bond
        // the wanted state is already reached. Only a bond that stays, as in the third row, gives
        // 0.
        const Case cases[] = {
            {"all succeed", true, true, true, 1, 1},
            {"radio refuses the name; no bond to forget", false, false, false, 0, 1},
            {"bond stays", true, true, false, 1, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            g_worker.set_name_result = c.set_name_ok;
            g_worker.pairing = c.pairing;
            g_worker.forget_result = c.forget_ok;
            g_link.sent.clear();
            ble_test_deliver(ble_test_system(BleCommandSetDeviceName, bytes_of("N")));
            vorn_delay_ms(kSettleMs);
            ble_test_deliver(ble_test_system(BleCommandForgetPairing, Bytes{9}));
            vorn_delay_ms(kSettleMs);
            ASSERT_EQ(g_link.sent.size(), 2u);
            EXPECT_EQ(ble_test_header(g_link.sent[0]).result, c.name_result);
            EXPECT_EQ(ble_test_header(g_link.sent[1]).result, c.forget_result);
            // The request's data comes back even when the result is 0.
            EXPECT_EQ(ble_test_data(g_link.sent[1]), Bytes{9});
        }
    });
}

// The failure has to be set up before init_worker, because the worker is created while the system
// Init is handled. The host still gets an answer, with result 0, and does not have to run into a
// timeout.
TEST(BleCommands, InitWhoseWorkerFailsSaysSo) {
    vorn_test_run([&] {
        start_linked();
        g_worker.init_result = false;
        init_worker();
        ASSERT_EQ(g_link.sent.size(), 1u);
        EXPECT_EQ(ble_test_header(g_link.sent[0]).result, 0);
    });
}

// A host Deinit is treated like a lost link: both paths must leave the same status, the same error
// text and no frame on the link.
TEST(BleLinkLoss, LinkErrorAndHostDeinitStopEverything) {
    for (const bool host_deinit : {false, true}) {
        SCOPED_TRACE(host_deinit ? "host Deinit" : "link error");
        vorn_test_run([&] {
            Ble* ble = start_linked();
            init_worker();
            init_services();
            ble_test_deliver(ble_test_system(BleCommandEnable));
            vorn_delay_ms(kSettleMs);
            g_link.sent.clear();
            if (host_deinit)
                ble_test_deliver(ble_test_system(BleCommandDeinit));
            else
                ble_test_set_link_state(IntercomStatusErrorFraming);
            vorn_delay_ms(kSettleMs);
            EXPECT_EQ(g_worker.stop_count, 1);
            EXPECT_EQ(ble->status, BleServiceStatusError);
            EXPECT_STREQ(vorn_string_get_cstr(ble->error), "Intercom error");
            // Readiness is taken from all services, but their registration stays, which is why the
            // later service Init is refused as already registered.
            for (BleServiceObject* service : ble->services) EXPECT_FALSE(ble_service_is_ready(service));
            EXPECT_TRUE(g_link.sent.empty());
            // Disable in Error answers nothing; a service Init is refused (registered already).
            ble_test_deliver(ble_test_system(BleCommandDisable));
            vorn_delay_ms(kSettleMs);
            EXPECT_TRUE(g_link.sent.empty());
            ble_test_deliver(ble_test_frame(BleIntercomFrameSourceService, BleServiceCommandInit,
                                            BleIntercomFrameTypeRequest, ble_test_pack({}), 1));
            vorn_delay_ms(kSettleMs);
            EXPECT_EQ(ble_test_log_count("Battery Service - already registered"), 1);
            EXPECT_TRUE(g_link.sent.empty());
        });
    }
}

// Without a system Init there is no worker to stop, so both commands must still change the status
// without touching it.
TEST(BleLinkLoss, WithoutAWorkerDeinitAndDisableSkipIt) {
    vorn_test_run([&] {
        Ble* ble = start_linked();
        ble_test_deliver(ble_test_system(BleCommandDisable));
        vorn_delay_ms(kSettleMs);
        EXPECT_EQ(ble->status, BleServiceStatusReady);
        ble_test_deliver(ble_test_system(BleCommandDeinit));
        vorn_delay_ms(kSettleMs);
        EXPECT_EQ(g_worker.stop_count, 0);
        EXPECT_EQ(ble->status, BleServiceStatusError);
        // The one frame is the answer to Disable; Deinit is not answered.
        EXPECT_EQ(g_link.sent.size(), 1u);
    });
}

// The system Init waits for the object store inside the worker's creation: a frame meanwhile waits
// 100 ms for the mailbox and is lost.
TEST(BleContention, FrameWhileAnInitRunsIsLostAfterTheMailboxWait) {
    vorn_test_run([&] {
        Ble* ble = start_linked();
        // Holding the mailbox as a running Init does.
        ASSERT_EQ(vorn_semaphore_acquire(ble->mailbox_lock, 0), VornStatusOk);
        // The mailbox wait happens inside ble_test_deliver, on the caller's own thread, so the
        // ticks before and after the call measure it. The upper bound of 10 ms more shows that it
        // waits once and does not retry.
        const uint32_t start = vorn_get_tick();
        ble_test_deliver(ble_test_system(BleCommandGetStatus));
        const uint32_t waited = vorn_get_tick() - start;
        EXPECT_EQ(ble_test_log_count("Packet lost!"), 1);
        EXPECT_GE(waited, vorn_ms_to_ticks(BLE_MAILBOX_LOCK_MS));
        EXPECT_LT(waited, vorn_ms_to_ticks(BLE_MAILBOX_LOCK_MS + 10));
        vorn_semaphore_release(ble->mailbox_lock);
        // With the mailbox free again, a frame that had been kept somewhere would be answered now.
        // None is, so the loss is final.
        vorn_delay_ms(kSettleMs);
        EXPECT_TRUE(g_link.sent.empty());
    });
}

// The frame reaches the mailbox, but the service thread cannot take the lock the test holds. Two
// or more warnings within 250 ms show that it tries again, and exactly one answer after the
// release shows that the event was neither lost nor handled twice.
TEST(BleContention, BusyLockIsRetriedUntilTheEventIsHandled) {
    vorn_test_run([&] {
        Ble* ble = start_linked();
        ASSERT_EQ(vorn_mutex_acquire(ble->ble_lock, 0), VornStatusOk);
        ble_test_deliver(ble_test_system(BleCommandGetStatus));
        vorn_delay_ms(250);
        EXPECT_GE(ble_test_log_count("Unable to lock BLE"), 2);
        EXPECT_TRUE(g_link.sent.empty());
        vorn_mutex_release(ble->ble_lock);
        vorn_delay_ms(250);
        EXPECT_EQ(g_link.sent.size(), 1u);
    });
}

// A worker thread that reports a connection change, as "BleWorker" does when a phone pairs.
struct PushJob {
    bool connected;
    // Written by the pushing thread and polled by the test, so it must be read anew on each pass
    // of the loop.
    volatile bool done;
};

// Sets done only after the callback has returned, so a callback that blocks is seen as a job that
// does not finish.
int32_t push_thread(void* context) {
    PushJob* job = (PushJob*)context;
    g_worker.callback(g_worker.callback_context, job->connected, "AA:BB:CC:DD:EE:FF");
    job->done = true;
    return 0;
}

// Stopping waits for the worker thread to end. If that thread were inside the callback, waiting
// for a lock the stopping side holds, neither could go on. The callback must therefore return
// promptly for each of the three commands.
TEST(BleContention, StopAndStatusQueriesNeverWaitOnAPush) {
    for (const uint8_t command : {BleCommandDisable, BleCommandDeinit, BleCommandGetStatus}) {
        SCOPED_TRACE(command);
        vorn_test_run([&] {
            Ble* ble = start_linked();
            init_worker();
            // Stopping takes a while (the worker thread ends); the push comes from that thread meanwhile.
            g_worker.stop_delay_ms = 300;
            g_link.sent.clear();
            PushJob job = {true, false};
            ble_test_deliver(ble_test_system(command));
            vorn_thread_start(vorn_thread_alloc_ex("BleWorker", 2048, push_thread, &job));
            const uint32_t start = vorn_get_tick();
            while (!job.done && vorn_get_tick() - start < vorn_ms_to_ticks(2000)) vorn_delay_ms(1);
            EXPECT_TRUE(job.done);
            // 50 ms is far below the 300 ms the stop takes, so a push that waited for the stop to
            // end would fail here.
            EXPECT_LT(vorn_get_tick() - start, vorn_ms_to_ticks(50));
            // Long enough for the 300 ms stop to end and for the remaining frames to be sent
            // before they are counted.
            vorn_delay_ms(500);
            // The push follows; the command's own answer (none for Deinit) as well.
            size_t pushes = 0;
            for (const Bytes& frame : g_link.sent)
                if (ble_test_header(frame).command == BleCommandSetStatus) ++pushes;
            EXPECT_EQ(pushes, 1u);
            // Deinit leaves the push alone; for the other two commands the push and the answer
            // make two.
            EXPECT_EQ(g_link.sent.size(), command == BleCommandDeinit ? 1u : 2u);
            (void)ble;
        });
    }
}

TEST(BleContention, PushWhileAFrameHoldsTheMailbox) {
    vorn_test_run([&] {
        Ble* ble = start_linked();
        init_worker();
        // A received frame is in the mailbox and waits for "BleSrv" (which is busy: the BLE lock is
        // taken); the push must not need the mailbox.
        ASSERT_EQ(vorn_mutex_acquire(ble->ble_lock, 0), VornStatusOk);
        ble_test_deliver(ble_test_system(BleCommandGetStatus));
        PushJob job = {true, false};
        vorn_thread_start(vorn_thread_alloc_ex("BleWorker", 2048, push_thread, &job));
        vorn_delay_ms(20);
        // Checked while the lock is still held, so the callback has returned without the BLE lock
        // as well as without the mailbox.
        EXPECT_TRUE(job.done);
        vorn_mutex_release(ble->ble_lock);
        vorn_delay_ms(300);
        // The Init answer, then the push and the GetStatus answer in either order.
        ASSERT_EQ(g_link.sent.size(), 3u);
        int pushes = 0;
        int answers = 0;
        // Starts at 1 to skip the Init answer, which was not cleared here. Command and frame type
        // are checked together to tell a push from an answer.
        for (size_t i = 1; i < 3; ++i) {
            const BleIntercomFrameHeader header = ble_test_header(g_link.sent[i]);
            if (header.command == BleCommandSetStatus && header.frame_type == BleIntercomFrameTypeRequest)
                ++pushes;
            if (header.command == BleCommandGetStatus && header.frame_type == BleIntercomFrameTypeResponse)
                ++answers;
        }
        EXPECT_EQ(pushes, 1);
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(ble->status, BleServiceStatusConnected);
    });
}

}  // namespace

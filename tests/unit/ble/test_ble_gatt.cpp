// The GATT model and the service frames: the characteristic state machine, record and pack bounds, and
// the Init/Update/Run exchanges of a service with the host, on the stand-in link and worker.
#include <gtest/gtest.h>

#include <string.h>

#include "ble_fixture.h"
#include "kernel.h"
#include "service/ble_service_config.h"
#include "vorn_test.h"

namespace {

// Simulated time for the service thread to take a delivered frame and send its answer.
constexpr uint32_t kSettleMs = 50;

// A pack starts with a 4-byte record count. Cutting it off leaves the bare record, a 9-byte header
// and the value, which is what the characteristic decoder takes.
Bytes record_bytes(uint16_t index, uint8_t frame_type, uint32_t seq, const Bytes& value) {
    Bytes pack = ble_test_pack({{index, frame_type, seq, value}});
    return Bytes(pack.begin() + 4, pack.end());
}

// The record index is 0 whichever characteristic is passed, because the decoder is given its
// characteristic directly; the index matters only when a whole pack is parsed.
bool decode(BleCharacteristicObject* c, uint8_t frame_type, uint32_t seq, const Bytes& value) {
    const Bytes record = record_bytes(0, frame_type, seq, value);
    return ble_characteristic_decode(c, (const BleCharacteristicData*)record.data());
}

// A characteristic of the Battery table, moved to a state the way the exchanges move it.
BleCharacteristicObject* characteristic_in(BleServiceObject* service, const BleCharacteristicDescriptor* d,
                                           BleCharacteristicState state) {
    // The state is reached through the same calls the service uses and is not written into the
    // field, so the lock and the sequence number also have the values that belong to it.
    BleCharacteristicObject* c = ble_characteristic_alloc(d, service);
    uint8_t record[BLE_CHARACTERISTIC_RECORD_HEADER_SIZE + 8];
    const uint8_t value[1] = {7};
    switch (state) {
        // Encoding a new characteristic yields a Response, which moves it from Init to Idle and
        // its number from 0 to 1.
        case BleCharacteristicStateIdle:
            ble_characteristic_encode(c, (BleCharacteristicData*)record);
            break;
        case BleCharacteristicStateModifiedLocal:
            ble_characteristic_set_data(c, value, 1);
            break;
        case BleCharacteristicStateModifiedRemote:
            ble_characteristic_set_data_from_remote(c, value, 1);
            break;
        // A phone's value that has been encoded as a Request. The number does not move on yet; it
        // advances when the host answers. The lock stays taken until then.
        case BleCharacteristicStateWaitResponse:
            ble_characteristic_set_data(c, value, 1);
            ble_characteristic_encode(c, (BleCharacteristicData*)record);
            break;
        // Init is the state after allocation and needs no step.
        default:
            break;
    }
    // Checks the starting point itself, so a wrong state here is not mistaken for a fault in what
    // the test does next.
    EXPECT_EQ(c->state, state);
    return c;
}

// A host Request is taken only in Init or Idle, when no other value is under way. A host Response
// is taken only in WaitResponse, because in the other states there is nothing it could answer. A
// refused record must leave state and number as they were.
TEST(BleCharacteristic, HostRecordsAgainstEveryState) {
    struct Case {
        BleCharacteristicState state;
        uint8_t frame_type;
        bool accepted;
        BleCharacteristicState next;
        uint32_t seq_after;
    };
    // Idle and WaitResponse start at sequence 1 (one Response encoded); the others at 0.
    const Case cases[] = {
        {BleCharacteristicStateInit, BleIntercomFrameTypeRequest, true, BleCharacteristicStateModifiedRemote,
         0},
        {BleCharacteristicStateIdle, BleIntercomFrameTypeRequest, true, BleCharacteristicStateModifiedRemote,
         1},
        {BleCharacteristicStateModifiedLocal, BleIntercomFrameTypeRequest, false,
         BleCharacteristicStateModifiedLocal, 0},
        {BleCharacteristicStateModifiedRemote, BleIntercomFrameTypeRequest, false,
         BleCharacteristicStateModifiedRemote, 0},
        {BleCharacteristicStateWaitResponse, BleIntercomFrameTypeRequest, false,
         BleCharacteristicStateWaitResponse, 0},
        {BleCharacteristicStateInit, BleIntercomFrameTypeResponse, false, BleCharacteristicStateInit, 0},
        {BleCharacteristicStateIdle, BleIntercomFrameTypeResponse, false, BleCharacteristicStateIdle, 1},
        {BleCharacteristicStateModifiedLocal, BleIntercomFrameTypeResponse, false,
         BleCharacteristicStateModifiedLocal, 0},
        {BleCharacteristicStateModifiedRemote, BleIntercomFrameTypeResponse, false,
         BleCharacteristicStateModifiedRemote, 0},
        {BleCharacteristicStateWaitResponse, BleIntercomFrameTypeResponse, true, BleCharacteristicStateIdle,
         1},
        {BleCharacteristicStateIdle, 3, false, BleCharacteristicStateIdle, 1},
    };
    vorn_test_run([&] {
        BleServiceObject service;
        // The characteristics need an owner to point to, and a zeroed service is enough for these
        // calls.
        memset(&service, 0, sizeof service);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "state " << (int)c.state << " type " << (int)c.frame_type);
            BleCharacteristicObject* ch =
                characteristic_in(&service, &ble_service_config_battery.char_descriptors[1], c.state);
            int tx_done = 0;
            // The callback counts into a local of this pass. It stands for the confirmation owed
            // to the phone once the host has acknowledged its write.
            ble_characteristic_register_tx_done_callback(
                ch, [](void* n) { ++*(int*)n; }, &tx_done);
            // The record carries the characteristic's own current number, so the outcome depends
            // on state and frame type and not on a sequence mismatch.
            const uint32_t seq_before = ch->sequence_num;
            EXPECT_EQ(decode(ch, c.frame_type, seq_before, Bytes{1, 2}), c.accepted);
            EXPECT_EQ(ch->state, c.next);
            // Only an accepted Response closes an exchange, so only that advances the number.
            // After a Request it advances later, when the Response is encoded.
            EXPECT_EQ(ch->sequence_num, c.accepted && c.frame_type == BleIntercomFrameTypeResponse
                                            ? seq_before + 1
                                            : seq_before);
            EXPECT_EQ(tx_done, c.accepted && c.frame_type == BleIntercomFrameTypeResponse ? 1 : 0);
            if (c.accepted && c.frame_type == BleIntercomFrameTypeRequest) {
                EXPECT_EQ(ch->data_size, 2);
                EXPECT_EQ(ch->data[1], 2);
            }
            (void)c.seq_after;
        }
        // One error for each of the eight refused rows of the eleven.
        EXPECT_EQ(ble_test_log_count("Battery Status - DECODE_ERROR!"), 8);
    });
}

TEST(BleCharacteristic, ValueSizesSequenceAndEncoding) {
    vorn_test_run([&] {
        BleServiceObject service;
        memset(&service, 0, sizeof service);
        // Device Information: no value until the host's first; that one sets the capacity.
        BleCharacteristicObject* serial =
            ble_characteristic_alloc(&ble_service_config_device_info.char_descriptors[0], &service);
        EXPECT_EQ(serial->data, nullptr);
        uint8_t out[BLE_CHARACTERISTIC_RECORD_HEADER_SIZE + 256];
        struct Step {
            size_t size;
            bool accepted;
        };
        // With no capacity set, sizes 0 and 256 are refused. The 10 bytes are stored and become
        // the capacity, so 11 no longer fit, while 4 do and leave the capacity at 10.
        const Step steps[] = {{0, false}, {256, false}, {10, true}, {11, false}, {4, true}};
        for (const Step& step : steps) {
            SCOPED_TRACE(step.size);
            // Read again in each step, because every encoded Response moves it on.
            const uint32_t seq = serial->sequence_num;
            EXPECT_EQ(decode(serial, BleIntercomFrameTypeRequest, seq, Bytes(step.size, 0x31)),
                      step.accepted);
            if (step.accepted) {
                EXPECT_EQ(serial->data_size, step.size);
                EXPECT_EQ(serial->max_data_size, 10);
                // Encoding returns the characteristic to Idle. Left in ModifiedRemote, it would
                // refuse the next Request for its state, and the step with 11 bytes would say
                // nothing about size. The 9 bytes are a header without a value.
                EXPECT_EQ(ble_characteristic_encode(serial, (BleCharacteristicData*)out), 9u);
            }
        }
        // A host Request with a number ahead is taken after a warning; the Response advances by one.
        BleCharacteristicObject* level = characteristic_in(
            &service, &ble_service_config_battery.char_descriptors[0], BleCharacteristicStateIdle);
        // Set by hand to open a gap to the host's number 5 in the next call.
        level->sequence_num = 3;
        EXPECT_TRUE(decode(level, BleIntercomFrameTypeRequest, 5, Bytes{42}));
        EXPECT_EQ(ble_test_log_count("Battery Level - sequence mismatch 5 != 3"), 1);
        EXPECT_EQ(ble_characteristic_encode(level, (BleCharacteristicData*)out), 9u);
        // The Response goes out with the characteristic's own number 3, as checked below, and not
        // the host's 5; the counter then moves from 3 to 4.
        EXPECT_EQ(level->sequence_num, 4u);
        BleCharacteristicDataHeader header;
        // Copied out because a byte buffer gives no guarantee of the alignment the header type may
        // need.
        memcpy(&header, out, sizeof header);
        EXPECT_EQ(uint32_t(header.seq_num), 3u);
        EXPECT_EQ(header.frame_type, BleIntercomFrameTypeResponse);
        EXPECT_EQ(header.data_size, 0);

        // A phone's value is encoded as a Request carrying it; the lock is held until the host answers.
        const uint8_t phone[1] = {9};
        ble_characteristic_set_data(level, phone, 1);
        // 9 bytes of header and one of value, which is why the value is found at out[9].
        EXPECT_EQ(ble_characteristic_encode(level, (BleCharacteristicData*)out), 10u);
        EXPECT_EQ(out[9], 9);
        EXPECT_EQ(level->state, BleCharacteristicStateWaitResponse);
        EXPECT_EQ(vorn_semaphore_get_count(level->lock), 0u);
        // A second value cannot be stored meanwhile: after 250 ms it is dropped with a warning.
        const uint32_t start = vorn_get_tick();
        // Runs on the same thread that stored the value in flight, and still has to wait: the lock
        // belongs to the exchange and not to a thread.
        ble_characteristic_set_data(level, phone, 1);
        EXPECT_GE(vorn_get_tick() - start, vorn_ms_to_ticks(BLE_CHARACTERISTIC_SET_LOCK_MS));
        EXPECT_EQ(ble_test_log_count("Battery Level - Unable to set, char is locked!"), 1);
        // The value in flight keeps its state, so its acknowledgement still lands.
        EXPECT_EQ(level->state, BleCharacteristicStateWaitResponse);
        EXPECT_EQ(level->data[0], 9);
        // The answer carries 0 although the characteristic is at 4. A differing number alone does
        // not make it refuse the answer to the value in flight.
        EXPECT_TRUE(decode(level, BleIntercomFrameTypeResponse, 0, Bytes()));
        EXPECT_EQ(vorn_semaphore_get_count(level->lock), 1u);
        // A reset (system Deinit) frees a lock held by a value in flight.
        ble_characteristic_set_data(level, phone, 1);
        ble_characteristic_encode(level, (BleCharacteristicData*)out);
        EXPECT_EQ(vorn_semaphore_get_count(level->lock), 0u);
        ble_characteristic_reset(level);
        // Without this release, a value in flight when the link is lost would block the
        // characteristic for good, since its answer will not come.
        EXPECT_EQ(vorn_semaphore_get_count(level->lock), 1u);
    });
}

// A phone's write dropped at a disconnection: only values waiting on the host go back to Idle, and only a
// value the host has seen closes its exchange; the host's late answer to it is dropped, the next write's
// answer still lands.
TEST(BleCharacteristic, AWriteDroppedAtADisconnection) {
    // seq_step is how far the number moves when the write is dropped, and unlocked tells whether a
    // new value can be stored afterwards.
    struct Case {
        BleCharacteristicState state;
        BleCharacteristicState next;
        uint32_t seq_step;
        bool unlocked;
    };
    // A value set by the phone but not yet encoded is dropped without using up its number. Once
    // encoded, the host knows that number, so the next write needs a new one. A value from the
    // host is not the phone's write and keeps both its state and its lock.
    const Case cases[] = {
        {BleCharacteristicStateInit, BleCharacteristicStateInit, 0, true},
        {BleCharacteristicStateIdle, BleCharacteristicStateIdle, 0, true},
        {BleCharacteristicStateModifiedLocal, BleCharacteristicStateIdle, 0, true},
        {BleCharacteristicStateModifiedRemote, BleCharacteristicStateModifiedRemote, 0, false},
        {BleCharacteristicStateWaitResponse, BleCharacteristicStateIdle, 1, true},
    };
    vorn_test_run([&] {
        BleServiceObject service;
        memset(&service, 0, sizeof service);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "state " << (int)c.state);
            BleCharacteristicObject* ch =
                characteristic_in(&service, &ble_service_config_battery.char_descriptors[1], c.state);
            // Compared as a difference, because Idle starts at 1 and the other states at 0.
            const uint32_t seq = ch->sequence_num;
            ble_characteristic_abandon_write(ch);
            EXPECT_EQ(ch->state, c.next);
            EXPECT_EQ(ch->sequence_num, seq + c.seq_step);
            EXPECT_EQ(vorn_semaphore_get_count(ch->lock), c.unlocked ? 1u : 0u);
        }
        BleCharacteristicObject* ch = characteristic_in(
            &service, &ble_service_config_battery.char_descriptors[1], BleCharacteristicStateWaitResponse);
        int tx_done = 0;
        ble_characteristic_register_tx_done_callback(
            ch, [](void* n) { ++*(int*)n; }, &tx_done);
        // The number the host saw with the dropped write, here 0. The next write goes out as 1,
        // and that is how the two answers can be told apart.
        const uint32_t dropped = ch->sequence_num;
        ble_characteristic_abandon_write(ch);
        const uint8_t value[1] = {8};
        // Succeeds only because dropping the write gave the lock back.
        ASSERT_TRUE(ble_characteristic_set_data(ch, value, 1));
        uint8_t out[BLE_CHARACTERISTIC_RECORD_HEADER_SIZE + 8];
        ble_characteristic_encode(ch, (BleCharacteristicData*)out);
        BleCharacteristicDataHeader header;
        memcpy(&header, out, sizeof header);
        EXPECT_EQ(uint32_t(header.seq_num), dropped + 1);
        // The late answer decodes without error, so it would not spoil a pack that also holds good
        // records. It only logs a warning and must not complete the new write: tx_done stays 0 and
        // the state stays WaitResponse.
        EXPECT_TRUE(decode(ch, BleIntercomFrameTypeResponse, dropped, Bytes()));
        EXPECT_EQ(ble_test_log_count("No pending write for"), 1);
        EXPECT_EQ(tx_done, 0);
        EXPECT_EQ(ch->state, BleCharacteristicStateWaitResponse);
        EXPECT_TRUE(decode(ch, BleIntercomFrameTypeResponse, dropped + 1, Bytes()));
        EXPECT_EQ(tx_done, 1);
        EXPECT_EQ(ch->state, BleCharacteristicStateIdle);
        // Once answered in order, an old number is an error again, not a late answer.
        EXPECT_FALSE(decode(ch, BleIntercomFrameTypeResponse, dropped, Bytes()));

        // The dropped write's answer never comes: the next write's own answer completes that write.
        BleCharacteristicObject* unanswered = characteristic_in(
            &service, &ble_service_config_battery.char_descriptors[1], BleCharacteristicStateWaitResponse);
        int unanswered_done = 0;
        ble_characteristic_register_tx_done_callback(
            unanswered, [](void* n) { ++*(int*)n; }, &unanswered_done);
        const uint32_t lost = unanswered->sequence_num;
        ble_characteristic_abandon_write(unanswered);
        ASSERT_TRUE(ble_characteristic_set_data(unanswered, value, 1));
        ble_characteristic_encode(unanswered, (BleCharacteristicData*)out);
        // The host skips the number of the dropped write and answers the next one. Remembering the
        // dropped number must not make this answer count as late.
        EXPECT_TRUE(decode(unanswered, BleIntercomFrameTypeResponse, lost + 1, Bytes()));
        EXPECT_EQ(unanswered_done, 1);
        EXPECT_EQ(unanswered->state, BleCharacteristicStateIdle);
        EXPECT_EQ(vorn_semaphore_get_count(unanswered->lock), 1u);
        // Still the one warning from the first half, so this answer was not taken for a late one.
        EXPECT_EQ(ble_test_log_count("No pending write for"), 1);
    });
}

// Two calls that break the rules of use and must stop the system at once: giving a characteristic
// a second handle, and asking what to encode while a value is still waiting for its answer, when
// there is nothing to send.
TEST(BleCharacteristic, MisuseStops) {
    const VornTestDeath twice = vorn_test_run_death([] {
        BleServiceObject service;
        memset(&service, 0, sizeof service);
        BleCharacteristicObject* c =
            ble_characteristic_alloc(&ble_service_config_battery.char_descriptors[0], &service);
        ble_characteristic_set_handle(c, 5);
        ble_characteristic_set_handle(c, 6);
    });
    EXPECT_EQ(twice.status, 3);
    // The log is checked along with the status, so that stopping for some other reason does not
    // pass.
    EXPECT_NE(twice.log.find("vorn_assert failed"), std::string::npos) << twice.log;
    const VornTestDeath waiting = vorn_test_run_death(
        [] { ble_characteristic_encode_get_frame_type_by_state(BleCharacteristicStateWaitResponse); });
    EXPECT_EQ(waiting.status, 3);
    EXPECT_NE(waiting.log.find("Wrong encode state"), std::string::npos) << waiting.log;
}

// The parser must measure each record against the bytes that are left before it reads them, and
// one bad record makes it report failure for the whole pack. Index and value size are checked
// against the Battery table.
TEST(BleServicePack, ParseBounds) {
    struct Case {
        const char* what;
        Bytes pack;
        bool ok;
    };
    Bytes truncated_header = ble_test_pack({{0, BleIntercomFrameTypeRequest, 0, Bytes{1}}});
    // The count and 8 bytes, one short of a full record header.
    truncated_header.resize(4 + 8);
    Bytes truncated_value = ble_test_pack({{0, BleIntercomFrameTypeRequest, 0, Bytes{1, 2}}});
    // The header promises two bytes of value and one is left.
    truncated_value.pop_back();
    Bytes huge_count = ble_test_pack({});
    // A count of 4294967295 with no record bytes behind it; the loop must end on the missing data
    // and not trust the count.
    huge_count[0] = huge_count[1] = huge_count[2] = huge_count[3] = 0xFF;
    Bytes trailing = ble_test_pack({{1, BleIntercomFrameTypeRequest, 0, Bytes{1, 2, 3}}});
    // 16 bytes of pack, 4 + 9 + 3, extended to 36. The count is 1, so the parser must not look at
    // the zeros as a second record.
    trailing.resize(trailing.size() + 20, 0);
    const Case cases[] = {
        {"three bytes", Bytes{0, 0, 0}, false},
        {"no records", ble_test_pack({}), true},
        {"header cut", truncated_header, false},
        {"value cut", truncated_value, false},
        {"count beyond the records", huge_count, false},
        {"index 2 of two", ble_test_pack({{2, BleIntercomFrameTypeRequest, 0, Bytes{1}}}), false},
        {"trailing zeros ignored", trailing, true},
        {"second record bad",
         ble_test_pack({{0, BleIntercomFrameTypeRequest, 0, Bytes{1}},
                        {1, BleIntercomFrameTypeRequest, 0, Bytes(4, 1)}}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsing changes the characteristics, so each pack meets a newly allocated service.
        vorn_test_run([&] {
            int queue_dummy = 0;
            (void)queue_dummy;
            VornMessageQueue* queue = vorn_message_queue_alloc(5, sizeof(void*));
            BleServiceObject* battery = ble_service_alloc(&ble_service_config_battery, queue, nullptr);
            // The index is valid from 0 to 1. The second characteristic takes 3 bytes in the
            // trailing-zeros case and refuses 4 in the last one, where the good first record does
            // not save the pack.
            EXPECT_EQ(ble_service_parse_intercom_service_data(battery, c.pack.data(), c.pack.size()), c.ok);
        });
    }
}

// Link up, system Init; returns the object.
Ble* start_with_worker() {
    Ble* ble = ble_test_start();
    ble_test_set_link_state(IntercomStatusOk);
    vorn_delay_ms(kSettleMs);
    ble_test_deliver(ble_test_system(BleCommandInit));
    vorn_delay_ms(kSettleMs);
    // Drops the system Init's answer, so tests count service frames from zero.
    g_link.sent.clear();
    return ble;
}

// Sends a Request with the number 77, a value the service does not use itself, so an answer that
// copied the host's number would be noticed. The result is 1 unless a test plays a host that
// reports failure.
void send_service(uint16_t index, uint8_t command, const Bytes& pack, uint8_t result = 1) {
    ble_test_deliver(ble_test_frame(BleIntercomFrameSourceService, command, BleIntercomFrameTypeRequest, pack,
                                    index, 77, result));
    vorn_delay_ms(kSettleMs);
}

// Even a pack without records makes the service answer for each of its characteristics, so the
// host learns their sequence numbers from one frame.
TEST(BleServiceFrames, InitAnswersEveryCharacteristicAndRegisters) {
    vorn_test_run([&] {
        Ble* ble = start_with_worker();
        send_service(BleServiceIndexNordicUart, BleServiceCommandInit, ble_test_pack({}));
        ASSERT_EQ(g_link.sent.size(), 1u);
        const Bytes& answer = g_link.sent[0];
        const BleIntercomFrameHeader header = ble_test_header(answer);
        EXPECT_EQ(header.result, 1);
        EXPECT_EQ(header.command, BleServiceCommandInit);
        EXPECT_EQ(header.service_index, BleServiceIndexNordicUart);
        // The service's own frame counter, which starts at 0, and not the 77 of the request.
        EXPECT_EQ(header.num, 0u);
        EXPECT_EQ(header.source, BleIntercomFrameSourceService);
        EXPECT_EQ(header.frame_type, BleIntercomFrameTypeResponse);
        // 4 + 3 x 9 + (237 + 237 + 4): the count and three value-less records, then zeros.
        EXPECT_EQ(uint32_t(header.data_size), 509u);
        const Bytes data = ble_test_data(answer);
        std::vector<TestRecord> records;
        ASSERT_TRUE(ble_test_parse_pack(data, &records));
        ASSERT_EQ(records.size(), 3u);
        for (uint16_t i = 0; i < 3; ++i) {
            EXPECT_EQ(records[i].index, i);
            EXPECT_EQ(records[i].frame_type, BleIntercomFrameTypeResponse);
            // Each record carries the number before it is advanced; the counters read 1 further
            // down.
            EXPECT_EQ(records[i].seq, 0u);
            EXPECT_TRUE(records[i].value.empty());
        }
        // The records end at 4 + 3 x 9 = 31, and 509 - 31 leaves 478 bytes, all of which must be
        // zero so that no old memory goes out.
        EXPECT_EQ(Bytes(data.begin() + 31, data.end()), Bytes(478, 0));
        BleServiceObject* uart = ble->services[BleServiceIndexNordicUart];
        EXPECT_TRUE(ble_service_is_ready(uart));
        for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(uart->chars[i]->sequence_num, 1u);
        // Registered: Rx (write only) has no CCCD, Tx (indicate) has one.
        EXPECT_EQ(uart->chars[0]->cccd_handle, 0);
        // A CCCD is the descriptor through which a phone subscribes, so only a characteristic that
        // sends to the phone needs one. The handle 0 stands for none.
        EXPECT_NE(uart->chars[1]->cccd_handle, 0);
        // Nothing went to a phone during Init.
        EXPECT_TRUE(g_worker.sends.empty());
    });
}

// A host value sent with Update before the service's Init is acknowledged, leaving that characteristic
// Idle; the Init that follows, without a record for it, still answers every characteristic (it stopped the
// system with "Wrong encode state").
TEST(BleServiceFrames, InitAfterAnUpdateOfTheUnregisteredServiceAnswersEveryCharacteristic) {
    vorn_test_run([&] {
        Ble* ble = start_with_worker();
        // The service has no handler yet, but its characteristics already take values. The
        // Update's Response uses number 0 and leaves the second characteristic at 1.
        send_service(BleServiceIndexHm10Uart, BleServiceCommandUpdate,
                     ble_test_pack({{1, BleIntercomFrameTypeRequest, 0, Bytes{'h', 'i'}}}));
        ASSERT_EQ(g_link.sent.size(), 1u);
        BleServiceObject* hm10 = ble->services[BleServiceIndexHm10Uart];
        EXPECT_EQ(hm10->chars[1]->state, BleCharacteristicStateIdle);
        g_link.sent.clear();
        // The record covers only index 0, so index 1 enters the Init in Idle, with nothing new to
        // report, and must still be encoded as a Response.
        send_service(BleServiceIndexHm10Uart, BleServiceCommandInit,
                     ble_test_pack({{0, BleIntercomFrameTypeRequest, 0, Bytes{'r'}}}));
        ASSERT_EQ(g_link.sent.size(), 1u);
        std::vector<TestRecord> records;
        ASSERT_TRUE(ble_test_parse_pack(ble_test_data(g_link.sent[0]), &records));
        ASSERT_EQ(records.size(), 2u);
        for (uint16_t i = 0; i < 2; ++i) {
            EXPECT_EQ(records[i].index, i);
            EXPECT_EQ(records[i].frame_type, BleIntercomFrameTypeResponse);
            EXPECT_EQ(hm10->chars[i]->state, BleCharacteristicStateIdle);
        }
        // Number 0 went out with the Update's answer, so this Response carries 1 and leaves the
        // counter at 2.
        EXPECT_EQ(records[1].seq, 1u);
        EXPECT_EQ(hm10->chars[1]->sequence_num, 2u);
        EXPECT_TRUE(ble_service_is_ready(hm10));
        EXPECT_NE(hm10->service_handler, nullptr);
    });
}

// A refused Init gets no answer, so the reason is kept in the service's error text. The service
// must be neither ready nor registered afterwards.
TEST(BleServiceFrames, RefusedServiceFrames) {
    struct Case {
        const char* what;
        bool system_init;
        uint16_t index;
        Bytes pack;
        uint8_t result;
        const char* error;
    };
    // The first row has a valid pack but no worker to register with. The pack of the third names
    // index 3, while this service has only 0 and 1. In the last one the pack is good and the
    // host's result of 0 alone causes the refusal.
    const Case cases[] = {
        {"before the system Init", false, BleServiceIndexBattery, ble_test_pack({}), 1,
         "Failed to register service"},
        {"empty", true, BleServiceIndexBattery, Bytes(), 1, "Empty init data"},
        {"index beyond the table", true, BleServiceIndexHm10Uart,
         ble_test_pack({{3, BleIntercomFrameTypeRequest, 0, Bytes{1}}}), 1, "Failed to parse service data"},
        {"result 0", true, BleServiceIndexBattery, ble_test_pack({}), 0, "Error, frame_type: 1, cmd: 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_test_run([&] {
            // Started by hand and not through start_with_worker, because one case leaves out the
            // system Init.
            Ble* ble = ble_test_start();
            ble_test_set_link_state(IntercomStatusOk);
            vorn_delay_ms(kSettleMs);
            if (c.system_init) {
                ble_test_deliver(ble_test_system(BleCommandInit));
                vorn_delay_ms(kSettleMs);
            }
            g_link.sent.clear();
            send_service(c.index, BleServiceCommandInit, c.pack, c.result);
            EXPECT_TRUE(g_link.sent.empty());
            BleServiceObject* service = ble->services[c.index];
            EXPECT_FALSE(ble_service_is_ready(service));
            EXPECT_STREQ(vorn_string_get_cstr(service->error), c.error);
            EXPECT_EQ(service->service_handler, nullptr);
        });
    }
}

// Follows one service through both directions: a host value out to the phone, then a phone value
// to the host and its confirmation back. The frame numbers and sequence numbers build on each
// other, so the steps depend on their order.
TEST(BleServiceFrames, UpdateRunAndAcknowledgements) {
    vorn_test_run([&] {
        Ble* ble = start_with_worker();
        send_service(BleServiceIndexHm10Uart, BleServiceCommandInit,
                     ble_test_pack({{1, BleIntercomFrameTypeRequest, 0, Bytes{'h', 'i'}}}));
        ASSERT_EQ(g_link.sent.size(), 1u);
        BleServiceObject* hm10 = ble->services[BleServiceIndexHm10Uart];
        BleCharacteristicObject* rx = hm10->chars[0];
        BleCharacteristicObject* tx = hm10->chars[1];
        EXPECT_EQ(tx->data_size, 2);
        g_link.sent.clear();

        // The host's value goes to the phone at once; the answer acknowledges it.
        ble_characteristic_set_cccd_value(tx, 0x01);
        // The record's number is 1 because the Init Response for this characteristic used 0.
        send_service(BleServiceIndexHm10Uart, BleServiceCommandUpdate,
                     ble_test_pack({{1, BleIntercomFrameTypeRequest, 1, Bytes{'o', 'k', '!'}}}));
        ASSERT_EQ(g_worker.sends.size(), 1u);
        EXPECT_EQ(g_worker.sends[0].handle, tx->handle);
        EXPECT_EQ(g_worker.sends[0].data, (Bytes{'o', 'k', '!'}));
        EXPECT_EQ(g_worker.sends[0].cccd, 0x01);
        ASSERT_EQ(g_link.sent.size(), 1u);
        EXPECT_EQ(ble_test_header(g_link.sent[0]).num, 1u);
        EXPECT_EQ(ble_test_header(g_link.sent[0]).command, BleServiceCommandUpdate);
        EXPECT_EQ(ble_test_header(g_link.sent[0]).frame_type, BleIntercomFrameTypeResponse);
        std::vector<TestRecord> records;
        ASSERT_TRUE(ble_test_parse_pack(ble_test_data(g_link.sent[0]), &records));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].index, 1);
        EXPECT_EQ(records[0].frame_type, BleIntercomFrameTypeResponse);
        EXPECT_EQ(records[0].seq, 1u);
        // The count, one record header and 3 bytes for the value. The space is reserved by value
        // size, although a Response record carries no value.
        EXPECT_EQ(uint32_t(ble_test_header(g_link.sent[0]).data_size), 4u + 9u + 3u);
        g_link.sent.clear();

        // A phone writes Rx: the worker stores it and queues a Run; the host gets an Update Request.
        ASSERT_TRUE(ble_service_lock(hm10));
        const uint8_t phone[3] = {'A', 'T', '\r'};
        ble_characteristic_set_data(rx, phone, 3);
        ble_service_unlock(hm10);
        ble_service_enqueue_run(hm10);
        vorn_delay_ms(kSettleMs);
        ASSERT_EQ(g_link.sent.size(), 1u);
        // The counter is shared by answers and by frames the service starts itself: Init used 0,
        // the Update's answer 1, and this Request gets 2.
        EXPECT_EQ(ble_test_header(g_link.sent[0]).num, 2u);
        EXPECT_EQ(ble_test_header(g_link.sent[0]).frame_type, BleIntercomFrameTypeRequest);
        ASSERT_TRUE(ble_test_parse_pack(ble_test_data(g_link.sent[0]), &records));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].index, 0);
        EXPECT_EQ(records[0].frame_type, BleIntercomFrameTypeRequest);
        EXPECT_EQ(records[0].value, (Bytes{'A', 'T', '\r'}));
        EXPECT_EQ(rx->state, BleCharacteristicStateWaitResponse);
        // The phone's write stays unconfirmed until the host has acknowledged it, so the phone is
        // not told of success too early.
        EXPECT_TRUE(g_worker.confirms.empty());
        g_link.sent.clear();

        // A Run with nothing modified sends nothing.
        ble_service_enqueue_run(hm10);
        vorn_delay_ms(kSettleMs);
        EXPECT_TRUE(g_link.sent.empty());

        // The host acknowledges: the phone's write is answered, and no frame goes back.
        send_service(BleServiceIndexHm10Uart, BleServiceCommandUpdate,
                     ble_test_pack({{0, BleIntercomFrameTypeResponse, records[0].seq, Bytes()}}));
        // Answering an acknowledgement would make host and service answer each other without end.
        EXPECT_TRUE(g_link.sent.empty());
        ASSERT_EQ(g_worker.confirms.size(), 1u);
        EXPECT_EQ(g_worker.confirms[0], rx->handle);
        EXPECT_EQ(rx->state, BleCharacteristicStateIdle);
        // From 0 to 1 with the Init Response, and to 2 with this acknowledgement.
        EXPECT_EQ(rx->sequence_num, 2u);

        // A send the link refuses leaves num where it was and marks the service.
        g_link.tx_fails = true;
        send_service(BleServiceIndexHm10Uart, BleServiceCommandUpdate,
                     ble_test_pack({{1, BleIntercomFrameTypeRequest, 2, Bytes{'x'}}}));
        // Gives the failing send more time to come to its end before the counter and the error
        // text are read.
        vorn_delay_ms(1000);
        // Numbers 0 to 2 were used by the three frames that went out. The failed one does not use
        // up 3, so the host sees no gap.
        EXPECT_EQ(hm10->sequence_num, 3u);
        EXPECT_STREQ(vorn_string_get_cstr(hm10->error), "Unable to send data via intercom");
        g_link.tx_fails = false;

        // A bad Update answers nothing and applies nothing.
        send_service(BleServiceIndexHm10Uart, BleServiceCommandUpdate,
                     ble_test_pack({{0, BleIntercomFrameTypeResponse, 0, Bytes()}}));
        // The first characteristic is Idle after its acknowledgement, so a further Response has
        // nothing to answer and is refused.
        EXPECT_EQ(ble_test_log_count("HM10 UART - update decode error"), 1);
        EXPECT_TRUE(g_link.sent.empty());

        // Unknown service command.
        send_service(BleServiceIndexHm10Uart, 9, ble_test_pack({}));
        EXPECT_EQ(ble_test_log_count("Unknown command"), 1);
    });
}

}  // namespace

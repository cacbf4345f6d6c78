/*
 * Runs the BLE service against an in-memory link and plays the host. ble_test_start builds the
 * link's state cell and the "intercom" record, then starts the service thread; the service's
 * channel open leaves its receive callback in g_link. Tests build frames and packs, push them
 * through that callback, and read the replies from g_link.sent, where intercom_tx stores them. The
 * parsing helpers take those replies apart again. Calls to ble_test_start must come first, inside
 * a running kernel.
 */
#include "ble_fixture.h"

#include <string.h>

#include "check.h"
#include "kernel.h"
#include "radio_tool_hand_over.h"
#include "record.h"
#include "thread.h"
#include "vorn_test.h"

FakeLink g_link;

namespace {

VornState* g_state = nullptr;
int g_dummy_intercom = 0;
int g_dummy_channel = 0;

}  // namespace

extern "C" {

VornState* intercom_get_state(Intercom* intercom) {
    (void)intercom;
    return g_state;
}

IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId id, IntercomRxCallback callback,
                                       void* context) {
    (void)intercom;
    // The service under test may open only the Ble channel; another id stops the test here.
    vorn_check(id == IntercomChannelIdBle);
    g_link.callback = callback;
    g_link.context = context;
    ++g_link.open_count;
    return (IntercomChannel*)&g_dummy_channel;
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms) {
    (void)timeout_ms;
    vorn_check(channel != NULL && data != NULL && data_size != 0);
    // Acts like a send that timed out: the caller is held for its full timeout and nothing is
    // recorded.
    if (g_link.tx_fails) {
        vorn_delay_ms(timeout_ms);
        return 0;
    }
    const uint8_t* bytes = (const uint8_t*)data;
    g_link.sent.emplace_back(bytes, bytes + data_size);
    return data_size;
}

}  // extern "C"

Ble* ble_test_start(void) {
    g_link = FakeLink();
    ble_test_reset_worker();
    radio_tool_guard_hand_over_reset();
    vorn_record_init();
    g_state = vorn_state_alloc(sizeof(IntercomStatus));
    IntercomStatus* status = (IntercomStatus*)vorn_state_acquire(g_state);
    *status = IntercomStatusUnknown;
    vorn_state_release(g_state);
    vorn_record_create("intercom", &g_dummy_intercom);
    VornThread* thread = vorn_thread_alloc_ex("BleSrv", 4096, ble_srv, nullptr);
    vorn_thread_start(thread);
    return (Ble*)vorn_record_open("ble");
}

void ble_test_set_link_state(IntercomStatus value) {
    IntercomStatus* status = (IntercomStatus*)vorn_state_acquire(g_state);
    *status = value;
    vorn_state_release(g_state);
}

void ble_test_deliver(const Bytes& frame) {
    // The callback is null until the service has opened its channel, so a frame cannot be
    // delivered before that.
    vorn_check(g_link.callback != nullptr);
    g_link.callback(frame.data(), frame.size(), g_link.context);
}

Bytes ble_test_frame(uint8_t source, uint8_t command, uint8_t frame_type, const Bytes& data,
                     uint16_t service_index, uint32_t num, uint8_t result) {
    BleIntercomFrameHeader header;
    header.result = result;
    header.command = command;
    header.service_index = service_index;
    header.num = num;
    header.source = source;
    header.frame_type = frame_type;
    header.data_size = (uint32_t)data.size();
    // The header goes out as its in-memory bytes, so layout and byte order are those of the struct
    // on this machine.
    Bytes frame((const uint8_t*)&header, (const uint8_t*)&header + sizeof header);
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

Bytes ble_test_system(uint8_t command, const Bytes& data, uint8_t frame_type) {
    // Every byte of the service index and number differs, so a swapped byte or a mixed-up field
    // shows when a test compares them.
    return ble_test_frame(BleIntercomFrameSourceSystem, command, frame_type, data, 0x0102, 0x03040506);
}

// Layout is a 4-byte count, then for each record a header directly followed by its value, with no
// padding between records. data_size is 16 bits wide, so a value must stay below 65536 bytes.
Bytes ble_test_pack(const std::vector<TestRecord>& records) {
    Bytes pack(4, 0);
    const uint32_t count = (uint32_t)records.size();
    memcpy(pack.data(), &count, 4);
    for (const TestRecord& record : records) {
        BleCharacteristicDataHeader header;
        header.index = record.index;
        header.data_size = (uint16_t)record.value.size();
        header.frame_type = record.frame_type;
        header.seq_num = record.seq;
        pack.insert(pack.end(), (const uint8_t*)&header, (const uint8_t*)&header + sizeof header);
        pack.insert(pack.end(), record.value.begin(), record.value.end());
    }
    return pack;
}

bool ble_test_parse_pack(const Bytes& pack, std::vector<TestRecord>* records) {
    records->clear();
    if (pack.size() < 4) return false;
    uint32_t count;
    memcpy(&count, pack.data(), 4);
    size_t offset = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // offset never passes pack.size(), so the subtraction cannot wrap, and a short header or
        // value is caught before it is read. On false, records keeps those parsed so far; bytes
        // after the last counted record are not checked.
        if (pack.size() - offset < sizeof(BleCharacteristicDataHeader)) return false;
        BleCharacteristicDataHeader header;
        memcpy(&header, pack.data() + offset, sizeof header);
        offset += sizeof header;
        if (pack.size() - offset < header.data_size) return false;
        records->push_back(
            {header.index, header.frame_type, header.seq_num,
             Bytes(pack.begin() + (long)offset, pack.begin() + (long)(offset + header.data_size))});
        offset += header.data_size;
    }
    return true;
}

BleIntercomFrameHeader ble_test_header(const Bytes& frame) {
    BleIntercomFrameHeader header;
    vorn_check(frame.size() >= sizeof header);
    memcpy(&header, frame.data(), sizeof header);
    return header;
}

Bytes ble_test_data(const Bytes& frame) {
    // Needs a frame at least BLE_FRAME_HEADER_SIZE long, and that constant must equal the sizeof
    // header that ble_test_frame writes.
    return Bytes(frame.begin() + BLE_FRAME_HEADER_SIZE, frame.end());
}

int ble_test_log_count(const char* text) {
    const std::string log = vorn_test_log();
    int count = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

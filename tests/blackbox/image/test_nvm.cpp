// The object store's black-box service: once the network processor runs (the
// key-store service starts it) it creates record "wifi", as the Wi-Fi
// service does in the product, so that the object store's start-up hook
// opens the store; then it carries out the
// host's object requests on channel Matter, which the test image leaves
// free, one at a time, each answered once the store has answered. Tests
// write through it, cut the power and read back after a restart.
//
// Request (little-endian): op u8, 3 bytes 0, key u32, value u32, then for a
// data write `value` bytes of data. Ops: 1 write data, 2 write counter
// (value), 3 increment, 4 delete, 5 read, 6 erase all.
// Answer: op u8, ok u8 (1 done, 0 refused), kind u8 (read: 0 none, 1 data,
// 2 counter), 0, key u32, value u32 (data length or counter value), data.

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "intercom.h"
#include "intercom_frame.h"
#include "kernel.h"
#include "log.h"
#include "message_queue.h"
#include "netproc/netproc.h"
#include "nvm.h"
#include "pubsub.h"
#include "record.h"
#include "test_services.h"

#define TEST_NVM_TAG "TestNvm"
#define TEST_NVM_HEADER_BYTES 12u
/** A request or an answer fits one frame. */
#define TEST_NVM_DATA_MAX (INTERCOM_FRAME_DATA_MAX - TEST_NVM_HEADER_BYTES)
#define TEST_NVM_TX_TIMEOUT_MS 1000u

namespace {

enum : uint8_t {
    TestNvmOpWrite = 1,
    TestNvmOpWriteCounter = 2,
    TestNvmOpIncrement = 3,
    TestNvmOpDelete = 4,
    TestNvmOpRead = 5,
    TestNvmOpEraseAll = 6,
};

typedef struct {
    uint16_t size;
    uint8_t data[INTERCOM_FRAME_DATA_MAX];
} TestNvmFrame;

typedef struct {
    Nvm* nvm;
    IntercomChannel* channel;
    VornMessageQueue* queue;
    TestNvmFrame inbound; /**< staging of the receive callback, on "IntercomRxSrv" only */
    TestNvmFrame request; /**< the request being carried out */
    TestNvmFrame answer;
} TestNvm;

uint32_t test_nvm_get_u32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void test_nvm_put_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

// Runs on "IntercomRxSrv": only a copy into the queue.
void test_nvm_rx_callback(const void* data, size_t size, void* context) {
    TestNvm* t = (TestNvm*)context;
    vorn_check(t != NULL && size <= INTERCOM_FRAME_DATA_MAX);
    t->inbound.size = (uint16_t)size;
    if (size > 0) memcpy(t->inbound.data, data, size);
    vorn_check(vorn_message_queue_put(t->queue, &t->inbound, VornWaitForever) == VornStatusOk);
}

// Reads one object into the answer: its kind, length or value, and data.
bool test_nvm_read(TestNvm* t, uint32_t key, uint8_t* kind, uint32_t* value) {
    size_t size = 0;
    *kind = 0;
    *value = 0;
    if (!nvm_exists(t->nvm, key, &size)) return true;
    if (nvm_read_counter(t->nvm, key, value)) {
        *kind = 2;
        return true;
    }
    if (size > TEST_NVM_DATA_MAX) return false;
    // A data object of length 0 still wants a buffer.
    if (!nvm_read(t->nvm, key, t->answer.data + TEST_NVM_HEADER_BYTES, size)) return false;
    *kind = 1;
    *value = uint32_t(size);
    return true;
}

void test_nvm_serve(TestNvm* t) {
    const uint8_t* req = t->request.data;
    uint8_t* ans = t->answer.data;
    memset(ans, 0, TEST_NVM_HEADER_BYTES);
    t->answer.size = TEST_NVM_HEADER_BYTES;
    if (t->request.size < TEST_NVM_HEADER_BYTES) {
        VORN_LOG_W(TEST_NVM_TAG, "Request of %u bytes refused", (unsigned)t->request.size);
        return;
    }
    const uint8_t op = req[0];
    const uint32_t key = test_nvm_get_u32(req + 4);
    uint32_t value = test_nvm_get_u32(req + 8);
    const uint8_t* data = req + TEST_NVM_HEADER_BYTES;
    const size_t data_size = t->request.size - TEST_NVM_HEADER_BYTES;
    uint8_t kind = 0;
    bool ok = false;
    switch (op) {
        case TestNvmOpWrite:
            ok = value == data_size && nvm_write(t->nvm, key, data, data_size);
            break;
        case TestNvmOpWriteCounter:
            ok = nvm_write_counter(t->nvm, key, value);
            break;
        case TestNvmOpIncrement:
            ok = nvm_increment_counter(t->nvm, key, &value);
            break;
        case TestNvmOpDelete:
            ok = nvm_delete(t->nvm, key);
            break;
        case TestNvmOpRead:
            ok = test_nvm_read(t, key, &kind, &value);
            if (ok && kind == 1) t->answer.size = uint16_t(TEST_NVM_HEADER_BYTES + value);
            break;
        case TestNvmOpEraseAll:
            ok = nvm_erase_all(t->nvm);
            break;
        default:
            VORN_LOG_W(TEST_NVM_TAG, "Unknown op %u", (unsigned)op);
            break;
    }
    ans[0] = op;
    ans[1] = ok ? 1 : 0;
    ans[2] = kind;
    test_nvm_put_u32(ans + 4, key);
    test_nvm_put_u32(ans + 8, value);
}

}  // namespace

int32_t test_nvm_srv(void* context) {
    (void)context;
    // One starter only: two at once could both find it stopped.
    while (!netproc_is_running()) vorn_delay_ms(10);
    // A hub, as the Wi-Fi service's record is (the Matter platform subscribes to it), and the network
    // stack's mark the platform waits for: this image runs no network stack.
    vorn_record_create("wifi", vorn_pubsub_alloc());
    vorn_record_create("network", NULL);
    TestNvm* t = (TestNvm*)calloc(1, sizeof(TestNvm));
    vorn_check(t != NULL);
    t->nvm = (Nvm*)vorn_record_open("nvm");
    t->queue = vorn_message_queue_alloc(2, sizeof(TestNvmFrame));
    Intercom* intercom = (Intercom*)vorn_record_open("intercom");
    t->channel = intercom_channel_open(intercom, IntercomChannelIdMatter, test_nvm_rx_callback, t);
    for (;;) {
        vorn_check(vorn_message_queue_get(t->queue, &t->request, VornWaitForever) == VornStatusOk);
        test_nvm_serve(t);
        // A stopped link takes nothing more; the next request never comes.
        (void)intercom_tx(t->channel, t->answer.data, t->answer.size, TEST_NVM_TX_TIMEOUT_MS);
    }
}

#pragma once

// A stand-in link and worker for the BLE service: the test plays the host by calling the channel's
// receive callback and reads what the service sent; the worker records its calls and answers as told.

#include <stdint.h>

#include <string>
#include <vector>

#include "ble_i.h"
#include "worker/ble_worker.h"

using Bytes = std::vector<uint8_t>;

struct FakeLink {
    IntercomRxCallback callback = nullptr;
    void* context = nullptr;
    int open_count = 0;
    bool tx_fails = false;
    std::vector<Bytes> sent;
};

struct FakeWorker {
    bool exists = false;
    bool init_result = true;
    int init_count = 0;
    BleWorkerState state = BleWorkerStateIdle;
    BleWorkerState state_after_start = BleWorkerStateAdvertising;
    bool pairing = false;
    bool forget_result = true;
    bool set_name_result = true;
    int start_count = 0;
    int stop_count = 0;
    uint32_t stop_delay_ms = 0; /**< how long a stop takes (the worker thread ending) */
    uint16_t next_handle = 10;
    bool register_result = true;
    std::vector<std::string> names;
    std::vector<uint16_t> registered_handles;
    struct Send {
        uint16_t handle;
        Bytes data;
        uint8_t cccd;
    };
    std::vector<Send> sends;
    std::vector<uint16_t> confirms;
    BleConnectionStateChanged callback = nullptr;
    void* callback_context = nullptr;
};

extern FakeLink g_link;
extern FakeWorker g_worker;

/** Fresh link and worker, records, and "BleSrv" started; returns the service's object. */
Ble* ble_test_start(void);
/** Makes the worker fresh: the stand-in's records (ble_fake_worker.cpp), or nothing for the real worker. */
void ble_test_reset_worker(void);
/** Writes the link's state cell. */
void ble_test_set_link_state(IntercomStatus status);
/** The host sends bytes on channel Ble (called on the test's thread, as the receive thread would). */
void ble_test_deliver(const Bytes& frame);

Bytes ble_test_frame(uint8_t source, uint8_t command, uint8_t frame_type, const Bytes& data,
                     uint16_t service_index = 0, uint32_t num = 0, uint8_t result = 1);
Bytes ble_test_system(uint8_t command, const Bytes& data = Bytes(),
                      uint8_t frame_type = BleIntercomFrameTypeRequest);

struct TestRecord {
    uint16_t index;
    uint8_t frame_type;
    uint32_t seq;
    Bytes value;
};
Bytes ble_test_pack(const std::vector<TestRecord>& records);
/** Parses a pack; false when it does not hold its records. */
bool ble_test_parse_pack(const Bytes& pack, std::vector<TestRecord>* records);

/** Header fields of a sent frame. */
BleIntercomFrameHeader ble_test_header(const Bytes& frame);
Bytes ble_test_data(const Bytes& frame);
/** How often text occurs in the log so far. */
int ble_test_log_count(const char* text);

// The built-in services' tables, the radio UUID records, and registration and search against the
// simulated network processor's BLE controller.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kernel.h"
#include "netproc/netproc.h"
#include "netproc/netproc_ble.h"
#include "netproc/netproc_calls.h"
#include "service/ble_service_config.h"
#include "vorn_test.h"
#include "worker/ble_worker_util.h"

namespace {

// Checks the built-in BLE services in three stages: the constant descriptors, the conversion of
// their UUIDs to the radio's record form, and registration with the simulated network processor.
// The two expectation tables here are compared with the descriptors in service_config, and the
// spans of the service table also predict the handles that registration hands out. The
// registration tests reset and start the processor first, then register service objects and read
// back its attribute database and call log through two snapshot helpers. Services take consecutive
// handle ranges, so each expected start depends on what was registered before it.
struct CharRow {
    uint16_t service;
    uint16_t index;
    const char* name;
    const char* uuid;  // 4 hex digits or the 128-bit text
    uint8_t properties;
    uint8_t size;
};

// Property bits follow the Bluetooth standard: 0x02 read, 0x08 write, 0x10 notify, 0x20 indicate.
// So 0x12 is read plus notify, 0x22 read plus indicate and 0x0A read plus write. A notify or
// indicate bit costs the characteristic one more attribute, its CCCD, which the spans in kServices
// count.
const CharRow kChars[] = {
    {0, 0, "Serial Number", "2a25", 0x02, 0},
    {0, 1, "Hardware Revision", "2a27", 0x02, 0},
    {0, 2, "Software Revision", "2a26", 0x02, 0},
    {1, 0, "Battery Level", "2a19", 0x12, 1},
    {1, 1, "Battery Status", "2bed", 0x12, 3},
    {2, 0, "Uart Rx", "6e400002-b5a3-f393-e0a9-e50e24dcca9e", 0x08, 237},
    {2, 1, "Uart Tx", "6e400003-b5a3-f393-e0a9-e50e24dcca9e", 0x22, 237},
    {2, 2, "Uart Cnt", "6e400004-b5a3-f393-e0a9-e50e24dcca9e", 0x0A, 4},
    {3, 0, "HM10 Rx", "0000ffe2-0000-1000-8000-00805f9b34fb", 0x0A, 237},
    {3, 1, "HM10 Tx", "0000ffe1-0000-1000-8000-00805f9b34fb", 0x12, 237},
    {4, 0, "Event Flags", "af569d01-716a-452d-be64-66e465766c29", 0x22, 4},
};

struct ServiceRow {
    const char* name;
    const char* uuid;
    uint8_t char_count;
    BleServiceInitMethod init_method;
    // One handle for the service declaration, two for each characteristic (declaration and value),
    // and one more for each CCCD. Nordic UART: 1 + 2 (Rx) + 3 (Tx, which indicates) + 2 (Cnt) = 8.
    // Battery Service: 1 + 3 + 3 = 7.
    uint16_t span;  // handles from the declaration to the last attribute
};

// Rows stand in service index order, because the tests look them up by BleServiceIndex value. A
// new service needs its row at the matching position, and its characteristics need rows in kChars.
const ServiceRow kServices[] = {
    {"Device Information", "180a", 3, BleServiceInitMethodRemote, 7},
    {"Battery Service", "180f", 2, BleServiceInitMethodLocal, 7},
    {"Nordic UART", "6e400001-b5a3-f393-e0a9-e50e24dcca9e", 3, BleServiceInitMethodRemote, 8},
    {"HM10 UART", "0000ffe0-0000-1000-8000-00805f9b34fb", 2, BleServiceInitMethodRemote, 6},
    {"Device Events", "af569d00-716a-452d-be64-66e465766c29", 1, BleServiceInitMethodRemote, 4},
};

// Any size other than 2 is read as 16 bytes. The 128-bit form is printed from b[0] upwards, so a
// match with the tables also proves that the descriptors store these UUIDs in the order of their
// text, most significant byte first.
std::string uuid_text(const Char_UUID_t& uuid, uint8_t size) {
    // The long form takes 36 characters and a terminator, so 40 bytes hold it.
    char out[40];
    if (size == 2) {
        snprintf(out, sizeof out, "%04x", uuid.uuid16);
        return out;
    }
    const uint8_t* b = uuid.uuid128;
    snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
             b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

TEST(BleServiceTables, EveryDescriptorAsPublished) {
    for (uint16_t s = 0; s < BleServiceIndexCount; ++s) {
        // The descriptor's own index must equal its position in service_config, since other code
        // here uses the same value to pick both the descriptor and the expected row.
        const BleServiceDescriptor* d = service_config[s];
        SCOPED_TRACE(kServices[s].name);
        EXPECT_EQ(d->index, s);
        EXPECT_STREQ(d->name, kServices[s].name);
        EXPECT_EQ(uuid_text(d->uuid, d->uuid_size), kServices[s].uuid);
        EXPECT_EQ(d->char_count, kServices[s].char_count);
        EXPECT_EQ(d->init_method, kServices[s].init_method);
        EXPECT_EQ(d->init, nullptr);
        EXPECT_EQ(d->run, nullptr);
    }
    for (const CharRow& row : kChars) {
        SCOPED_TRACE(row.name);
        const BleCharacteristicDescriptor& c = service_config[row.service]->char_descriptors[row.index];
        // The position in char_descriptors and the index used on the intercom must agree, so
        // reordering a service's characteristics changes both together.
        EXPECT_EQ(c.intercom_index, row.index);
        EXPECT_STREQ(c.name, row.name);
        EXPECT_EQ(uuid_text(c.uuid, c.uuid_size), row.uuid);
        EXPECT_EQ(c.char_properties, row.properties);
        EXPECT_EQ(c.initial_data_size, row.size);
        EXPECT_EQ(c.security_permissions, 0);
    }
}

TEST(BleUuid, RecordsFromFixedVectors) {
    struct Vector {
        const BleServiceDescriptor* service;
        int char_index;  // -1: the service's own
        uint32_t data1;
        uint16_t data2;
        uint16_t data3;
        uint8_t data4[8];
    };
    // The record regroups the 16 stored bytes. The first eight become one 32-bit and two 16-bit
    // numbers; in data4 the next four are swapped in pairs and the last four reversed. For Nordic
    // UART, stored e0 a9 e5 0e 24 dc ca 9e becomes a9 e0 0e e5 9e ca dc 24.
    const Vector vectors[] = {
        {&ble_service_config_nordic_uart,
         -1,
         0x6E400001u,
         0xB5A3,
         0xF393,
         {0xa9, 0xe0, 0x0e, 0xe5, 0x9e, 0xca, 0xdc, 0x24}},
        {&ble_service_config_nordic_uart,
         0,
         0x6E400002u,
         0xB5A3,
         0xF393,
         {0xa9, 0xe0, 0x0e, 0xe5, 0x9e, 0xca, 0xdc, 0x24}},
        {&ble_service_config_nordic_uart,
         1,
         0x6E400003u,
         0xB5A3,
         0xF393,
         {0xa9, 0xe0, 0x0e, 0xe5, 0x9e, 0xca, 0xdc, 0x24}},
        {&ble_service_config_nordic_uart,
         2,
         0x6E400004u,
         0xB5A3,
         0xF393,
         {0xa9, 0xe0, 0x0e, 0xe5, 0x9e, 0xca, 0xdc, 0x24}},
        {&ble_service_config_hm10_uart,
         -1,
         0x0000FFE0u,
         0x0000,
         0x1000,
         {0x00, 0x80, 0x80, 0x00, 0xfb, 0x34, 0x9b, 0x5f}},
        {&ble_service_config_hm10_uart,
         0,
         0x0000FFE2u,
         0x0000,
         0x1000,
         {0x00, 0x80, 0x80, 0x00, 0xfb, 0x34, 0x9b, 0x5f}},
        {&ble_service_config_hm10_uart,
         1,
         0x0000FFE1u,
         0x0000,
         0x1000,
         {0x00, 0x80, 0x80, 0x00, 0xfb, 0x34, 0x9b, 0x5f}},
        {&ble_service_config_device_events,
         -1,
         0xAF569D00u,
         0x716A,
         0x452D,
         {0x64, 0xbe, 0xe4, 0x66, 0x29, 0x6c, 0x76, 0x65}},
        {&ble_service_config_device_events,
         0,
         0xAF569D01u,
         0x716A,
         0x452D,
         {0x64, 0xbe, 0xe4, 0x66, 0x29, 0x6c, 0x76, 0x65}},
    };
    for (const Vector& v : vectors) {
        const Char_UUID_t& stored =
            v.char_index < 0 ? v.service->uuid : v.service->char_descriptors[v.char_index].uuid;
        uuid_t record;
        ble_prepare_uuid(&stored, 16, &record);
        SCOPED_TRACE(testing::Message() << std::hex << v.data1);
        EXPECT_EQ(record.size, 16);
        EXPECT_EQ(record.val.val128.data1, v.data1);
        EXPECT_EQ(record.val.val128.data2, v.data2);
        EXPECT_EQ(record.val.val128.data3, v.data3);
        EXPECT_EQ(memcmp(record.val.val128.data4, v.data4, 8), 0);
    }
    // The short form keeps its value as a plain 16-bit number, with no regrouping. Two records
    // built separately from one source must compare equal, and a 2-byte record must differ from a
    // 16-byte one.
    const Char_UUID_t appearance = {.uuid16 = 0x2A01};
    uuid_t a;
    uuid_t b;
    uuid_t c;
    ble_prepare_uuid(&appearance, 2, &a);
    ble_prepare_uuid(&appearance, 2, &b);
    ble_prepare_uuid(&ble_service_config_nordic_uart.uuid, 16, &c);
    EXPECT_EQ(a.size, 2);
    EXPECT_EQ(a.val.val16, 0x2A01);
    EXPECT_TRUE(ble_compare_uuid(&a, &b));
    EXPECT_FALSE(ble_compare_uuid(&a, &c));
    uuid_t odd;
    // A size that is neither 2 nor 16 gives a record of size 0 with a zero value. Such a record
    // matches nothing, not even itself, so a failed conversion cannot pass as a found UUID.
    ble_prepare_uuid(&appearance, 3, &odd);
    EXPECT_EQ(odd.size, 0);
    EXPECT_EQ(odd.val.val16, 0);
    EXPECT_FALSE(ble_compare_uuid(&odd, &odd));
}

std::vector<NetprocBleAttribute> database() {
    std::vector<NetprocBleAttribute> out(NETPROC_BLE_ATTRIBUTES_MAX);
    // The vector is first sized for the largest database, then cut to the number of entries
    // reported. The result is a copy, so it does not show attributes registered later.
    out.resize(netproc_ble_database(out.data(), out.size()));
    return out;
}

// Pass a position taken earlier from netproc_call_log_next to get the calls logged from that point
// on.
std::vector<NetprocCallEntry> calls_since(uint64_t since) {
    std::vector<NetprocCallEntry> out(NETPROC_CALL_LOG_SIZE);
    out.resize(netproc_call_log_read(since, out.data(), out.size()));
    return out;
}

// Each service's start handle and span, registered in the given order after the radio's own nine.
TEST(BleRegistration, ServicesFollowEachOtherWithTheirLayout) {
    // An ASSERT that fails inside this lambda returns from the lambda only, skipping the steps
    // after it.
    vorn_test_run([] {
        netproc_calls_reset();
        netproc_reset();
        ASSERT_TRUE(netproc_start());
        // The radio's Appearance gets 0x00C0.
        const uint64_t before = netproc_call_log_next();
        EXPECT_TRUE(ble_worker_util_set_gap_appearance());
        for (const NetprocBleAttribute& a : database()) {
            if (a.handle == NETPROC_BLE_GAP_APPEARANCE_HANDLE) {
                ASSERT_EQ(a.length, 2);
                // The attribute value is little-endian, so 0x00C0 is stored as C0 then 00.
                EXPECT_EQ(a.value[0], 0xC0);
                EXPECT_EQ(a.value[1], 0x00);
            }
        }
        const std::vector<NetprocCallEntry> search = calls_since(before);
        // Guards the back() calls below, which are undefined on an empty vector.
        ASSERT_FALSE(search.empty());
        EXPECT_STREQ(search.back().name, "rsi_ble_set_local_att_value");
        EXPECT_STREQ(search.back().args, "handle=5 length=2");

        VornMessageQueue* queue = vorn_message_queue_alloc(5, sizeof(void*));
        BleServiceEntryDict dict;
        ble_service_entry_dict_init(&dict);
        // Deliberately different from index order, so the handles show that placement follows
        // registration. With the first free handle at 10, the services start at 10 (Nordic UART),
        // 18 (Device Information), 25 (Battery), 32 (HM10) and 38 (Device Events).
        const uint16_t order[] = {BleServiceIndexNordicUart, BleServiceIndexDeviceInfo,
                                  BleServiceIndexBattery, BleServiceIndexHm10Uart,
                                  BleServiceIndexDeviceEvents};
        uint16_t expected_start = NETPROC_BLE_OWN_LAST_HANDLE + 1;
        BleServiceObject* services[BleServiceIndexCount] = {};
        for (uint16_t index : order) {
            BleServiceObject* service = ble_service_alloc(service_config[index], queue, nullptr);
            // Stored by index rather than by registration order, so the later checks can find a
            // service whatever its place in the sequence.
            services[index] = service;
            if (index == BleServiceIndexDeviceInfo) {
                // A 250-byte value is entered cut to the radio's 240.
                const uint8_t value[250] = {0x41};
                // The value has to be set before registration, which is when it is entered in the
                // radio's database. The resulting length is checked further down.
                ble_characteristic_set_data_from_remote(service->chars[0], value, sizeof value);
            }
            ASSERT_TRUE(ble_worker_util_register_service(&dict, service));
            EXPECT_EQ(service->handle, expected_start) << service->config->name;
            expected_start = (uint16_t)(expected_start + kServices[index].span);
        }

        const std::vector<NetprocBleAttribute> db = database();
        // Returns a pointer into db, valid only while that vector lives unchanged, or null when
        // the handle is absent.
        auto at = [&](uint16_t handle) -> const NetprocBleAttribute* {
            for (const NetprocBleAttribute& a : db)
                if (a.handle == handle) return &a;
            return nullptr;
        };
        // Nordic UART at 10: service, Rx decl+value, Tx decl+value+CCCD, Cnt decl+value.
        const uint16_t h = services[BleServiceIndexNordicUart]->handle;
        struct Row {
            uint16_t offset;
            uint16_t type;  // 0: the characteristic's own UUID
            uint8_t property;
            uint16_t length;
        };
        // A service declaration holds just the 16-byte UUID. A characteristic declaration holds
        // one property byte, a two-byte value handle and the 16-byte UUID, hence 19. The CCCD is
        // two bytes, readable and writable (0x0A).
        const Row rows[] = {
            {0, 0x2800, 0x02, 16}, {1, 0x2803, 0x02, 19}, {2, 0, 0x08, 237},     {3, 0x2803, 0x02, 19},
            {4, 0, 0x22, 237},     {5, 0x2902, 0x0A, 2},  {6, 0x2803, 0x02, 19}, {7, 0, 0x0A, 4},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.offset);
            const NetprocBleAttribute* a = at((uint16_t)(h + row.offset));
            ASSERT_NE(a, nullptr);
            if (row.type != 0) {
                EXPECT_EQ(a->type.size, 2);
                EXPECT_EQ(a->type.bytes[0] | (a->type.bytes[1] << 8), row.type);
            } else {
                EXPECT_EQ(a->type.size, 16);
                EXPECT_EQ(a->config_bitmap, 0x10);
            }
            EXPECT_EQ(a->property, row.property);
            EXPECT_EQ(a->length, row.length);
        }
        // Nordic UART spans offsets 0 to 7, so offset 8 must already be the next registered
        // service, Device Information at 18.
        EXPECT_EQ(at((uint16_t)(h + 8))->handle, services[BleServiceIndexDeviceInfo]->handle);
        // The Tx declaration read back: [properties, value handle LE, UUID].
        const NetprocBleAttribute* tx_decl = at((uint16_t)(h + 3));
        EXPECT_EQ(tx_decl->value[0], 0x22);
        // The declaration at 13 has to point at the value right after it, 14; the CCCD then
        // follows at 15.
        EXPECT_EQ(tx_decl->value[1] | (tx_decl->value[2] << 8), h + 4);
        EXPECT_EQ(services[BleServiceIndexNordicUart]->chars[1]->handle, h + 4);
        EXPECT_EQ(services[BleServiceIndexNordicUart]->chars[1]->cccd_handle, h + 5);
        // Rx is write-only (0x08) and neither notifies nor indicates, so it gets no CCCD, and 0
        // marks that.
        EXPECT_EQ(services[BleServiceIndexNordicUart]->chars[0]->cccd_handle, 0);
        // Offset 2 is the value of the first characteristic, after the service declaration and its
        // own declaration.
        EXPECT_EQ(at((uint16_t)(services[BleServiceIndexDeviceInfo]->handle + 2))->length, 240);
        // Every value and CCCD handle leads back to its characteristic.
        for (BleServiceObject* service : services) {
            for (uint8_t i = 0; i < service->config->char_count; ++i) {
                BleServiceEntry entry;
                ASSERT_TRUE(ble_service_entry_dict_get(&dict, service->chars[i]->handle, &entry));
                EXPECT_EQ(entry.service, service);
                EXPECT_EQ(entry.char_index, i);
                // Both handles of a characteristic resolve to the same index, so a subscription
                // change can be matched to the characteristic it belongs to.
                if (service->chars[i]->cccd_handle != 0) {
                    ASSERT_TRUE(ble_service_entry_dict_get(&dict, service->chars[i]->cccd_handle, &entry));
                    EXPECT_EQ(entry.char_index, i);
                }
            }
        }

        // A stop of the processor forgets the database; calls then fail.
        netproc_stop();
        EXPECT_TRUE(database().empty());
        uuid_t uuid;
        ble_prepare_uuid(&ble_service_config_battery.uuid, 2, &uuid);
        rsi_ble_resp_add_serv_t response;
        EXPECT_NE(rsi_ble_add_service(uuid, &response), 0);
    });
}

TEST(BleRegistration, RefusalsAndTheMissingAppearance) {
    vorn_test_run([] {
        netproc_calls_reset();
        netproc_reset();
        // Set after the reset and before the start, and switched off again at the end of the test
        // so that it does not stay set.
        netproc_ble_set_without_appearance(true);
        ASSERT_TRUE(netproc_start());
        const uint64_t before = netproc_call_log_next();
        // Without the attribute the search finds no handle, so the helper must return false and
        // must not attempt the write.
        EXPECT_FALSE(ble_worker_util_set_gap_appearance());
        for (const NetprocCallEntry& e : calls_since(before))
            EXPECT_STRNE(e.name, "rsi_ble_set_local_att_value");
        EXPECT_NE(vorn_test_log().find("Exit"), std::string::npos);

        // The radio refuses the service: registration fails and nothing is kept.
        NetprocFault fault = {};
        fault.kind = NetprocFaultFail;
        strcpy(fault.call, "rsi_ble_add_service");
        // One refusal only: the same battery object registers successfully further down.
        fault.count = 1;
        fault.status = 0x4E60;
        ASSERT_TRUE(netproc_fault_add(&fault));
        VornMessageQueue* queue = vorn_message_queue_alloc(5, sizeof(void*));
        BleServiceEntryDict dict;
        ble_service_entry_dict_init(&dict);
        BleServiceObject* battery = ble_service_alloc(&ble_service_config_battery, queue, nullptr);
        EXPECT_FALSE(ble_worker_util_register_service(&dict, battery));
        // The object must hold no handler after the refusal, which leaves it fit for the second
        // attempt.
        EXPECT_EQ(battery->service_handler, nullptr);
        // A refused attribute is logged and the rest goes on.
        fault.count = 1;
        // The struct is reused, so the fault kind and status 0x4E60 carry over and only the
        // targeted call and its timing change.
        strcpy(fault.call, "rsi_ble_add_attribute");
        fault.after = 1;
        ASSERT_TRUE(netproc_fault_add(&fault));
        EXPECT_TRUE(ble_worker_util_register_service(&dict, battery));
        EXPECT_NE(vorn_test_log().find("Status: 4E60"), std::string::npos);
        // Handles keep counting past the refused attribute. From the service handle, Battery Level
        // takes offsets 1 to 3 and Battery Status 4 to 6, so the last CCCD is still at 6, as if
        // nothing had been refused.
        EXPECT_EQ(battery->chars[1]->cccd_handle, battery->handle + 6);
        netproc_stop();
        netproc_ble_set_without_appearance(false);
    });
}

}  // namespace

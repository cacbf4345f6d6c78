// The boot record in the M4 flash at 0x081F0000 (512 bytes), read in place by the firmware.
//
// Notes: read-only on the bus (flash is not written through register accesses); the simulator or a test
// fills it with sim_boot_record_set. Erased flash reads 0xFF.
#include <string.h>

#include "sim_bus/bus.h"
#include "sim_models/boot_record.h"

namespace {

uint8_t g_record[SimBootRecordSize];

uint32_t boot_record_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    uint32_t value = 0;
    memcpy(&value, g_record + offset, size);
    return value;
}

void boot_record_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)value;
    (void)size;
    sim_bus_fail(SimBootRecordAddress + offset, "write to flash");
}

}  // namespace

extern "C" {

void sim_boot_record_reset(void) {
    memset(g_record, 0xFF, sizeof g_record);
}

void sim_boot_record_map(void) {
    const SimBusRegion region = {"boot record",    SimBootRecordAddress, SimBootRecordSize, SimBusWidthAny,
                                 boot_record_read, boot_record_write,    g_record};
    sim_bus_map(&region);
}

void sim_boot_record_set(const uint8_t* data, size_t size) {
    if (size > sizeof g_record) size = sizeof g_record;
    memset(g_record, 0xFF, sizeof g_record);
    memcpy(g_record, data, size);
}

const uint8_t* sim_boot_record_storage(void) {
    return g_record;
}

}  // extern "C"

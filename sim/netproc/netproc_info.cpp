#include "netproc/netproc_info.h"

#include <mutex>
#include <string.h>

namespace {

// A plausible release of the processor's firmware, and a BLE address in the same vendor block as the
// station's default MAC, so a fresh simulator reports real-looking values.
constexpr NetprocFirmwareVersion kDefaultVersion = {0x1, 0xb, 2, 10, 3, 1, 0, 0x0105};
constexpr uint8_t kDefaultBleAddress[6] = {0x5b, 0x4a, 0x39, 0x3e, 0x6b, 0x88};

struct Info {
    NetprocFirmwareVersion version;
    uint8_t ble_address[6];
    uint8_t boot_record[NETPROC_BOOT_RECORD_SIZE];
};

std::mutex g_lock;
Info defaults() {
    Info info = {};
    info.version = kDefaultVersion;
    memcpy(info.ble_address, kDefaultBleAddress, 6);
    return info;
}

Info g = defaults();

}  // namespace

extern "C" {

void netproc_info_set_firmware_version(const NetprocFirmwareVersion* version) {
    std::lock_guard<std::mutex> hold(g_lock);
    g.version = *version;
}

void netproc_info_get_firmware_version(NetprocFirmwareVersion* version) {
    std::lock_guard<std::mutex> hold(g_lock);
    *version = g.version;
}

void netproc_info_set_ble_address(const uint8_t address[6]) {
    std::lock_guard<std::mutex> hold(g_lock);
    memcpy(g.ble_address, address, 6);
}

void netproc_info_get_ble_address(uint8_t address[6]) {
    std::lock_guard<std::mutex> hold(g_lock);
    memcpy(address, g.ble_address, 6);
}

uint8_t* netproc_info_boot_record(void) {
    return g.boot_record;
}

void netproc_info_reset(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    g = defaults();
}

}  // extern "C"

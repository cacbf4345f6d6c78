// Simulator stand-ins of the chip SDK's calls that ask the network processor about itself: its firmware
// version and its BLE address. Both are processor commands on the call path (logged, failable, with the
// command latency) and fail while the processor is not started.
#include "chip_sdk/rsi_bt.h"
#include "chip_sdk/sl_wifi.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_info.h"

namespace {

const char* const kCalls[] = {
    "sl_wifi_get_firmware_version",
    "rsi_bt_get_local_device_address",
};
const bool g_declared = [] {
    netproc_calls_declare(kCalls, sizeof kCalls / sizeof *kCalls);
    return true;
}();

}  // namespace

extern "C" {

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_get_firmware_version", true, "%s", "")) {
        if (version == nullptr) {
            status = SL_STATUS_NULL_POINTER;
        } else if (!netproc_is_running()) {
            status = SL_STATUS_NOT_INITIALIZED;
        } else {
            NetprocFirmwareVersion v;
            netproc_info_get_firmware_version(&v);
            version->chip_id = v.chip_id;
            version->rom_id = v.rom_id;
            version->major = v.major;
            version->minor = v.minor;
            version->security_version = v.security_version;
            version->patch_num = v.patch_num;
            version->customer_id = v.customer_id;
            version->build_num = v.build_num;
        }
    }
    return netproc_call_end(&call, status);
}

int32_t rsi_bt_get_local_device_address(uint8_t* address) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "rsi_bt_get_local_device_address", true, "%s", "")) {
        if (address == nullptr) {
            status = SL_STATUS_NULL_POINTER;
        } else if (!netproc_is_running()) {
            status = SL_STATUS_NOT_INITIALIZED;
        } else {
            netproc_info_get_ble_address(address);
        }
    }
    return int32_t(netproc_call_end(&call, status));
}

}  // extern "C"

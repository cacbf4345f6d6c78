// Device Information: values come from the host; each takes the size of the host's first value.
#include "ble_service_config.h"

namespace {

const BleCharacteristicDescriptor device_info_service_characteristics[] = {
    {0, {.uuid16 = 0x2A25}, 2, BLE_CHAR_PROP_READ, 0, 0, "Serial Number"},
    {1, {.uuid16 = 0x2A27}, 2, BLE_CHAR_PROP_READ, 0, 0, "Hardware Revision"},
    {2, {.uuid16 = 0x2A26}, 2, BLE_CHAR_PROP_READ, 0, 0, "Software Revision"},
};

}  // namespace

const BleServiceDescriptor ble_service_config_device_info = {
    {.uuid16 = 0x180A},
    2,
    BleServiceIndexDeviceInfo,
    sizeof device_info_service_characteristics / sizeof device_info_service_characteristics[0],
    BleServiceInitMethodRemote,
    device_info_service_characteristics,
    "Device Information",
    nullptr,
    nullptr,
};

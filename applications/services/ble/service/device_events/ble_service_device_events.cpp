// Device Events: a 4-byte flag word the host raises, indicated to the phone.
#include "ble_service_config.h"

namespace {

const BleCharacteristicDescriptor device_events_service_characteristics[] = {
    {0,
     {.uuid128 = {0xaf, 0x56, 0x9d, 0x01, 0x71, 0x6a, 0x45, 0x2d, 0xbe, 0x64, 0x66, 0xe4, 0x65, 0x76, 0x6c,
                  0x29}},
     16,
     BLE_CHAR_PROP_READ | BLE_CHAR_PROP_INDICATE,
     4,
     0,
     "Event Flags"},
};

}  // namespace

const BleServiceDescriptor ble_service_config_device_events = {
    {.uuid128 = {0xaf, 0x56, 0x9d, 0x00, 0x71, 0x6a, 0x45, 0x2d, 0xbe, 0x64, 0x66, 0xe4, 0x65, 0x76, 0x6c,
                 0x29}},
    16,
    BleServiceIndexDeviceEvents,
    sizeof device_events_service_characteristics / sizeof device_events_service_characteristics[0],
    BleServiceInitMethodRemote,
    device_events_service_characteristics,
    "Device Events",
    nullptr,
    nullptr,
};

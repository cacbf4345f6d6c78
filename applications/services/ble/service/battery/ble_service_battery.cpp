// Battery: level (one byte) and status (three bytes), both readable and notified.
#include "ble_service_config.h"

namespace {

// Describes the Battery Service as two constant tables. The service descriptor points at the
// characteristic array and derives its count from the array's size, here 2, so an added row is
// counted without a second edit.
const BleCharacteristicDescriptor battery_service_characteristics[] = {
    {0, {.uuid16 = 0x2A19}, 2, BLE_CHAR_PROP_READ | BLE_CHAR_PROP_NOTIFY, 1, 0, "Battery Level"},
    {1, {.uuid16 = 0x2BED}, 2, BLE_CHAR_PROP_READ | BLE_CHAR_PROP_NOTIFY, 3, 0, "Battery Status"},
};

}  // namespace

const BleServiceDescriptor ble_service_config_battery = {
    {.uuid16 = 0x180F},
    2,
    BleServiceIndexBattery,
    sizeof battery_service_characteristics / sizeof battery_service_characteristics[0],
    BleServiceInitMethodLocal,
    battery_service_characteristics,
    "Battery Service",
    nullptr,
    nullptr,
};

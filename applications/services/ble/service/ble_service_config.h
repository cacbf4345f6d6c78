#pragma once

// The five built-in GATT services, in BleServiceIndex order.

#include "ble_service_config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const BleServiceDescriptor ble_service_config_device_info;
extern const BleServiceDescriptor ble_service_config_battery;
extern const BleServiceDescriptor ble_service_config_nordic_uart;
extern const BleServiceDescriptor ble_service_config_hm10_uart;
extern const BleServiceDescriptor ble_service_config_device_events;

extern const BleServiceDescriptor* const service_config[BleServiceIndexCount];

#ifdef __cplusplus
}
#endif

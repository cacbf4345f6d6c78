#pragma once

// The network processor's device configuration for the Wi-Fi station (the service starts it with this).

#include "chip_sdk/sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const sl_wifi_device_configuration_t wifi_config_client;

#ifdef __cplusplus
}
#endif

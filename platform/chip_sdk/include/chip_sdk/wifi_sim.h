// Simulator only: what the Wi-Fi driver stand-ins were given, for tests.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "chip_sdk/sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Host side, power-on: the driver forgets everything (callbacks, profiles, credentials, configuration). */
void chip_sdk_wifi_sim_reset(void);
/** The device configuration of the last sl_wifi_init, copied; false when there was none. */
bool chip_sdk_wifi_sim_device_configuration(sl_wifi_device_configuration_t* out);
/** The advanced client configuration last set; false when there was none. */
bool chip_sdk_wifi_sim_advanced_configuration(sl_wifi_advanced_client_configuration_t* out);
/** Data frames the radio accepted from the firmware since power-on. */
uint32_t chip_sdk_wifi_sim_frames_sent(void);

/** Receives each data frame the radio accepted, on the sending thread, before the send returns. */
typedef void (*ChipSdkWifiSimRadioTx)(const uint8_t* frame, uint16_t length, void* context);
/** Sets where accepted frames go (null: nowhere); kept across chip_sdk_wifi_sim_reset. */
void chip_sdk_wifi_sim_set_radio_tx(ChipSdkWifiSimRadioTx function, void* context);

#ifdef __cplusplus
}
#endif

#pragma once

// Conversions between the WifiControl records and the chip SDK's: statuses, security modes, network names
// and scan results. No state.

#include <stddef.h>

#include "chip_sdk/sl_wifi.h"
#include "wifi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The chip SDK's status as the host reads it: 0 Ok; scan not possible; AP not found; authentication
 * failed (two codes); anything else Error. */
WifiStatus wifi_decode_sl_status(sl_status_t status);
/** The host's security mode for a connect; Unsupported, and anything above it, configures an open network. */
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode);
/** A scan record's security code as the host reads it; codes the SDK does not define are Unsupported. */
WifiSecurityMode wifi_decode_security_mode(sl_wifi_security_t security);
/** The request's 34-byte name field as the SDK's SSID: at most 32 bytes, up to the first NUL. */
sl_wifi_ssid_t wifi_encode_ssid(const uint8_t ssid[WIFI_SSID_FIELD_SIZE]);
/** The pass-phrase's length within its 64-byte field (up to the first NUL). */
size_t wifi_passphrase_length(const uint8_t passphrase[WIFI_PASSPHRASE_FIELD_SIZE]);
/** Packs at most 28 of count records into out and sets its count. */
void wifi_pack_scan_results(WifiScanResults* out, const sl_wifi_extended_scan_result_t* records,
                            size_t count);

#ifdef __cplusplus
}
#endif

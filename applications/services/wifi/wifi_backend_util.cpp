/*
 * Translates between the packed host records and the chip SDK's types, in both directions.
 * Requests go outward through the encoders, while SDK statuses and scan records come back through
 * the decoders. Packing scan results decodes each copied record's security code on the way.
 * Nothing is kept between calls.
 */
#include "wifi_backend_util.h"

#include <string.h>

// Timeout, AlreadyConnected, AlreadyDisconnected and ConfigurationFailed never come from here; an
// SDK code without its own case becomes Error.
WifiStatus wifi_decode_sl_status(sl_status_t status) {
    switch (status) {
        case SL_STATUS_OK:
            return WifiStatusOk;
        case SL_STATUS_SI91X_SCAN_NOT_POSSIBLE:
            return WifiStatusScanNotPossible;
        case SL_STATUS_SI91X_NO_AP_FOUND:
            return WifiStatusAccessPointNotFound;
        case SL_STATUS_SI91X_AUTHENTICATION_FAILED:
        case SL_STATUS_SI91X_KEY_HANDSHAKE_FAILED:
            return WifiStatusAuthenticationFailed;
        default:
            return WifiStatusError;
    }
}

sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode) {
    switch (mode) {
        case WifiSecurityModeOpen:
            return SL_WIFI_OPEN;
        case WifiSecurityModeWpa:
            return SL_WIFI_WPA;
        case WifiSecurityModeWpa2:
            return SL_WIFI_WPA2;
        case WifiSecurityModeWep:
            return SL_WIFI_WEP;
        case WifiSecurityModeWpaWpa2Mixed:
            return SL_WIFI_WPA_WPA2_MIXED;
        case WifiSecurityModeWpa3:
            return SL_WIFI_WPA3;
        case WifiSecurityModeWpa3Transition:
            return SL_WIFI_WPA3_TRANSITION;
        default:
            return SL_WIFI_OPEN;
    }
}

WifiSecurityMode wifi_decode_security_mode(sl_wifi_security_t security) {
    // A switch, not a table: a record with a code the SDK does not define must not read past one.
    switch (security) {
        case SL_WIFI_OPEN:
            return WifiSecurityModeOpen;
        case SL_WIFI_WPA:
            return WifiSecurityModeWpa;
        case SL_WIFI_WPA2:
            return WifiSecurityModeWpa2;
        case SL_WIFI_WEP:
            return WifiSecurityModeWep;
        case SL_WIFI_WPA_WPA2_MIXED:
            return WifiSecurityModeWpaWpa2Mixed;
        case SL_WIFI_WPA3:
            return WifiSecurityModeWpa3;
        case SL_WIFI_WPA3_TRANSITION:
            return WifiSecurityModeWpa3Transition;
        default:
            return WifiSecurityModeUnsupported;
    }
}

sl_wifi_ssid_t wifi_encode_ssid(const uint8_t ssid[WIFI_SSID_FIELD_SIZE]) {
    sl_wifi_ssid_t out;
    // Clears the bytes after the name too, since the copy below fills only length of them.
    memset(&out, 0, sizeof out);
    size_t length = 0;
    while (length < WIFI_SSID_MAX_LENGTH && ssid[length] != 0) ++length;
    // A name starting with NUL gives length 0 and copies nothing; 34 non-zero bytes give 32,
    // leaving out the last two.
    memcpy(out.value, ssid, length);
    out.length = (uint8_t)length;
    return out;
}

// Returns 64 when the field holds no NUL, so the bytes must be used with this length, not as a C
// string.
size_t wifi_passphrase_length(const uint8_t passphrase[WIFI_PASSPHRASE_FIELD_SIZE]) {
    size_t length = 0;
    while (length < WIFI_PASSPHRASE_FIELD_SIZE && passphrase[length] != 0) ++length;
    return length;
}

void wifi_pack_scan_results(WifiScanResults* out, const sl_wifi_extended_scan_result_t* records,
                            size_t count) {
    // With 40 records, the first 28 are kept in their given order; with 0, records is not read.
    const size_t n = count < WIFI_SCAN_RESULTS_MAX ? count : WIFI_SCAN_RESULTS_MAX;
    for (size_t i = 0; i < n; ++i) {
        memcpy(out->results[i].ssid, records[i].ssid, WIFI_SSID_FIELD_SIZE);
        out->results[i].security_mode = wifi_decode_security_mode(records[i].security_mode);
        out->results[i].rssi = records[i].rssi;
    }
    // The clamp to 28 makes this narrowing lossless. Entries from n onward keep their previous
    // contents, so readers must stop at count.
    out->count = (uint8_t)n;
}

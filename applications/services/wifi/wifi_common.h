#pragma once

// The WifiControl channel's records (host to device: requests; device to host: responses and unasked state
// reports). Packed, little-endian, every enumeration one unsigned byte.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t WifiRequestType;
enum {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4, /**< the device's unasked reports */
    WifiRequestTypeForget = 5,      /**< defined, not served */
    WifiRequestTypeDeinit = 6,      /**< defined, not served */
    WifiRequestTypeMax = 7,
};

typedef uint8_t WifiSecurityMode;
enum {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
    WifiSecurityModeMax = 8,
};

typedef uint8_t WifiStatus;
enum {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
    WifiStatusMax = 9,
};

typedef uint8_t WifiBackendState;
enum {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
};

#define WIFI_SSID_FIELD_SIZE 34u
#define WIFI_SSID_MAX_LENGTH 32u
#define WIFI_PASSPHRASE_FIELD_SIZE 64u
#define WIFI_REQUEST_SIZE 100u
#define WIFI_RESPONSE_SIZE 1016u
#define WIFI_SCAN_RESULTS_MAX 28u
#define WIFI_HW_ADDRESS_SIZE 6u

typedef struct __attribute__((packed)) {
    uint8_t ssid[WIFI_SSID_FIELD_SIZE];             /**< NUL-terminated or -padded; 32 characters are used */
    uint8_t passphrase[WIFI_PASSPHRASE_FIELD_SIZE]; /**< NUL-terminated unless all 64 are used */
    WifiSecurityMode security_mode;
} WifiCredentials;

typedef struct __attribute__((packed)) {
    WifiRequestType type;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            WifiCredentials credentials;
        } connect_request;
    };
} WifiRequest;

typedef struct __attribute__((packed)) {
    uint8_t
        ssid[WIFI_SSID_FIELD_SIZE]; /**< as the scan record holds it: no terminator when all 34 are used */
    WifiSecurityMode security_mode;
    uint8_t rssi; /**< the scan record's signal byte, unchanged */
} WifiScanResult;

typedef struct __attribute__((packed)) {
    WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
    uint8_t count;
} WifiScanResults;

typedef struct __attribute__((packed)) {
    WifiBackendState state;
    uint8_t bssid[6]; /**< zero unless Connected */
    uint8_t pad;
    int32_t rssi;     /**< zero unless Connected */
    uint16_t channel; /**< zero unless Connected */
} WifiBackendInfo;

typedef struct __attribute__((packed)) {
    WifiRequestType type; /**< the request's; BackendInfo in unasked reports */
    WifiStatus status;
    uint8_t pad[2];
    union __attribute__((packed)) {
        uint8_t hw_address[WIFI_HW_ADDRESS_SIZE];
        WifiScanResults scan_results;
        WifiBackendInfo backend_info;
        uint8_t body[WIFI_RESPONSE_SIZE - 4];
    };
} WifiResponse;

#ifdef __cplusplus
static_assert(sizeof(WifiCredentials) == 99, "WifiCredentials is 99 bytes");
static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "WifiRequest is 100 bytes");
static_assert(sizeof(WifiScanResult) == 36, "WifiScanResult is 36 bytes");
static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "WifiResponse is 1016 bytes");
static_assert(__builtin_offsetof(WifiResponse, scan_results.count) == 1012, "scan count at 1012");
static_assert(__builtin_offsetof(WifiResponse, backend_info.rssi) == 12, "report rssi at 12");
static_assert(__builtin_offsetof(WifiResponse, backend_info.channel) == 16, "report channel at 16");
}
#endif

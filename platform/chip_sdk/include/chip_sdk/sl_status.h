// Chip SDK: status values of the Wi-Fi and network calls. 0 is success; the 0x1xxxx range comes from the
// network processor's own firmware.
#pragma once

#include <stdint.h>

typedef uint32_t sl_status_t;

#define SL_STATUS_OK 0x0000u
#define SL_STATUS_FAIL 0x0001u
#define SL_STATUS_INVALID_STATE 0x0002u
#define SL_STATUS_NOT_READY 0x0003u
#define SL_STATUS_BUSY 0x0004u
#define SL_STATUS_IN_PROGRESS 0x0005u
#define SL_STATUS_TIMEOUT 0x0007u
#define SL_STATUS_NOT_FOUND 0x000Cu
#define SL_STATUS_NOT_SUPPORTED 0x000Fu
#define SL_STATUS_NOT_INITIALIZED 0x0011u
#define SL_STATUS_ALREADY_INITIALIZED 0x0012u
#define SL_STATUS_INVALID_PARAMETER 0x0021u
#define SL_STATUS_NULL_POINTER 0x0022u
#define SL_STATUS_WIFI_NOT_CONNECTED 0x0B41u

/** The network processor cannot scan now (for example while it joins a network). */
#define SL_STATUS_SI91X_SCAN_NOT_POSSIBLE 0x10002u
/** No access point with the asked name answered. */
#define SL_STATUS_SI91X_NO_AP_FOUND 0x10003u
/** The access point refused the authentication. */
#define SL_STATUS_SI91X_AUTHENTICATION_FAILED 0x10008u
/** The key handshake failed: a wrong pass-phrase. */
#define SL_STATUS_SI91X_KEY_HANDSHAKE_FAILED 0x10028u

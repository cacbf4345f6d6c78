// The network processor's Wi-Fi station and the air around it.
//
// The air is a list of access points (from the scenario file) and timed events that change them. The station
// scans it, joins an access point with its pass-phrase checked, follows its beacons (a loss after
// beacon_missed_count beacons of 102.4 ms), tries to re-associate every scan_interval seconds, and reports
// what happens as module-state events, as the processor does:
//   join:        0x10 (scanning), 0x40 (authenticating), then 0x80 (associated) with the command's answer;
//   beacon loss: 0x90 reason 1, then per attempt 0x10, and 0x80 once it is back, 0x90 reason 3 when the
//                access point is gone, 0x90 reason 2 when its pass-phrase no longer matches;
//   disconnect:  0x90 reason 6.
// Answers: an unknown network fails the join with 0x10003 after 400 ms, a wrong pass-phrase with 0x10028
// and an open request to a secured network with 0x10008, each after 600 ms; a good join succeeds after
// 250 ms; a scan takes 1500 ms and a scan during a join is refused with 0x10002.
//
// Host side: the air's set-up and the on-demand events. Firmware side (the stand-ins, inside a call): the
// station's commands.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "chip_sdk/sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETPROC_WIFI_SSID_MAX 32u
#define NETPROC_WIFI_PASSPHRASE_MAX 64u
#define NETPROC_WIFI_AP_MAX 128u
#define NETPROC_WIFI_EVENT_MAX 256u
#define NETPROC_WIFI_EVENT_NAME_MAX 48u
/** A TAP device's name with its terminator (IFNAMSIZ). */
#define NETPROC_WIFI_TAP_NAME_MAX 16u
/** The stored scan results keep at most this many networks. */
#define NETPROC_WIFI_SCAN_RECORDS_MAX 64u

#define NETPROC_WIFI_SCAN_MS 1500u
#define NETPROC_WIFI_JOIN_MS 250u
#define NETPROC_WIFI_NOT_FOUND_MS 400u
#define NETPROC_WIFI_AUTH_FAIL_MS 600u
#define NETPROC_WIFI_BEACON_US 102400u

typedef struct {
    uint8_t ssid[NETPROC_WIFI_SSID_MAX];
    uint8_t ssid_length;
    uint8_t
        security; /**< sl_wifi_security_t; any byte, so that codes the driver does not know can be tried */
    uint8_t passphrase[NETPROC_WIFI_PASSPHRASE_MAX];
    uint8_t passphrase_length;
    uint8_t bssid[6];
    uint8_t channel;
    int32_t rssi; /**< dBm */
    bool present; /**< on the air at power-on */
    bool beaconing;
    char tap[NETPROC_WIFI_TAP_NAME_MAX]; /**< the TAP device its network is; empty: air.sock */
} NetprocWifiAp;

typedef enum {
    NetprocWifiAirAppear = 0,
    NetprocWifiAirDisappear,
    NetprocWifiAirBeaconsStop,
    NetprocWifiAirBeaconsResume,
    NetprocWifiAirPassphrase,
    NetprocWifiAirRssi,
} NetprocWifiAirType;

typedef struct {
    char name[NETPROC_WIFI_EVENT_NAME_MAX]; /**< may be empty */
    int64_t at_ms;                          /**< the firmware's tick; negative: only on demand */
    NetprocWifiAirType type;
    uint32_t ap; /**< index into the access points */
    uint8_t passphrase[NETPROC_WIFI_PASSPHRASE_MAX];
    uint8_t passphrase_length;
    int32_t rssi;
} NetprocWifiAirEvent;

/** Host side, before the firmware runs: the air and the station's MAC address (copied). */
void netproc_wifi_set_air(const NetprocWifiAp* aps, size_t ap_count, const NetprocWifiAirEvent* events,
                          size_t event_count);
void netproc_wifi_set_mac(const uint8_t mac[6]);
size_t netproc_wifi_ap_count(void);
/** The index of the access point with this SSID, or -1. */
int32_t netproc_wifi_ap_find(const char* ssid);
/** Host side: a copy of access point index as the scenario set it up; false past the list. */
bool netproc_wifi_ap_get(size_t index, NetprocWifiAp* out);
/** Any context: the index of the access point the station is associated with now, or -1. */
int32_t netproc_wifi_associated_ap(void);
/** Host side, any time: fires an event now (in simulated time, at the running context's next safe point).
 * A named one must exist: false otherwise. */
bool netproc_wifi_fire(const NetprocWifiAirEvent* event);
bool netproc_wifi_fire_named(const char* name);

/* The station's commands; firmware context, inside a stand-in call. */
void netproc_wifi_get_mac(uint8_t mac[6]);
void netproc_wifi_set_advanced(const sl_wifi_advanced_client_configuration_t* configuration);
/** SL_STATUS_IN_PROGRESS: the scan runs and ends with SL_WIFI_SCAN_RESULT_EVENT. */
uint32_t netproc_wifi_scan_start(void);
/** Copies at most max stored results; their number. */
size_t netproc_wifi_scan_results(sl_wifi_extended_scan_result_t* out, size_t max);
void netproc_wifi_scan_flush(void);
/** Starts a join; its outcome is the answer netproc_response_wait gets. */
void netproc_wifi_join(const sl_wifi_ssid_t* ssid, sl_wifi_security_t security, const uint8_t* passphrase,
                       size_t passphrase_length);
/** Leaves the network (no-op when not on one). */
void netproc_wifi_leave(void);
/** 0 with the association's channel and BSSID, or SL_STATUS_WIFI_NOT_CONNECTED. */
uint32_t netproc_wifi_association(uint16_t* channel, uint8_t bssid[6]);
uint32_t netproc_wifi_signal(int32_t* rssi);

#ifdef __cplusplus
}
#endif

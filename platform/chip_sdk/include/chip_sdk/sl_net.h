// Chip SDK: the network interface calls (profiles, credentials, interface up and down) and the interface
// hooks the firmware implements, which sl_net_init, sl_net_up, sl_net_down and sl_net_deinit call in the
// caller's thread.
#pragma once

#include <stdint.h>

#include "chip_sdk/sl_status.h"
#include "chip_sdk/sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Interface ids here are 8 and 16, while sl_wifi_interface_t uses 1 and 5 for the client; both are
// plain uint32_t, so the compiler accepts one in place of the other.
typedef uint32_t sl_net_interface_t;
#define SL_NET_WIFI_CLIENT_1_INTERFACE 8u
#define SL_NET_WIFI_AP_1_INTERFACE 16u

typedef uint32_t sl_net_profile_id_t;
#define SL_NET_PROFILE_ID_0 0u

// A client profile has no field for the pass-phrase: its config.credential_id names the credential
// by this number.
typedef uint32_t sl_net_credential_id_t;
#define SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID 1u

typedef uint32_t sl_net_credential_type_t;
#define SL_NET_WIFI_PSK 1u

typedef uint32_t sl_net_event_t;
typedef sl_status_t (*sl_net_event_handler_t)(sl_net_event_t event, sl_status_t status, void* data,
                                              uint32_t data_length);

// Zero-initialising the record selects mode 0, so a caller that wants IP configuration has to set
// mode explicitly.
typedef struct {
    uint8_t mode; /**< 0: no IP configuration (the network processor's stack is bypassed) */
    uint8_t type;
    uint8_t reserved[2];
} sl_net_ip_configuration_t;

typedef struct {
    sl_wifi_client_configuration_t config;
    sl_net_ip_configuration_t ip;
} sl_net_wifi_client_profile_t;

// Profile calls for either interface take this one type, so an access point profile would have the
// client layout too.
typedef sl_net_wifi_client_profile_t sl_net_profile_t;

sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* network_context,
                        sl_net_event_handler_t event_handler);
sl_status_t sl_net_deinit(sl_net_interface_t interface);
// Takes no network settings, only the id under which sl_net_set_profile files them for the same
// interface.
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_down(sl_net_interface_t interface);
sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               const sl_net_profile_t* profile);
sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               sl_net_profile_t* profile);
// The bytes are untyped: type says how to read them and credential_length how many there are.
sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type,
                                  const void* credential, uint32_t credential_length);

/* The firmware's interface hooks. */
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration, void* context,
                                    sl_net_event_handler_t event_handler);
// The hooks have C linkage, so a C++ definition must include this header or its mangled name will
// not link.
sl_status_t sl_net_wifi_client_deinit(sl_net_interface_t interface);
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
// Has the same signature as the client hook; only the name and the interface value tell them
// apart.
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration, void* context,
                                sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_ap_deinit(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);

#ifdef __cplusplus
}
#endif

#pragma once

// The chip SDK's BLE host interface as the BLE service uses it: the local attribute database (services,
// attributes, local values). Declared here from what the service needs; on sim the stand-ins act on the
// simulated network processor's BLE controller, on the target the SDK provides them.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSI_BLE_MAX_DATA_LEN 240u

typedef struct {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} uuid128_t;

/** A UUID as the radio takes it: a size of 2 or 16, three reserved bytes, then the value. */
typedef struct uuid_s {
    uint8_t size;
    uint8_t reserved[3];
    union {
        uint16_t val16;
        uint32_t val32;
        uuid128_t val128;
    } val;
} uuid_t;

typedef struct {
    void* serv_handler;    /**< the radio's handle of the service */
    uint16_t start_handle; /**< its declaration's attribute handle */
} rsi_ble_resp_add_serv_t;

typedef struct {
    void* serv_handler;
    uint16_t handle; /**< chosen by the caller */
    uint16_t reserved;
    uuid_t att_uuid; /**< the attribute's type */
    uint8_t property;
    uint8_t data[RSI_BLE_MAX_DATA_LEN];
    uint16_t data_len;
    uint8_t config_bitmap;
} rsi_ble_req_add_att_t;

typedef struct {
    uint16_t handle;
    uint16_t data_len;
    uint8_t data[RSI_BLE_MAX_DATA_LEN];
} rsi_ble_resp_local_att_value_t;

int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response);
int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* request);
int32_t rsi_ble_get_local_att_value(uint16_t handle, rsi_ble_resp_local_att_value_t* response);
int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* data);

#ifdef __cplusplus
}
#endif

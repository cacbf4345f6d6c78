#pragma once

// `ble_usart_echo`: brings the radio up by itself as a GATT server with a
// serial-style service (RX and TX characteristics in the Nordic UART layout),
// advertises as "HLX_Usart_Echo", tunes each connection (MTU 240, connection
// parameters, data length, 2M PHY), shows what a phone writes to RX and
// echoes it back as a TX notification. Its nested shell has the built-ins
// only.
//
// The radio's events reach a worker thread through a queue, in the order the
// radio reported them, each with its own copy of the record.

#include <stdbool.h>
#include <stdint.h>

#include "chip_sdk/rsi_ble.h"
#include "chip_sdk/rsi_bt.h"
#include "cli_shell.h"
#include "message_queue.h"
#include "pipe.h"
#include "thread.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_USART_ECHO_LOCAL_NAME "HLX_Usart_Echo"
#define BLE_USART_ECHO_ADV_DATA_SIZE 19u
#define BLE_USART_ECHO_MTU 240u
#define BLE_USART_ECHO_ATT_SIZE 240u

/** The worker's event kinds. */
typedef enum {
    BLEUsartEchoEventExit = 1,
    BLEUsartEchoEventAdvReport = 2,
    BLEUsartEchoEventConnected = 4,
    BLEUsartEchoEventDisconnected = 8,
    BLEUsartEchoEventPhyUpdateComplete = 16,
    BLEUsartEchoEventConnUpdate = 32,
    BLEUsartEchoEventDataLengthChange = 64,
    BLEUsartEchoEventReceveRemoteFeatures = 128,
    BLEUsartEchoEventMoreDataReq = 256,
    BLEUsartEchoEventWrite = 512,
    BLEUsartEchoEventDataTransmit = 1024,
    BLEUsartEchoEventMtu = 2048,
} BLEUsartEchoEvent;

typedef struct {
    VornString* msg;
    CliShell* shell;
    uint8_t state; /**< always Idle (0) */
    VornThread* thread;
    VornMessageQueue* events;
    uint16_t ble_att1_val_hndl; /**< RX value */
    uint16_t ble_att2_val_hndl; /**< TX value */
    bool conn_params_updated;
    uint8_t str_remote_address[18];
    uint8_t remote_dev_address[RSI_DEV_ADDR_LEN];
    uint8_t remote_features[8]; /**< the connected peer's, from its features event */
    uint8_t data_length_tries;  /**< failed data-length requests of this connection */
    uint8_t phy_tries;          /**< failed PHY requests of this connection */
    volatile bool exit;
    volatile bool running; /**< the worker has not ended */
} BLEUsartEchoApp;

/** The running tool's app, for the radio's callbacks (they carry no context). */
extern BLEUsartEchoApp* ble_usart_echo_app_instance;

void ble_usart_echo_command(PipeSide* pipe, VornString* args, void* context);
void ble_usart_echo_motd(void* context);
BLEUsartEchoApp* ble_usart_echo_app_start(CliShell* shell);
void ble_usart_echo_app_stop(BLEUsartEchoApp* app);
int32_t ble_usart_echo_app_thread_callback(void* context);

/** The service: its declaration, RX (write) and TX (notify, with its CCCD). */
void ble_usart_echo_app_add_simple_chat_serv(BLEUsartEchoApp* app);
void ble_usart_echo_app_add_char_serv_att(void* serv_handler, uint16_t handle, uint8_t val_prop,
                                          uint16_t att_val_handle, uuid_t att_val_uuid);
void ble_usart_echo_app_add_char_val_att(void* serv_handler, uint16_t handle, uuid_t att_type_uuid,
                                         uint8_t val_prop, const uint8_t* data, uint8_t data_len,
                                         uint8_t config_bitmap);
/** A UUID as written (most significant byte first) in the radio's 128-bit record. */
void ble_usart_echo_app_prepare_128bit_uuid(const uint8_t bytes[16], uuid_t* out);

#ifdef __cplusplus
}
#endif

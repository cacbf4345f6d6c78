// The two serial-over-BLE layouts phones' terminal apps know: Nordic UART and HM-10. 128-bit UUIDs are
// kept most significant byte first, as written.
#include "ble_service_config.h"

namespace {

#define NORDIC_UUID(n) \
    {                  \
        .uuid128 = {   \
            0x6e,      \
            0x40,      \
            0x00,      \
            n,         \
            0xb5,      \
            0xa3,      \
            0xf3,      \
            0x93,      \
            0xe0,      \
            0xa9,      \
            0xe5,      \
            0x0e,      \
            0x24,      \
            0xdc,      \
            0xca,      \
            0x9e       \
        }              \
    }
#define HM10_UUID(n) \
    {                \
        .uuid128 = { \
            0x00,    \
            0x00,    \
            0xff,    \
            n,       \
            0x00,    \
            0x00,    \
            0x10,    \
            0x00,    \
            0x80,    \
            0x00,    \
            0x00,    \
            0x80,    \
            0x5f,    \
            0x9b,    \
            0x34,    \
            0xfb     \
        }            \
    }

const BleCharacteristicDescriptor nordic_uart_service_characteristics[] = {
    {0, NORDIC_UUID(0x02), 16, BLE_CHAR_PROP_WRITE, 237, 0, "Uart Rx"},
    {1, NORDIC_UUID(0x03), 16, BLE_CHAR_PROP_READ | BLE_CHAR_PROP_INDICATE, 237, 0, "Uart Tx"},
    {2, NORDIC_UUID(0x04), 16, BLE_CHAR_PROP_READ | BLE_CHAR_PROP_WRITE, 4, 0, "Uart Cnt"},
};

const BleCharacteristicDescriptor hm10_uart_service_characteristics[] = {
    {0, HM10_UUID(0xe2), 16, BLE_CHAR_PROP_READ | BLE_CHAR_PROP_WRITE, 237, 0, "HM10 Rx"},
    {1, HM10_UUID(0xe1), 16, BLE_CHAR_PROP_READ | BLE_CHAR_PROP_NOTIFY, 237, 0, "HM10 Tx"},
};

}  // namespace

const BleServiceDescriptor ble_service_config_nordic_uart = {
    NORDIC_UUID(0x01),
    16,
    BleServiceIndexNordicUart,
    sizeof nordic_uart_service_characteristics / sizeof nordic_uart_service_characteristics[0],
    BleServiceInitMethodRemote,
    nordic_uart_service_characteristics,
    "Nordic UART",
    nullptr,
    nullptr,
};

const BleServiceDescriptor ble_service_config_hm10_uart = {
    HM10_UUID(0xe0),
    16,
    BleServiceIndexHm10Uart,
    sizeof hm10_uart_service_characteristics / sizeof hm10_uart_service_characteristics[0],
    BleServiceInitMethodRemote,
    hm10_uart_service_characteristics,
    "HM10 UART",
    nullptr,
    nullptr,
};

#pragma once

// The constant descriptions of the built-in GATT services and their characteristics.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A 16-bit UUID (little-endian number) or the 16 bytes of a 128-bit one, most significant first. */
typedef union {
    uint16_t uuid16;
    uint8_t uuid128[16];
} Char_UUID_t;

typedef uint16_t BleServiceIndex;
enum {
    BleServiceIndexDeviceInfo = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexNordicUart = 2,
    BleServiceIndexHm10Uart = 3,
    BleServiceIndexDeviceEvents = 4,
    BleServiceIndexCount = 5,
};

typedef uint8_t BleServiceInitMethod;
enum {
    BleServiceInitMethodLocal = 0,
    BleServiceInitMethodRemote = 1,
};

#define BLE_CHAR_PROP_READ 0x02u
#define BLE_CHAR_PROP_WRITE_NO_RESPONSE 0x04u
#define BLE_CHAR_PROP_WRITE 0x08u
#define BLE_CHAR_PROP_NOTIFY 0x10u
#define BLE_CHAR_PROP_INDICATE 0x20u

typedef struct {
    uint16_t intercom_index; /**< index within the service: the key of its records */
    Char_UUID_t uuid;
    uint8_t uuid_size; /**< 2 or 16 */
    uint8_t char_properties;
    uint8_t initial_data_size; /**< size and capacity at creation; 0: the first value sets both */
    uint8_t security_permissions;
    const char* name;
} BleCharacteristicDescriptor;

typedef struct {
    Char_UUID_t uuid;
    uint8_t uuid_size;
    BleServiceIndex index;
    uint8_t char_count;
    BleServiceInitMethod init_method; /**< descriptive only */
    const BleCharacteristicDescriptor* char_descriptors;
    const char* name;
    bool (*init)(void* context); /**< never called */
    bool (*run)(void* context);  /**< never called */
} BleServiceDescriptor;

#ifdef __cplusplus
}
#endif

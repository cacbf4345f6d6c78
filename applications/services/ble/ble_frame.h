#pragma once

// The frame of intercom channel Ble, shared by the system commands and the GATT services' frames: a
// 14-byte header (packed, little-endian) and the command's data. One frame per intercom message.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_FRAME_HEADER_SIZE 14u
#define BLE_FRAME_MAX_SIZE 1004u /**< header and data; fits one intercom frame */
#define BLE_FRAME_MAX_DATA_SIZE (BLE_FRAME_MAX_SIZE - BLE_FRAME_HEADER_SIZE)
#define BLE_FRAME_DATA_AREA_SIZE 1005u
#define BLE_ADDRESS_TEXT_SIZE 18u /**< "XX:XX:XX:XX:XX:XX" and its NUL */

typedef uint8_t BleCommandCode;

typedef uint8_t BleSystemCommand;
enum {
    BleCommandUnknown = 0,
    BleCommandInit = 1,
    BleCommandDeinit = 2,
    BleCommandEnable = 3,
    BleCommandDisable = 4,
    BleCommandGetStatus = 5,
    BleCommandSetStatus = 6,
    BleCommandForgetPairing = 7,
    BleCommandSetDeviceName = 8,
    BleCommandCount = 9,
};

typedef uint8_t BleIntercomFrameSource;
enum {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
};

typedef uint8_t BleIntercomFrameType;
enum {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
};

typedef uint8_t BleServiceStatus;
enum {
    BleServiceStatusReset = 0,
    BleServiceStatusInitialization = 1,
    BleServiceStatusReady = 2,
    BleServiceStatusAdvertising = 3,
    BleServiceStatusConnectable = 4,
    BleServiceStatusConnected = 5,
    BleServiceStatusError = 6,
    BleServiceStatusCount = 7,
};

typedef struct __attribute__((packed)) {
    uint8_t result;
    BleCommandCode command;
    uint16_t service_index;
    uint32_t num;
    BleIntercomFrameSource source;
    BleIntercomFrameType frame_type;
    uint32_t data_size;
} BleIntercomFrameHeader;

typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    uint8_t data[BLE_FRAME_DATA_AREA_SIZE];
} BleIntercomFrameGeneric;

/** The data of GetStatus answers and SetStatus pushes. */
typedef struct __attribute__((packed)) {
    uint8_t status; /**< BleServiceStatus */
    char remote_device_address[BLE_ADDRESS_TEXT_SIZE];
} BleState;

#ifdef __cplusplus
static_assert(sizeof(BleIntercomFrameHeader) == BLE_FRAME_HEADER_SIZE, "header layout");
static_assert(sizeof(BleState) == 19, "BleState layout");
}
#endif

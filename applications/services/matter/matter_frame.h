#pragma once

// The frames of channel Matter: one message type in both directions, always
// MATTER_FRAME_SIZE bytes, little-endian and packed. Every frame the device
// builds is zero-filled before its fields are set.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_FRAME_SIZE 538
#define MATTER_FRAME_BODY_SIZE 536
#define MATTER_HARDWARE_VERSION_STR_SIZE 20
#define MATTER_CD_MAX 512
#define MATTER_QR_CODE_SIZE 256
#define MATTER_MANUAL_CODE_SIZE 27

typedef uint8_t MatterIntercomFrameType;
enum {
    MatterIntercomFrameTypeInitialization = 0,    /**< host to device */
    MatterIntercomFrameTypeBackendReady = 1,      /**< device to host */
    MatterIntercomFrameTypeSwitchState = 2,       /**< both ways */
    MatterIntercomFrameTypeSwitchStartupMode = 3, /**< host to device */
    MatterIntercomFrameTypeReset = 4,             /**< host to device */
    MatterIntercomFrameTypeCommission = 5,        /**< host to device */
    MatterIntercomFrameTypePairingCodes = 6,      /**< device to host */
    MatterIntercomFrameTypeCommissionStatus = 7,  /**< device to host */
    MatterIntercomFrameTypeFabricCountUpdate = 8, /**< device to host */
    MatterIntercomFrameTypeMax = 9,
};

typedef uint8_t MatterSwitchState;
enum {
    MatterSwitchStateUnknown = 0,
    MatterSwitchStateOff = 1,
    MatterSwitchStateOn = 2,
    MatterSwitchStateMax = 3,
};

typedef uint8_t MatterSwitchStartupMode;
enum {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3, /**< the light starts as it was */
    MatterSwitchStartupModeMAX = 4,
};

typedef uint8_t MatterCommissioningStatus;
enum {
    MatterCommissioningStatusNeverStarted = 0,
    MatterCommissioningStatusStarted = 1,
    MatterCommissioningStatusComplete = 2,
    MatterCommissioningStatusFailed = 3,
    MatterCommissioningStatusMAX = 4,
};

#pragma pack(push, 1)

typedef struct {
    uint8_t data[MATTER_CD_MAX]; /**< the certification declaration */
    uint16_t length;             /**< bytes of data used */
} MatterCertificateDeclaration;

typedef struct {
    uint8_t hardware_version_num;
    char hardware_version_str[MATTER_HARDWARE_VERSION_STR_SIZE]; /**< meant to be NUL-terminated */
    uint8_t pad;
    MatterCertificateDeclaration cd;
} MatterIntercomInitializationFrame;

typedef struct {
    MatterSwitchState state;
} MatterIntercomSwitchStateFrame;

typedef struct {
    MatterSwitchStartupMode mode;
} MatterIntercomStartupModeFrame;

typedef struct {
    char qr_code[MATTER_QR_CODE_SIZE];         /**< NUL-terminated */
    char manual_code[MATTER_MANUAL_CODE_SIZE]; /**< NUL-terminated, hyphenated */
} MatterIntercomPairingCodesFrame;

typedef struct {
    MatterCommissioningStatus status;
} MatterIntercomCommissionStatusFrame;

typedef struct {
    uint8_t fabric_count;
} MatterIntercomFabricCountUpdateFrame;

typedef struct {
    MatterIntercomFrameType type;
    uint8_t pad;
    union {
        uint8_t raw[MATTER_FRAME_BODY_SIZE];
        MatterIntercomInitializationFrame initialization;
        MatterIntercomSwitchStateFrame switch_state;
        MatterIntercomStartupModeFrame startup_mode;
        MatterIntercomPairingCodesFrame pairing_codes;
        MatterIntercomCommissionStatusFrame commission_status;
        MatterIntercomFabricCountUpdateFrame fabric_count_update;
    } body;
} MatterIntercomFrame;

#pragma pack(pop)

#ifdef __cplusplus
}

static_assert(sizeof(MatterIntercomFrame) == MATTER_FRAME_SIZE, "the host expects 538-byte frames");
static_assert(sizeof(MatterIntercomInitializationFrame) == MATTER_FRAME_BODY_SIZE,
              "Initialization fills the body");
static_assert(offsetof(MatterIntercomFrame, body.initialization.cd.data) == 24, "cd.data at 24");
static_assert(offsetof(MatterIntercomFrame, body.initialization.cd.length) == 536, "cd.length at 536");
static_assert(offsetof(MatterIntercomFrame, body.pairing_codes.manual_code) == 258, "manual_code at 258");
#endif

#pragma once

// The input service "InputSrv": the three buttons and the five-position mode
// switch on the board's input pins, debounced, and the rotary encoder's
// movements, each turned into a 4-byte InputCommonEvent. Every event is
// published on the hub of record "input_events" (subscribers run in the
// service thread) and sent to the host on channel Input. The buttons held and
// the switch position are kept in a state cell that any thread may read.

#include <stdint.h>

#include "vorn_hal_resources.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Record names: the service object (Input*) and its event hub (VornPubSub*). */
#define INPUT_RECORD "input"
#define INPUT_EVENTS_RECORD "input_events"

typedef uint8_t InputAction;
enum {
    InputActionPress = 0,
    InputActionRelease = 1,
};

typedef uint8_t InputButtonMask;
enum {
    InputButtonMaskOk = 1 << InputButtonOk,
    InputButtonMaskBack = 1 << InputButtonBack,
    InputButtonMaskStart = 1 << InputButtonStart,
};

/** One input event, the same bytes on the hub and on the wire (little-endian,
 * which both the chip and the simulator's host are). */
typedef struct __attribute__((packed)) {
    InputDevice device; /**< InputDevice */
    uint8_t reserved;   /**< 0 */
    union {
        struct __attribute__((packed)) {
            InputButton button; /**< InputButton */
            InputAction action; /**< InputAction */
        } button;
        struct __attribute__((packed)) {
            InputSwitchPosition position; /**< InputSwitchPosition */
            uint8_t reserved;             /**< 0 */
        } switch_position;
        int16_t encoder_delta; /**< counter steps; the sign is the direction */
    };
} InputCommonEvent;

/** What is held now: the buttons pressed and the last position reported. */
typedef struct __attribute__((packed)) {
    uint8_t buttons;         /**< InputButtonMask bits */
    uint8_t switch_position; /**< InputSwitchPosition */
} InputAbsoluteState;

typedef struct Input Input;

/** Thread body of "InputSrv" (1024-byte stack); never returns. */
int32_t input_srv(void* context);

/** A copy of the absolute state. Any thread. Fatal: a null instance. */
InputAbsoluteState input_get_absolute_state(Input* instance);

#ifdef __cplusplus
}
#endif

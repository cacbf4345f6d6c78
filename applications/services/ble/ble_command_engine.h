/*
 * Routes a system frame to a handler by command code and frame type. An engine ties a constant
 * table to a callback that supplies the frame; each run fetches one frame and passes it to the
 * matching handler with the Ble as context.
 */
#pragma once

// Dispatch of the system frame in the mailbox to its command's request or response handler.

#include <stdbool.h>
#include <stdint.h>

#include "ble_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Ble Ble;

typedef bool (*BleCommandHandler)(BleIntercomFrameGeneric* frame, void* context);

// A NULL entry means that direction is not accepted, and the engine drops the frame.
typedef struct {
    BleCommandHandler request;
    BleCommandHandler response;
} BleCommandItem;

typedef uint8_t BleCommandEngineExtractFrameSource;
enum {
    BleCommandEngineExtractFrameSourceCommandBuffer = 0,
    BleCommandEngineExtractFrameSourceIntercomBuffer = 1,
};

typedef BleIntercomFrameGeneric* (*BleCommandEngineExtractFrame)(Ble* ble,
                                                                 BleCommandEngineExtractFrameSource source);

typedef struct {
    uint8_t commands_count;
    const BleCommandItem* commands;
    BleCommandEngineExtractFrame extract_frame;
    Ble* ble;
} BleCommandEngine;

BleCommandEngine* ble_command_engine_alloc(Ble* ble, const BleCommandItem* commands, uint8_t commands_count,
                                           BleCommandEngineExtractFrame extract_frame);
bool ble_command_engine_run(BleCommandEngine* engine, BleCommandEngineExtractFrameSource source);

#ifdef __cplusplus
}
#endif

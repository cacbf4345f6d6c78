// The system command engine: a constant table of request and response handlers per command.
#include "ble_command_engine.h"

#include <stdlib.h>

#include "ble_i.h"
#include "check.h"
#include "log.h"

// Binds the table to the service. The table is kept by pointer, so it must outlive the engine, and
// it needs commands_count entries.
BleCommandEngine* ble_command_engine_alloc(Ble* ble, const BleCommandItem* commands, uint8_t commands_count,
                                           BleCommandEngineExtractFrame extract_frame) {
    vorn_assert(ble != NULL);
    vorn_assert(commands != NULL);
    vorn_assert(commands_count != 0);
    vorn_assert(extract_frame != NULL);
    BleCommandEngine* engine = (BleCommandEngine*)calloc(1, sizeof(BleCommandEngine));
    vorn_check(engine != NULL);
    engine->ble = ble;
    engine->commands = commands;
    engine->commands_count = commands_count;
    engine->extract_frame = extract_frame;
    return engine;
}

// Fetches the frame, picks the handler by command and type, and returns its result. False also
// covers no frame and no handler, so it does not tell a dropped command from a failed one.
bool ble_command_engine_run(BleCommandEngine* engine, BleCommandEngineExtractFrameSource source) {
    vorn_assert(engine != NULL);
    BleIntercomFrameGeneric* frame = engine->extract_frame(engine->ble, source);
    if (frame == NULL) return false;
    const uint8_t command = frame->header.command;
    const uint8_t frame_type = frame->header.frame_type;
    BleCommandHandler handler = NULL;
    // The command indexes the table, so it is bounded first: with 9 entries, 1 to 8 pass, 0 and 9
    // upwards are dropped.
    if (command != BleCommandUnknown && command < engine->commands_count) {
        if (frame_type == BleIntercomFrameTypeRequest)
            handler = engine->commands[command].request;
        else if (frame_type == BleIntercomFrameTypeResponse)
            handler = engine->commands[command].response;
    }
    if (handler == NULL) {
        VORN_LOG_W(BLE_TAG, "Command dropped: %u/%u", (unsigned)command, (unsigned)frame_type);
        return false;
    }
    return handler(frame, engine->ble);
}

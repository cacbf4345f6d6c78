// The system commands' table and their response handlers: the host answers nothing the device must act
// on, so a Response is accepted and ignored.
#include "ble_i.h"

// Indexed by command code, so the rows must keep the order of the enum: row 7 is ForgetPairing.
// SetStatus has no handlers as the device itself sends it; a Response to it, or to Deinit, is
// logged and dropped by the engine.
const BleCommandItem ble_commands[BleCommandCount] = {
    {NULL, NULL},
    {ble_command_init_request, ble_command_init_response},
    {ble_command_deinit_request, NULL},
    {ble_command_enable_request, ble_command_enable_response},
    {ble_command_disable_request, ble_command_disable_response},
    {ble_command_get_status_request, ble_command_get_status_response},
    {NULL, NULL},
    {ble_command_forget_pairing_request, ble_command_forget_pairing_response},
    {ble_command_set_device_name_request, ble_command_set_device_name_response},
};

// True only marks the frame as handled; ble_custom_event_callback then frees the mailbox.
bool ble_command_init_response(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    (void)context;
    return true;
}

bool ble_command_enable_response(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    (void)context;
    return true;
}

bool ble_command_disable_response(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    (void)context;
    return true;
}

bool ble_command_get_status_response(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    (void)context;
    return true;
}

bool ble_command_forget_pairing_response(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    (void)context;
    return true;
}

// The name is stored by the request handler, so nothing is left to do here.
bool ble_command_set_device_name_response(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    (void)context;
    return true;
}

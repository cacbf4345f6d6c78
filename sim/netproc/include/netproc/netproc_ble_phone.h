// The air's BLE side: a phone, the scripted central, reaches the simulated BLE controller through a Unix
// stream socket in the run folder (ble.sock). One JSON object a line each way: requests with their
// replies, and the controller's messages to the phone (notifications, indications, write responses, keys,
// disconnections) as event lines. The README describes the protocol. Host side.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Listens at path (an old file there is replaced) and serves its clients; false when it cannot. */
bool netproc_ble_phone_open(const char* path);

#ifdef __cplusplus
}
#endif

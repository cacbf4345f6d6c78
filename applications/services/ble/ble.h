#pragma once

// The Bluetooth LE service "BleSrv": the front of channel Ble. It takes the host's system commands
// (create the worker, enable and disable advertising, status, forget the bond, rename), hands the GATT
// services' frames to their service objects and reports connection changes to the host unasked. The
// radio work is the worker's. One object, published as record "ble", never freed.

#include <stddef.h>
#include <stdint.h>

#include "ble_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Ble Ble;

/** Thread body of "BleSrv" (4096-byte stack); never returns. */
int32_t ble_srv(void* context);

#ifdef __cplusplus
}
#endif

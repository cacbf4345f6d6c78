#pragma once

// The Matter service "MatterSrv": makes the device a Matter on/off light with
// identify, commissioned over the network only, and mirrors it to the host on
// channel Matter. The thread starts the Matter stack, waits for the host's
// Initialization frame, starts the server, tells the host the light's state,
// the fabric count and BackendReady, then runs the Matter event loop for ever.

#include <stddef.h>
#include <stdint.h>

#include "matter_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Thread body of "MatterSrv" (8192-byte stack); never returns. */
int32_t matter_srv(void* context);

/** Hyphenates a manual pairing code in place: groups of 4, 3, 4 (11 digits)
 * or 4, 3, 4, 3, 4, 3 (21 digits) joined by '-'; an empty text stays empty.
 * Fatal: size below 27, a text of any other length. */
void matter_hyphenate_manual_code(char* buffer, size_t buffer_size);

#ifdef __cplusplus
}
#endif

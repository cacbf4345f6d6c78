// Inside the network processor: what its parts share.
#pragma once

#include <stdint.h>

#include "netproc/netproc.h"

extern const NetprocEngine netproc_wifi_engine;
extern const NetprocEngine netproc_crypto_engine;
extern const NetprocEngine netproc_ble_engine;
extern const NetprocEngine netproc_radio_engine;

/** Records a call that starts (its seq into call->seq), applies the faults that match it: an injected
 * failure (call->injected, call->status) and a stall (*stall_ms). Firmware context, no locks held. */
void netproc_calls_enter(NetprocCall* call, const char* args, uint32_t* stall_ms);
/** Records the call's status. */
void netproc_calls_leave(const NetprocCall* call, uint32_t status);

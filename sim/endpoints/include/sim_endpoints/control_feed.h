// The control socket's request handling without the socket: one client's bytes handed in directly and its
// replies handed back on the caller's thread, with the same line splitting, limits and operations as a
// connected client gets. For the fuzz target and tests, where a socket round trip per request would cost
// more than the request.
#pragma once

#include <stddef.h>

#include "sim_endpoints/control.h"

/** One reply line (without its newline). */
typedef void (*SimControlReplyFunction)(const char* line, size_t size, void* context);

/** Opens the endpoint with no socket and no I/O thread: the board counts as off until
 * sim_endpoint_control_power_on (which then applies what is held at once, on the caller's thread). No events
 * are sent (there are no clients). sim_endpoint_control_close ends it. */
bool sim_endpoint_control_open_unbound(SimControlPowerOffCallback power_off, void* context);
/** Takes `size` bytes as the one client's input and runs every line completed so far; each reply goes to
 * `reply` before the next line runs. Does nothing unless the endpoint was opened unbound. */
void sim_endpoint_control_feed(const char* data, size_t size, SimControlReplyFunction reply, void* context);

// The board's control socket: what a person does to the board (buttons, mode switch, encoder, pins, the
// host's RTS, the power switch) and sees on it (pin levels, the status light, the boot record), as
// newline-delimited JSON on a Unix-domain socket. The operations, replies and events are listed in the
// README ("The control socket").
//
// Every function is host code: call it from the simulator's own threads, never from firmware code. Two
// allocate nothing and may run on a context's thread: sim_endpoint_control_power_on (from the reset
// context, before the firmware's entry) and sim_endpoint_control_halted (the virtual CPU's halt hook).
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Called once the board has been switched off through the control socket (or sim_endpoint_control_
 * power_off), after the reply and the power event have been written. kelu-sim ends the process here. */
typedef void (*SimControlPowerOffCallback)(void* context);

/** Listens on a Unix socket at path (mode 0600; an old socket file is replaced) and serves any number of
 * clients from one host thread. The board counts as off until sim_endpoint_control_power_on. power_off may
 * be null (the board is then only reported off). false (with errno) when the socket cannot be made. */
bool sim_endpoint_control_open(const char* path, SimControlPowerOffCallback power_off, void* context);
/** The clock socket beside it, at path (mode 0600, an old socket file replaced): a place of its own for the
 * host's one reader of the simulated clock, which control clients cannot take. It answers only the clock
 * operation, whose reply there also gives `speed` (simulated seconds per host second), and sends no events.
 * Call after sim_endpoint_control_open; it closes with the control socket. false (with errno) when the socket
 * cannot be made. */
bool sim_endpoint_control_clock_open(const char* path, double speed);
/** Stops the thread, disconnects the clients and removes the socket files. */
void sim_endpoint_control_close(void);

/** The board is powered (its models reset, the chip about to leave reset): pins that clients drove while
 * it was off are driven now, then every client gets the power-on event. Blocks until that is done. */
void sim_endpoint_control_power_on(void);
/** Switches the board off: every client gets the power-off event, then the power-off callback runs. From
 * any host thread (kelu-sim's SIGINT/SIGTERM handling uses it). */
void sim_endpoint_control_power_off(void);
/** The virtual CPU has halted (a crash): every client gets the crash event. Allocates nothing and only
 * writes what the sockets take at once, so it is safe from the halt hook of a broken firmware. */
void sim_endpoint_control_halted(void);

#ifdef __cplusplus
}
#endif

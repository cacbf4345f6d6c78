// The commissioner's side of the passcode session, as a Matter controller
// would run it against the device's commissioning window: PBKDF2 of the
// passcode with the window's salt and iteration count, the SPAKE2+ prover,
// both key confirmations. Test-only: the simulator's controller and the unit
// tests use it; the chip's image never holds it.
#pragma once

#include <stdint.h>

#include <lib/core/CHIPError.h>

/** Runs the session on the Matter thread (or under the stack lock). CHIP_NO_ERROR when the device accepted
 * the passcode (it then posted SecureSessionEstablished); 0x03 without an open window; 0xAC when the device
 * refused the confirmation (a wrong passcode). */
CHIP_ERROR matter_commissioner_run_pase(uint32_t passcode);

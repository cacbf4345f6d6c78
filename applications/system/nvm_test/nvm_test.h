#pragma once

// `nvm_test`: a nested shell on the caller's pipe for looking into the object
// store and exercising it: read, write and delete single objects, erase the
// whole store, and a fixed self-test of a data and a counter object.
//
// Keys are typed as signed 32-bit decimal numbers (no prefix) and printed in
// hexadecimal. One read shows and one write stores at most 100 bytes.

#include "nvm.h"
#include "pipe.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NVM_TEST_BUFFER_SIZE 100u
/** The self-test's data object: written, read back and deleted. */
#define NVM_TEST_DATA_KEY 0x10000u
/** The self-test's counter: in the first user range, beside the BLE bond
 * (0x10001), at a key no service reads; it stays in the store afterwards. */
#define NVM_TEST_COUNTER_KEY 0x10002u

typedef struct {
    Nvm* nvm;
} NvmTestApp;

/** The command: waits for record "nvm", runs the nested shell until `exit`. */
void nvm_test_command(PipeSide* pipe, VornString* args, void* context);
/** The welcome banner. */
void nvm_test_motd(void* context);

/** Sub-commands; context is the NvmTestApp (null stops the system). */
void nvm_test_read_command(PipeSide* pipe, VornString* args, void* context);
void nvm_test_write_command(PipeSide* pipe, VornString* args, void* context);
void nvm_test_del_command(PipeSide* pipe, VornString* args, void* context);
void nvm_test_erase_command(PipeSide* pipe, VornString* args, void* context);
void nvm_test_test_command(PipeSide* pipe, VornString* args, void* context);

#ifdef __cplusplus
}
#endif

#pragma once

// The object store service: a small persistent key/value store in the
// chip's flash, numbered objects holding bytes or a 32-bit counter. No
// thread of its own: a start-up hook opens the store and publishes record
// "nvm" with the instance; users call the API in their own threads, one
// after another (the store's lock hooks take the instance's mutex).
//
// Each call returns true exactly when the store did what was asked; any
// store error (missing key, wrong kind, key out of range, size mismatch,
// full) is false, not logged. A null instance, and a null buffer where one
// is required, stop the system ("vorn_check failed").

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornMutex VornMutex;

typedef struct {
    VornMutex* lock; /**< serialises every access to the store */
} Nvm;

/** The key plan. Only keys up to 0xFFFFF can hold objects. */
typedef enum {
    NvmKeyRangeMin = 0,
    NvmKeyRangeUser1Min = 0x10000,
    NvmKeyBlePairingData = 0x10001, /**< the BLE bond */
    NvmKeyRangeUser1Max = 0x87000,  /**< the Matter settings follow, up to NvmKeyRangeUser2Min */
    NvmKeyRangeUser2Min = 0x88000,
    NvmKeyRangeMax = 0x1000000,
} NvmKey;

/** Start-up hook: waits for record "wifi" (the store's flash is reached
 * through the network processor), opens the store, creates record "nvm". */
void nvm_on_system_start(void);

/** True when an object of either kind exists; size (may be null) gets its length. */
bool nvm_exists(Nvm* nvm, uint32_t key, size_t* size);
/** A whole data object; len must be its size. */
bool nvm_read(Nvm* nvm, uint32_t key, void* data, size_t len);
/** len bytes of a data object from offset. */
bool nvm_read_partial(Nvm* nvm, uint32_t key, void* data, size_t offset, size_t len);
/** Creates or replaces a data object. */
bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t len);
bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value);
/** Creates or replaces a counter object. */
bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value);
/** Adds one to a counter; new_value (may be null) gets the result. */
bool nvm_increment_counter(Nvm* nvm, uint32_t key, uint32_t* new_value);
bool nvm_delete(Nvm* nvm, uint32_t key);
/** Deletes every object. */
bool nvm_erase_all(Nvm* nvm);

#ifdef __cplusplus
}
#endif

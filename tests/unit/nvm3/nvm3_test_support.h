#pragma once

// The object store on the flash model in memory, with counting lock hooks.

#include <stdint.h>

#include <vector>

#include "nvm3/nvm3.h"

constexpr uint32_t kStoreBase = 0x083F5000u;
constexpr uint32_t kStoreBytes = 40960u;

/** The flash model as the store's flash, without the chip's command times. */
extern const Nvm3Flash kModelFlash;

/** The flash model with one failing write or erase command (kFailingFlash). */
struct FailingFlash {
    uint32_t at;   /**< the command that fails (as sim_flash_command_count counts; 0: none) */
    uint32_t keep; /**< bytes of a failing write that land */
    bool hit;      /**< it has failed */
};
extern FailingFlash g_fail;
extern const Nvm3Flash kFailingFlash;
/** A flash whose processor does not run: every read is refused as not ready. */
extern const Nvm3Flash kNotReadyFlash;

/** Page erases the store has asked kModelFlash for. */
extern uint32_t g_erases;

/** Lock hook calls so far, and whether every begin was matched. */
struct LockCounts {
    int begins;
    int ends;
    int depth_max;
};
LockCounts lock_counts();
void lock_counts_reset();

/** A fresh erased flash with a store open on it. */
void open_fresh(nvm3_Handle_t* h);
/** Forgets the store and opens it again on the same flash, as after a restart. */
Ecode_t reopen(nvm3_Handle_t* h);

std::vector<uint8_t> pattern(uint32_t seed, size_t length);

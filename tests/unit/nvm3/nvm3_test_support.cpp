/*
 * Puts the object store on an in-memory flash model through tables of callbacks: one plain, one
 * that fails a chosen command, one that refuses reads. The store calls the table, the table calls
 * the model, and the model's bool becomes 0 or -1. The lock hooks take a real mutex and count as
 * they go. Counters and g_fail are globals that outlive a test, so a test resets what it measures.
 */
#include "nvm3_test_support.h"

#include <mutex>

#include "sim_models/flash.h"

uint32_t g_erases;

namespace {

Nvm3FlashStatus model_read(uint32_t address, void* data, uint32_t size, void*) {
    return sim_flash_read(address, data, size) ? 0 : -1;
}
Nvm3FlashStatus model_write(uint32_t address, const void* data, uint32_t size, void*) {
    return sim_flash_write(address, data, size) ? 0 : -1;
}
Nvm3FlashStatus model_erase(uint32_t address, uint32_t size, void*) {
    ++g_erases;
    return sim_flash_erase(address, size) ? 0 : -1;
}

// The failing flash: command g_fail.at (counted as the model counts) lands
// the first g_fail.keep bytes of a write, nothing of an erase, and fails.
bool failing_now() {
    // This command is not in the count yet, hence the + 1: at = 3 fires when the count is 2.
    // Clearing at makes the failure happen once.
    if (g_fail.at == 0 || sim_flash_command_count() + 1 != g_fail.at) return false;
    g_fail.at = 0;
    g_fail.hit = true;
    return true;
}
Nvm3FlashStatus failing_write(uint32_t address, const void* data, uint32_t size, void*) {
    if (!failing_now()) return model_write(address, data, size, nullptr);
    // With keep 600 a 16-byte write lands whole and still reports failure; with keep 0 the model
    // gets no command.
    if (g_fail.keep != 0) sim_flash_write(address, data, g_fail.keep < size ? g_fail.keep : size);
    return -1;
}
Nvm3FlashStatus failing_erase(uint32_t address, uint32_t size, void*) {
    if (!failing_now()) return model_erase(address, size, nullptr);
    return -1;
}
Nvm3FlashStatus not_ready_read(uint32_t, void*, uint32_t, void*) {
    return NVM3_FLASH_STATUS_NOT_READY;
}

std::mutex g_mutex;
LockCounts g_counts;
int g_depth;

}  // namespace

FailingFlash g_fail;
const Nvm3Flash kModelFlash = {model_read, model_write, model_erase, nullptr};
const Nvm3Flash kFailingFlash = {model_read, failing_write, failing_erase, nullptr};
const Nvm3Flash kNotReadyFlash = {not_ready_read, model_write, model_erase, nullptr};

extern "C" void nvm3_lockBegin(void) {
    g_mutex.lock();
    ++g_counts.begins;
    if (++g_depth > g_counts.depth_max) g_counts.depth_max = g_depth;
}

extern "C" void nvm3_lockEnd(void) {
    ++g_counts.ends;
    --g_depth;
    g_mutex.unlock();
}

LockCounts lock_counts() {
    return g_counts;
}

void lock_counts_reset() {
    // Leaves g_depth alone, as it is the live nesting level and not a tally.
    g_counts = LockCounts();
}

void open_fresh(nvm3_Handle_t* h) {
    sim_flash_open_memory();
    nvm3_open(h, &kModelFlash, kStoreBase, kStoreBytes);
}

Ecode_t reopen(nvm3_Handle_t* h) {
    nvm3_close(h);
    return nvm3_open(h, &kModelFlash, kStoreBase, kStoreBytes);
}

std::vector<uint8_t> pattern(uint32_t seed, size_t length) {
    std::vector<uint8_t> bytes(length);
    // Unsigned wrap-around makes the bytes repeatable: seed 0 starts at 1, steps to 0x41C67EA6 and
    // gives 0xC6 first.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = uint8_t(x >> 16);
    }
    return bytes;
}

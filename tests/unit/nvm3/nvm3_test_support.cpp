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

std::mutex g_mutex;
LockCounts g_counts;
int g_depth;

}  // namespace

const Nvm3Flash kModelFlash = {model_read, model_write, model_erase, nullptr, nullptr};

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
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = uint8_t(x >> 16);
    }
    return bytes;
}

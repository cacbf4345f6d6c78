// The common flash in front of the board's flash model (netproc_flash.h). The strict mode and an armed
// tear are host memory under one host mutex; the model has its own.
#include "netproc/netproc_flash.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "sim_models/flash.h"

namespace {

// Stands in front of the secret in its sector. If it is absent, netproc_flash_secret takes the
// sector as unused and makes a new secret.
constexpr uint8_t kSecretMagic[8] = {'K', 'W', 'R', 'A', 'P', 'K', 'E', 'Y'};

// on_cut takes this lock when the model reaches a power cut, so writes and erases are passed to
// the model without holding it.
struct Flash {
    std::mutex lock;
    bool strict;
    bool tear_armed;
    bool tear_silent;
    uint64_t tear_at;  // the command number it hits
    uint32_t tear_keep;
    NetprocFlashPowerOff power_off;
    uint8_t fallback_secret[NETPROC_FLASH_SECRET_BYTES];  // when no flash is open
    bool have_fallback;
};

Flash g;

// Ends the process if the random bytes cannot be had in full, so that no secret is ever built from
// partly filled memory.
void fill_random(uint8_t* out, size_t size) {
    FILE* f = fopen("/dev/urandom", "rb");
    const size_t got = f != nullptr ? fread(out, 1, size, f) : 0;
    if (f != nullptr) fclose(f);
    if (got != size) {
        perror("netproc flash: /dev/urandom");
        abort();
    }
}

// The commands never reach the wrap engine's sector.
bool reachable(uint32_t address, uint32_t size) {
    // Added in 64 bits, because 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and appear to
    // lie below the sector.
    const uint64_t end = uint64_t(address) + size;
    return end <= NETPROC_FLASH_SECRET_ADDRESS || address >= NETPROC_FLASH_SECRET_END;
}

void on_cut(void* context) {
    (void)context;
    NetprocFlashPowerOff power_off;
    {
        // The callback is copied and then called with the lock released, so it may itself use
        // functions here that take the lock.
        std::lock_guard<std::mutex> lk(g.lock);
        power_off = g.power_off;
    }
    if (power_off != nullptr) power_off();
}

}  // namespace

extern "C" {

uint32_t netproc_flash_read(uint32_t address, uint8_t* data, uint32_t size) {
    if (!reachable(address, size)) return NetprocFlashOutOfRange;
    return sim_flash_read(address, data, size) ? NetprocFlashOk : NetprocFlashOutOfRange;
}

uint32_t netproc_flash_write(uint32_t address, const uint8_t* data, uint32_t size) {
    if (!reachable(address, size)) return NetprocFlashOutOfRange;
    bool strict, tear = false, silent = false;
    uint32_t keep = 0;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        strict = g.strict;
        // The model counts the commands already done, so the one about to run is that count plus
        // 1.
        if (g.tear_armed && uint64_t(sim_flash_command_count()) + 1 == g.tear_at) {
            tear = true;
            silent = g.tear_silent;
            // A keep beyond the write is cut to its size: all bytes then land, and the command
            // still counts as torn.
            keep = g.tear_keep < size ? g.tear_keep : size;
            g.tear_armed = false;
        }
    }
    // Strict: every byte must read erased first (looked at in small pieces: no allocation here).
    for (uint32_t at = 0; strict && at < size;) {
        uint8_t old[256];
        // The last piece is what is left: 600 bytes are read as 256, 256 and 88.
        const uint32_t n = size - at < sizeof old ? size - at : uint32_t(sizeof old);
        if (!sim_flash_read(address + at, old, n)) return NetprocFlashOutOfRange;
        for (uint32_t i = 0; i < n; ++i)
            if (old[i] != 0xFF) return NetprocFlashNotErased;
        at += n;
    }
    if (tear) {
        // With size 64 and keep 10, the first 10 bytes are written and the rest keeps its old
        // content. A silent tear reports success all the same.
        if (keep != 0 && !sim_flash_write(address, data, keep)) return NetprocFlashOutOfRange;
        return silent ? NetprocFlashOk : NetprocFlashFailed;
    }
    return sim_flash_write(address, data, size) ? NetprocFlashOk : NetprocFlashOutOfRange;
}

uint32_t netproc_flash_erase(uint32_t address, uint32_t size) {
    if (!reachable(address, size)) return NetprocFlashOutOfRange;
    // Only whole sectors can be erased, and an empty range is refused as unaligned.
    if (size == 0 || address % NETPROC_FLASH_SECTOR_BYTES != 0 || size % NETPROC_FLASH_SECTOR_BYTES != 0)
        return NetprocFlashUnaligned;
    return sim_flash_erase(address, size) ? NetprocFlashOk : NetprocFlashOutOfRange;
}

// Affects later writes only, and netproc_flash_faults_clear does not reset it.
void netproc_flash_set_strict(bool strict) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.strict = strict;
}

uint64_t netproc_flash_commands(void) {
    return sim_flash_command_count();
}

void netproc_flash_cut_power(uint32_t after, uint32_t keep, NetprocFlashPowerOff power_off) {
    {
        std::lock_guard<std::mutex> lk(g.lock);
        // Stored before the cut is armed, so that on_cut finds the callback even if the very next
        // command triggers it.
        g.power_off = power_off;
    }
    // after counts the commands that still succeed, so 0 means the next one is hit.
    const SimFlashPowerCut cut = {after + 1, keep, on_cut, nullptr};
    sim_flash_set_power_cut(&cut);
}

void netproc_flash_tear(uint32_t after, uint32_t keep, bool silent) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.tear_armed = true;
    g.tear_silent = silent;
    // Kept as an absolute command number: with 41 commands done and after 0, command 42 is torn. A
    // new tear replaces one still waiting.
    g.tear_at = uint64_t(sim_flash_command_count()) + after + 1;
    g.tear_keep = keep;
}

void netproc_flash_faults_clear(void) {
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.tear_armed = false;
        g.power_off = nullptr;
    }
    const SimFlashPowerCut none = {};
    sim_flash_set_power_cut(&none);
}

bool netproc_flash_power_is_cut(void) {
    return sim_flash_power_is_cut();
}

// The wrap engine's sector is refused here; netproc_flash_secret calls the model directly to
// change it.
bool netproc_flash_flip(uint32_t address, uint8_t mask) {
    return reachable(address, 1) && sim_flash_flip(address, mask);
}

void netproc_flash_secret(uint8_t out[NETPROC_FLASH_SECRET_BYTES]) {
    // Held to the end, so that two first callers cannot both find the sector unused and mix their
    // secrets.
    std::lock_guard<std::mutex> lk(g.lock);
    uint8_t stored[sizeof kSecretMagic + NETPROC_FLASH_SECRET_BYTES];
    if (!sim_flash_read(NETPROC_FLASH_SECRET_ADDRESS, stored, sizeof stored)) {
        // No flash open (a unit test without one): a secret for this process only.
        if (!g.have_fallback) fill_random(g.fallback_secret, sizeof g.fallback_secret);
        g.have_fallback = true;
        memcpy(out, g.fallback_secret, NETPROC_FLASH_SECRET_BYTES);
        return;
    }
    if (memcmp(stored, kSecretMagic, sizeof kSecretMagic) != 0) {
        // Made once per flash, set in place (not a command: the engine's own storage).
        uint8_t fresh[sizeof stored];
        memcpy(fresh, kSecretMagic, sizeof kSecretMagic);
        fill_random(fresh + sizeof kSecretMagic, NETPROC_FLASH_SECRET_BYTES);
        // Flipping by old XOR new leaves the new value whatever was there: 0xFF with mask 0xB4
        // becomes 0x4B. Unlike a write, this needs no erase.
        for (size_t i = 0; i < sizeof fresh; ++i)
            sim_flash_flip(NETPROC_FLASH_SECRET_ADDRESS + uint32_t(i), uint8_t(stored[i] ^ fresh[i]));
        // Lets the new and the stored secret leave through the same copy below.
        memcpy(stored, fresh, sizeof fresh);
        memset(fresh, 0, sizeof fresh);
    }
    memcpy(out, stored + sizeof kSecretMagic, NETPROC_FLASH_SECRET_BYTES);
    memset(stored, 0, sizeof stored);
}

}  // extern "C"

// A flash that loses what one store wrote, for the tests that show the power-cut campaign can fail: linked
// only into kelu-sim-faults (the product's services on this flash), which the link makes wrap the flash
// model's calls (-Wl,--wrap), so kelu-sim and the chip's image have none of it.
//
// KELU_SIM_STORE_FAULT in the environment when the flash file is opened picks the store:
//   keys     the key store's writes and erases (common flash 0x0000..0x4FFF) never reach the file;
//   objects  the object store's (0x083F5000..0x083FFFFF) never reach the file;
//   matter   the object store's reach the file once it has had no write for 2000 ms of device time, as a
//            Matter key map saved on its delay (which every change starts again) instead of before the put
//            returns would: a cut loses the pairs put since the store was last quiet.
// The firmware reads back what it wrote in every case (a shadow of the store's bytes answers its reads), so
// each write is acknowledged; the next boot finds the file without it. Unset: the calls pass through.
//
// A held-back command runs on the file with the shadow's bytes put in and the file's own put back after it.
// A power cut during it (the control socket's flash_power_off) waits until the file's bytes are back: the
// cut finds the store's range as the held-back commands left it, all of it as old as the rest (never one
// command's bytes newer), which is what a real cut of such a store leaves; the process then ends as the
// cut's callback has it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <vector>

#include "sim_models/flash.h"
#include "vcpu/vcpu.h"

extern "C" {
bool __real_sim_flash_open_file(const char* path);
bool __real_sim_flash_open_descriptor(int fd);
bool __real_sim_flash_read(uint32_t address, void* data, uint32_t size);
bool __real_sim_flash_write(uint32_t address, const void* data, uint32_t size);
bool __real_sim_flash_erase(uint32_t address, uint32_t size);
bool __real_sim_flash_flip(uint32_t address, uint8_t mask);
void __real_sim_flash_set_power_cut(const SimFlashPowerCut* cut);
}

namespace {

constexpr uint32_t kKeyStoreAddress = 0x0000u;
constexpr uint32_t kKeyStoreBytes = 0x5000u;
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kMatterLateMs = 2000;

struct Pending {
    uint32_t offset;  // in the store's range
    std::vector<uint8_t> bytes;
};

struct Fault {
    std::mutex lock;
    bool on = false;
    uint32_t address = 0;
    uint32_t size = 0;
    uint64_t late_ms = kNever;
    std::vector<uint8_t> shadow;  // the store's bytes as the firmware sees them
    std::deque<Pending> pending;  // late mode: what still has to reach the file, oldest first
    uint64_t last_write_ms = 0;
    void (*on_cut)(void*) = nullptr;  // the armed cut's own callback (ends the process)
    void* cut_context = nullptr;
    bool holding_back = false;  // a held-back command is running, on the thread that holds lock
    bool cut_held = false;      // the cut came during it
};

Fault g;

uint64_t device_ms() {
    const uint32_t hz = vcpu_core_clock();
    return hz != 0 ? vcpu_cycles_now() * 1000u / hz : 0;
}

// Overwrites the file's bytes of the store's range with bytes (flips: not a flash command).
void put_in_file(uint32_t offset, const uint8_t* bytes, uint32_t size) {
    std::vector<uint8_t> now(size);
    if (!__real_sim_flash_read(g.address + offset, now.data(), size)) return;
    for (uint32_t i = 0; i < size; ++i)
        if (now[i] != bytes[i]) __real_sim_flash_flip(g.address + offset + i, uint8_t(now[i] ^ bytes[i]));
}

// Late mode: everything held back reaches the file once the store has been quiet long enough (never after
// a power cut: nothing reaches the file then).
void land_due() {
    if (g.late_ms == kNever || device_ms() < g.last_write_ms + g.late_ms) return;
    if (sim_flash_power_is_cut()) return;
    while (!g.pending.empty()) {
        const Pending& p = g.pending.front();
        put_in_file(p.offset, p.bytes.data(), uint32_t(p.bytes.size()));
        g.pending.pop_front();
    }
}

// The part of [address, address + size) inside the store's range, as an offset and a length there.
bool overlap(uint32_t address, uint32_t size, uint32_t* offset, uint32_t* length) {
    const uint64_t begin = address > g.address ? address : g.address;
    const uint64_t end_a = uint64_t(address) + size, end_s = uint64_t(g.address) + g.size;
    const uint64_t end = end_a < end_s ? end_a : end_s;
    if (begin >= end) return false;
    *offset = uint32_t(begin - g.address);
    *length = uint32_t(end - begin);
    return true;
}

// After a command that touched [offset, offset + length) of the range, which held the shadow's bytes for it:
// the shadow takes what landed, the file gets its own bytes (before) back, and in late mode what landed is
// queued to reach the file later.
void hold_back(uint32_t offset, uint32_t length, const std::vector<uint8_t>& before) {
    if (!__real_sim_flash_read(g.address + offset, g.shadow.data() + offset, length)) return;
    put_in_file(offset, before.data(), length);
    if (g.late_ms != kNever) {
        g.last_write_ms = device_ms();
        g.pending.push_back(
            {offset, std::vector<uint8_t>(g.shadow.begin() + offset, g.shadow.begin() + offset + length)});
    }
}

// The flash model's cut callback while a cut is armed. Every flash command runs inside one of the wrappers
// below, on the thread that holds g.lock, so the flags need no other guard.
void cut_power(void* context) {
    (void)context;
    if (g.holding_back) {
        g.cut_held = true;
        return;
    }
    if (g.on_cut != nullptr) g.on_cut(g.cut_context);
}

// Runs the real command on [offset, offset + length) of the range, which holds before in the file, then
// puts the file's bytes back, then lets a cut that came during the command end the process: still under
// g.lock, so that nothing else reaches the file in between.
template <typename Command>
bool run_held_back(uint32_t offset, uint32_t length, Command command) {
    std::vector<uint8_t> before(length);
    __real_sim_flash_read(g.address + offset, before.data(), length);
    // The command lands on the shadow's bytes, so that the file's change is the firmware's change.
    put_in_file(offset, g.shadow.data() + offset, length);
    g.holding_back = true;
    const bool done = command();
    g.holding_back = false;
    if (done) {
        hold_back(offset, length, before);
    } else {
        put_in_file(offset, before.data(), length);
    }
    if (g.cut_held) {
        g.cut_held = false;
        fprintf(stderr, "kelu-sim: power cut inside the held-back range at 0x%08X\n",
                unsigned(g.address + offset));
        if (g.on_cut != nullptr) g.on_cut(g.cut_context);
    }
    return done;
}

}  // namespace

extern "C" {

// The fault of KELU_SIM_STORE_FAULT, set up on the flash just opened; g.lock is held.
static bool arm_store_fault() {
    const char* which = getenv("KELU_SIM_STORE_FAULT");
    g.on = which != nullptr && *which != '\0';
    g.pending.clear();
    if (!g.on) return true;
    if (strcmp(which, "keys") == 0) {
        g.address = kKeyStoreAddress, g.size = kKeyStoreBytes, g.late_ms = kNever;
    } else if (strcmp(which, "objects") == 0 || strcmp(which, "matter") == 0) {
        g.address = SimFlashObjectStoreAddress, g.size = SimFlashObjectStoreBytes;
        g.late_ms = which[0] == 'm' ? kMatterLateMs : kNever;
    } else {
        fprintf(stderr, "kelu-sim: KELU_SIM_STORE_FAULT=%s: not keys, objects or matter\n", which);
        exit(2);
    }
    g.shadow.assign(g.size, 0xFF);
    __real_sim_flash_read(g.address, g.shadow.data(), g.size);
    fprintf(stderr, "kelu-sim: the %s store's writes %s\n", which,
            g.late_ms == kNever ? "never reach the flash file"
                                : "reach the flash file after 2000 ms without one");
    return true;
}

bool __wrap_sim_flash_open_file(const char* path) {
    std::lock_guard<std::mutex> hold(g.lock);
    return __real_sim_flash_open_file(path) && arm_store_fault();
}

bool __wrap_sim_flash_open_descriptor(int fd) {
    std::lock_guard<std::mutex> hold(g.lock);
    return __real_sim_flash_open_descriptor(fd) && arm_store_fault();
}

bool __wrap_sim_flash_read(uint32_t address, void* data, uint32_t size) {
    std::lock_guard<std::mutex> hold(g.lock);
    if (!__real_sim_flash_read(address, data, size)) return false;
    uint32_t offset = 0, length = 0;
    if (g.on && overlap(address, size, &offset, &length)) {
        land_due();
        memcpy(static_cast<uint8_t*>(data) + (g.address + offset - address), g.shadow.data() + offset,
               length);
    }
    return true;
}

bool __wrap_sim_flash_write(uint32_t address, const void* data, uint32_t size) {
    std::lock_guard<std::mutex> hold(g.lock);
    uint32_t offset = 0, length = 0;
    if (!g.on || !overlap(address, size, &offset, &length))
        return __real_sim_flash_write(address, data, size);
    land_due();
    return run_held_back(offset, length, [&] { return __real_sim_flash_write(address, data, size); });
}

bool __wrap_sim_flash_erase(uint32_t address, uint32_t size) {
    std::lock_guard<std::mutex> hold(g.lock);
    uint32_t offset = 0, length = 0;
    const uint32_t first = address - address % SimFlashSectorBytes;
    const uint64_t last =
        (uint64_t(address) + size + SimFlashSectorBytes - 1) / SimFlashSectorBytes * SimFlashSectorBytes;
    if (!g.on || size == 0 || !overlap(first, uint32_t(last - first), &offset, &length))
        return __real_sim_flash_erase(address, size);
    land_due();
    return run_held_back(offset, length, [&] { return __real_sim_flash_erase(address, size); });
}

bool __wrap_sim_flash_flip(uint32_t address, uint8_t mask) {
    std::lock_guard<std::mutex> hold(g.lock);
    if (!__real_sim_flash_flip(address, mask)) return false;
    uint32_t offset = 0, length = 0;
    if (g.on && overlap(address, 1, &offset, &length)) g.shadow[offset] ^= mask;
    return true;
}

void __wrap_sim_flash_set_power_cut(const SimFlashPowerCut* cut) {
    std::lock_guard<std::mutex> hold(g.lock);
    g.on_cut = cut->on_cut;
    g.cut_context = cut->context;
    g.cut_held = false;
    SimFlashPowerCut mine = *cut;
    if (mine.on_cut != nullptr) mine.on_cut = cut_power, mine.context = nullptr;
    __real_sim_flash_set_power_cut(&mine);
}

}  // extern "C"

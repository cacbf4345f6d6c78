// The board's flash file. The whole file is mapped into memory (MAP_SHARED), so every command reaches the
// file at once and a process killed at any instant leaves exactly the commands done before it: a power cut.
//
// Notes: commands are serialised by one mutex (the chip SDK's threads and the firmware's may both issue
// them). The power cut counts write and erase commands from the moment it is armed; the torn command lands
// a prefix of its bytes, later commands are dropped as if the chip had no power.
#include "sim_models/flash.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

struct Region {
    uint32_t address;
    uint32_t size;
    uint32_t file_offset;
};

constexpr Region kRegions[] = {
    {0x00000000u, 0x10000u, 0x000000u},
    {0x081F0000u, 0x10000u, 0x010000u},
    {0x083F5000u, 0xB000u, 0x020000u},
};

std::mutex g_lock;
uint8_t* g_image = nullptr;
bool g_mapped = false;
int g_fd = -1;  // the mapped file's descriptor, kept for the lock its opener may hold on it
std::vector<uint8_t> g_memory;
uint32_t g_commands = 0;
SimFlashPowerCut g_cut = {};
uint32_t g_cut_base = 0;
bool g_cut_done = false;
const char* g_open_problem = "";
static_assert(SimFlashFileBytes == 1048576, "the open problem's text names the flash's size");

// The image bytes of [address, address + size) when they lie in one region, else null.
uint8_t* locate(uint32_t address, uint32_t size) {
    if (g_image == nullptr) return nullptr;
    for (const Region& r : kRegions) {
        if (address >= r.address && uint64_t(address) + size <= uint64_t(r.address) + r.size) {
            return g_image + r.file_offset + (address - r.address);
        }
    }
    return nullptr;
}

void unmap() {
    if (g_mapped) munmap(g_image, SimFlashFileBytes);
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_image = nullptr;
    g_mapped = false;
    g_memory.clear();
    g_commands = 0;
    g_cut = {};
    g_cut_done = false;
}

// How many bytes of the command about to run still land: all of them, a torn prefix, or none after a cut.
// Calls the cut's callback through *fire when this command is the one cut.
uint32_t landing_bytes(uint32_t size, bool* fire) {
    *fire = false;
    ++g_commands;
    if (g_cut_done) return 0;
    if (g_cut.at_command == 0 || g_commands - g_cut_base < g_cut.at_command) return size;
    g_cut_done = true;
    *fire = true;
    return g_cut.torn_bytes < size ? g_cut.torn_bytes : size;
}

}  // namespace

extern "C" {

bool sim_flash_open_file(const char* path) {
    // Owner-only: the flash holds the device's keys. Not through a symlink (someone's file would become the
    // flash), and without waiting on a FIFO: the descriptor's own checks refuse it.
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    return sim_flash_open_descriptor(fd);
}

bool sim_flash_open_descriptor(int fd) {
    std::lock_guard<std::mutex> hold(g_lock);
    unmap();
    struct stat st;
    auto refuse = [fd](const char* problem, int error) {
        close(fd);
        g_open_problem = problem;
        errno = error;
        return false;
    };
    if (fstat(fd, &st) != 0) return refuse("could not be examined (fstat)", errno);
    if (!S_ISREG(st.st_mode)) return refuse("is not a regular file", EINVAL);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return refuse("could not be made blocking (fcntl)", errno);
    }
    const bool fresh = st.st_size == 0;
    if (st.st_size < off_t(SimFlashFileBytes) && ftruncate(fd, SimFlashFileBytes) != 0) {
        return refuse("could not be grown to the flash's 1048576 bytes (ftruncate)", errno);
    }
    void* image = mmap(nullptr, SimFlashFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (image == MAP_FAILED) return refuse("could not be mapped (mmap)", errno);
    g_fd = fd;
    g_image = static_cast<uint8_t*>(image);
    g_mapped = true;
    // A grown file reads zeros past its old end; new flash is erased.
    if (fresh) memset(g_image, 0xFF, SimFlashFileBytes);
    if (!fresh && st.st_size < off_t(SimFlashFileBytes)) {
        memset(g_image + st.st_size, 0xFF, SimFlashFileBytes - size_t(st.st_size));
    }
    return true;
}

const char* sim_flash_open_problem(void) {
    return g_open_problem;
}

void sim_flash_open_memory(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    unmap();
    g_memory.assign(SimFlashFileBytes, 0xFF);
    g_image = g_memory.data();
}

void sim_flash_close(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_mapped) msync(g_image, SimFlashFileBytes, MS_SYNC);
    unmap();
}

int sim_flash_stop(void) {
    // Never unlocked: every command after this one waits until the process has ended.
    g_lock.lock();
    return g_fd;
}

bool sim_flash_read(uint32_t address, void* data, uint32_t size) {
    std::lock_guard<std::mutex> hold(g_lock);
    const uint8_t* at = locate(address, size);
    if (at == nullptr) return false;
    memcpy(data, at, size);
    return true;
}

bool sim_flash_write(uint32_t address, const void* data, uint32_t size) {
    bool fire = false;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        uint8_t* at = locate(address, size);
        if (at == nullptr) return false;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        const uint32_t landing = landing_bytes(size, &fire);
        for (uint32_t i = 0; i < landing; ++i) at[i] &= bytes[i];
    }
    if (fire && g_cut.on_cut != nullptr) g_cut.on_cut(g_cut.context);
    return true;
}

bool sim_flash_erase(uint32_t address, uint32_t size) {
    bool fire = false;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        const uint32_t first = address - address % SimFlashSectorBytes;
        const uint64_t end = uint64_t(address) + size;
        const uint64_t last = (end + SimFlashSectorBytes - 1) / SimFlashSectorBytes * SimFlashSectorBytes;
        uint8_t* at = size == 0 ? nullptr : locate(first, uint32_t(last - first));
        if (at == nullptr) return false;
        const uint32_t landing = landing_bytes(uint32_t(last - first), &fire);
        memset(at, 0xFF, landing);
    }
    if (fire && g_cut.on_cut != nullptr) g_cut.on_cut(g_cut.context);
    return true;
}

bool sim_flash_flip(uint32_t address, uint8_t mask) {
    std::lock_guard<std::mutex> hold(g_lock);
    uint8_t* at = locate(address, 1);
    if (at == nullptr) return false;
    *at ^= mask;
    return true;
}

uint32_t sim_flash_command_count(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_commands;
}

void sim_flash_set_power_cut(const SimFlashPowerCut* cut) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_cut = *cut;
    g_cut_base = g_commands;
    g_cut_done = false;
}

bool sim_flash_power_is_cut(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_cut_done;
}

}  // extern "C"

// The common flash model (netproc_flash.h). Host memory (a file mapping or a buffer) under one host mutex,
// held only for the copy of one command: the stand-ins call it from firmware contexts one command at a
// time, and the control socket's thread arms faults.
#include "netproc/netproc_flash.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

constexpr uint8_t kSecretMagic[8] = {'K', 'W', 'R', 'A', 'P', 'K', 'E', 'Y'};

struct Flash {
    std::mutex lock;
    uint8_t* file_map;  // the mapped file, or null
    size_t file_bytes;
    std::vector<uint8_t> memory;  // the in-memory flash (and its secret page) when no file
    uint8_t* array;               // NETPROC_FLASH_BYTES
    uint8_t* secret_page;         // magic + secret
    bool strict;
    uint64_t commands;
    bool cut_armed, tear_armed, tear_silent, cut;
    uint64_t fault_at;  // the command number the armed fault hits
    uint32_t keep;
    NetprocFlashPowerOff power_off;
};

Flash g;

void fill_random(uint8_t* out, size_t size) {
    FILE* f = fopen("/dev/urandom", "rb");
    const size_t got = f != nullptr ? fread(out, 1, size, f) : 0;
    if (f != nullptr) fclose(f);
    if (got != size) {
        perror("netproc flash: /dev/urandom");
        abort();
    }
}

void ensure_secret_locked() {
    if (memcmp(g.secret_page, kSecretMagic, sizeof kSecretMagic) == 0) return;
    uint8_t secret[NETPROC_FLASH_SECRET_BYTES];
    fill_random(secret, sizeof secret);
    memcpy(g.secret_page + sizeof kSecretMagic, secret, sizeof secret);
    memcpy(g.secret_page, kSecretMagic, sizeof kSecretMagic);
    memset(secret, 0, sizeof secret);
}

bool in_range(uint32_t address, uint32_t size) {
    return g.array != nullptr && address <= NETPROC_FLASH_BYTES && size <= NETPROC_FLASH_BYTES - address;
}

// Counts one command; how many of its bytes land (size: all) and whether it fails.
bool begin_command_locked(uint32_t size, uint32_t* lands, NetprocFlashPowerOff* power_off) {
    *lands = size;
    *power_off = nullptr;
    if (g.cut) {
        *lands = 0;
        return false;
    }
    const uint64_t n = ++g.commands;
    if ((g.cut_armed || g.tear_armed) && n == g.fault_at) {
        *lands = g.keep < size ? g.keep : size;
        const bool silent = g.tear_armed && g.tear_silent;
        if (g.cut_armed) {
            g.cut = true;
            *power_off = g.power_off;
        }
        g.cut_armed = g.tear_armed = false;
        return silent;
    }
    return true;
}

void unmap_locked() {
    if (g.file_map != nullptr) {
        msync(g.file_map, g.file_bytes, MS_SYNC);
        munmap(g.file_map, g.file_bytes);
    }
    g.file_map = nullptr;
    g.memory.clear();
    g.array = g.secret_page = nullptr;
}

void reset_counters_locked() {
    g.commands = 0;
    g.cut_armed = g.tear_armed = g.cut = false;
    g.power_off = nullptr;
}

}  // namespace

extern "C" {

bool netproc_flash_open_file(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    // A short file grows erased, so that every flash region reads 0xFF until written.
    static const std::vector<uint8_t> erased(4096, 0xFF);
    for (off_t at = st.st_size; at < off_t(NETPROC_FLASH_FILE_MIN_BYTES);) {
        const size_t n =
            size_t(std::min<off_t>(off_t(erased.size()), off_t(NETPROC_FLASH_FILE_MIN_BYTES) - at));
        if (pwrite(fd, erased.data(), n, at) != ssize_t(n)) {
            close(fd);
            return false;
        }
        at += off_t(n);
    }
    const size_t bytes = size_t(std::max<off_t>(st.st_size, off_t(NETPROC_FLASH_FILE_MIN_BYTES)));
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    std::lock_guard<std::mutex> lk(g.lock);
    unmap_locked();
    g.file_map = static_cast<uint8_t*>(map);
    g.file_bytes = bytes;
    g.array = g.file_map;
    g.secret_page = g.file_map + NETPROC_FLASH_FILE_SECRET_OFFSET;
    reset_counters_locked();
    ensure_secret_locked();
    return true;
}

void netproc_flash_open_memory(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    unmap_locked();
    g.memory.assign(NETPROC_FLASH_BYTES + 64, 0xFF);
    g.array = g.memory.data();
    g.secret_page = g.memory.data() + NETPROC_FLASH_BYTES;
    reset_counters_locked();
    ensure_secret_locked();
}

void netproc_flash_close(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    unmap_locked();
}

uint32_t netproc_flash_read(uint32_t address, uint8_t* data, uint32_t size) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (!in_range(address, size)) return NetprocFlashOutOfRange;
    memcpy(data, g.array + address, size);
    return NetprocFlashOk;
}

uint32_t netproc_flash_write(uint32_t address, const uint8_t* data, uint32_t size) {
    NetprocFlashPowerOff power_off = nullptr;
    uint32_t status = NetprocFlashOk;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (!in_range(address, size)) return NetprocFlashOutOfRange;
        if (g.strict) {
            for (uint32_t i = 0; i < size; ++i)
                if (g.array[address + i] != 0xFF) return NetprocFlashNotErased;
        }
        uint32_t lands = 0;
        if (!begin_command_locked(size, &lands, &power_off)) status = NetprocFlashFailed;
        for (uint32_t i = 0; i < lands; ++i) g.array[address + i] &= data[i];
    }
    if (power_off != nullptr) power_off();
    return status;
}

uint32_t netproc_flash_erase(uint32_t address, uint32_t size) {
    NetprocFlashPowerOff power_off = nullptr;
    uint32_t status = NetprocFlashOk;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (!in_range(address, size)) return NetprocFlashOutOfRange;
        if (address % NETPROC_FLASH_SECTOR_BYTES != 0 || size % NETPROC_FLASH_SECTOR_BYTES != 0)
            return NetprocFlashUnaligned;
        uint32_t lands = 0;
        // An erase cut short may leave its sector half erased: the part that landed reads 0xFF.
        if (!begin_command_locked(size, &lands, &power_off)) status = NetprocFlashFailed;
        memset(g.array + address, 0xFF, lands);
    }
    if (power_off != nullptr) power_off();
    return status;
}

void netproc_flash_set_strict(bool strict) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.strict = strict;
}

uint64_t netproc_flash_commands(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    return g.commands;
}

void netproc_flash_cut_power(uint32_t after, uint32_t keep, NetprocFlashPowerOff power_off) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.cut_armed = true;
    g.tear_armed = false;
    g.fault_at = g.commands + after + 1;
    g.keep = keep;
    g.power_off = power_off;
}

void netproc_flash_tear(uint32_t after, uint32_t keep, bool silent) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.tear_armed = true;
    g.tear_silent = silent;
    g.cut_armed = false;
    g.fault_at = g.commands + after + 1;
    g.keep = keep;
}

void netproc_flash_faults_clear(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.cut_armed = g.tear_armed = g.cut = false;
    g.power_off = nullptr;
}

bool netproc_flash_power_is_cut(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    return g.cut;
}

bool netproc_flash_flip(uint32_t address, uint8_t mask) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (!in_range(address, 1) || address >= NETPROC_FLASH_BYTES) return false;
    g.array[address] ^= mask;
    return true;
}

void netproc_flash_secret(uint8_t out[NETPROC_FLASH_SECRET_BYTES]) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (g.secret_page == nullptr) {
        // Nothing open (a unit test that did not ask for a flash): an in-memory one.
        g.memory.assign(NETPROC_FLASH_BYTES + 64, 0xFF);
        g.array = g.memory.data();
        g.secret_page = g.memory.data() + NETPROC_FLASH_BYTES;
        reset_counters_locked();
    }
    ensure_secret_locked();
    memcpy(out, g.secret_page + sizeof kSecretMagic, NETPROC_FLASH_SECRET_BYTES);
}

}  // extern "C"

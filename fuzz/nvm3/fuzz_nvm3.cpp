// Fuzz target "nvm3": the object store's open and reads over flash it did not write whole, as after a
// fault, a torn write or a foreign image. Host code only (the store is plain code behind its flash seam
// and lock hooks), over a flash of its own in memory that, as NOR flash does, only clears bits on a write.
//
// Each input first lets the store itself write a history of objects (so that page and record checks pass
// and the fuzzer reaches the log's deeper states), then damages the flash where the input says, or lays the
// input's raw bytes over it, and opens the store again. Checked beyond "no crash":
// - without damage every object reads back as last written, deleted ones are gone, and the counts agree;
// - with damage a read that succeeds returns a value the object once had (the checks never let garbage
//   through as data), and info and read agree on kind and length;
// - a failed write leaves the object as it was;
// - once open, a new write reads back, and still does after another open.
//
// Input: [op count, mod 65] then that many ops of 4 bytes [kind] [key] [length] [seed], then damage: bytes
// [0xD0 | n] n flips of 3 bytes [offset: 2 bytes LE] [xor mask], or [0xE0] and raw bytes laid over the
// flash from its start. kind % 4: 0 data of (length * 17) % 4093 bytes, 1 counter, 2 increment, 3 delete;
// key % 12 (few keys, so that the log fills and pages are repacked).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "nvm3/nvm3.h"

namespace {

constexpr uint32_t kBase = 0x083F5000u;
constexpr uint32_t kBytes = 5 * NVM3_PAGE_SIZE;
constexpr uint32_t kKeys = 12;
constexpr uint32_t kProbeKey = 0x7FFFu;  // the key of the final write; not among the op keys

using Bytes = std::vector<uint8_t>;

uint8_t g_flash[kBytes];
nvm3_Handle_t g_store;

[[noreturn]] void fail(const char* what, unsigned detail = 0) {
    fprintf(stderr, "fuzz_nvm3: %s (%u)\n", what, detail);
    fflush(stderr);
    abort();
}

bool in_range(uint32_t address, uint32_t size) {
    return address >= kBase && size <= kBytes && address - kBase <= kBytes - size;
}

Nvm3FlashStatus flash_read(uint32_t address, void* data, uint32_t size, void*) {
    if (!in_range(address, size)) fail("read outside the store's area", address);
    memcpy(data, g_flash + (address - kBase), size);
    return 0;
}

Nvm3FlashStatus flash_write(uint32_t address, const void* data, uint32_t size, void*) {
    if (!in_range(address, size)) fail("write outside the store's area", address);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < size; ++i) g_flash[address - kBase + i] &= bytes[i];
    return 0;
}

Nvm3FlashStatus flash_erase(uint32_t address, uint32_t size, void*) {
    if (!in_range(address, size) || (address - kBase) % NVM3_FLASH_SECTOR_SIZE != 0 ||
        size % NVM3_FLASH_SECTOR_SIZE != 0)
        fail("erase of something else than whole sectors", address);
    memset(g_flash + (address - kBase), 0xFF, size);
    return 0;
}

const Nvm3Flash kFlash = {flash_read, flash_write, flash_erase, nullptr};

// What one key ever held: every value (data bytes, or a counter's 4 bytes), the latest, and its kind.
struct History {
    std::vector<std::pair<uint32_t, Bytes>> values;  // kind, bytes
    bool present = false;
    uint32_t kind = 0;
    Bytes latest;
};

Bytes counter_bytes(uint32_t value) {
    Bytes b(4);
    memcpy(b.data(), &value, 4);
    return b;
}

Bytes pattern(uint8_t seed, size_t length) {
    Bytes b(length);
    uint32_t x = seed * 2654435761u + 7u;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t(x >> 16);
    }
    return b;
}

// Reads key back: true with kind and bytes when the store has it.
bool read_back(nvm3_ObjectKey_t key, uint32_t* kind, Bytes* bytes) {
    uint32_t type = 0;
    size_t length = 0;
    const Ecode_t info = nvm3_getObjectInfo(&g_store, key, &type, &length);
    if (info != NVM3_OK) return false;
    if (type == NVM3_OBJECTTYPE_COUNTER) {
        uint32_t value = 0;
        if (length != 4) fail("counter with a length other than 4", unsigned(length));
        if (nvm3_readCounter(&g_store, key, &value) != NVM3_OK) return false;
        *kind = type;
        *bytes = counter_bytes(value);
        return true;
    }
    if (type != NVM3_OBJECTTYPE_DATA || length > NVM3_MAX_OBJECT_SIZE) fail("object info", type);
    bytes->assign(length, 0);
    const Ecode_t read = nvm3_readData(&g_store, key, bytes->data(), length);
    if (read != NVM3_OK) return false;
    if (nvm3_readData(&g_store, key, bytes->data(), length + 1) != NVM3_ERR_SIZE_MISMATCH)
        fail("a whole read of another length was not refused", key);
    *kind = type;
    return true;
}

void apply(const uint8_t* op, std::map<uint32_t, History>* model) {
    const nvm3_ObjectKey_t key = op[1] % kKeys;
    History& h = (*model)[key];
    Ecode_t status = NVM3_OK;
    uint32_t kind = 0;
    Bytes value;
    switch (op[0] % 4) {
        case 0:
            value = pattern(op[3], (size_t(op[2]) * 17u) % (NVM3_MAX_OBJECT_SIZE + 1));
            kind = NVM3_OBJECTTYPE_DATA;
            status = nvm3_writeData(&g_store, key, value.data(), value.size());
            break;
        case 1: {
            const uint32_t n = uint32_t(op[2]) << 8 | op[3];
            value = counter_bytes(n);
            kind = NVM3_OBJECTTYPE_COUNTER;
            status = nvm3_writeCounter(&g_store, key, n);
            break;
        }
        case 2: {
            uint32_t after = 0;
            status = nvm3_incrementCounter(&g_store, key, &after);
            const bool counter = h.present && h.kind == NVM3_OBJECTTYPE_COUNTER;
            if (status == NVM3_OK && !counter && h.present) fail("incremented data", key);
            uint32_t before = 0;
            if (counter) memcpy(&before, h.latest.data(), 4);
            // An absent counter counts from 0.
            if (status == NVM3_OK && after != before + 1) fail("increment result", key);
            value = counter_bytes(after);
            kind = NVM3_OBJECTTYPE_COUNTER;
            break;
        }
        default:
            status = nvm3_deleteObject(&g_store, key);
            if (status == NVM3_OK) h.present = false;
            return;
    }
    if (status != NVM3_OK) return;  // the object is as it was: checked at the next read
    h.values.emplace_back(kind, value);
    h.present = true;
    h.kind = kind;
    h.latest = value;
}

void check_all(const std::map<uint32_t, History>& model, bool damaged) {
    for (uint32_t key = 0; key < kKeys; ++key) {
        const auto it = model.find(key);
        uint32_t kind = 0;
        Bytes bytes;
        const bool found = read_back(key, &kind, &bytes);
        if (!damaged) {
            const bool expected = it != model.end() && it->second.present;
            if (found != expected)
                fail(found ? "a deleted or never written object read" : "object lost", key);
            if (found && (kind != it->second.kind || bytes != it->second.latest)) fail("object changed", key);
            continue;
        }
        if (!found) continue;
        bool known = false;
        if (it != model.end())
            for (const auto& v : it->second.values) known = known || (v.first == kind && v.second == bytes);
        if (!known) fail("damaged flash read as a value the object never had", key);
    }
}

// Once open, the store takes a write and keeps it over another open.
void check_write_survives() {
    const Bytes probe = pattern(0x5A, 40);
    if (nvm3_writeData(&g_store, kProbeKey, probe.data(), probe.size()) != NVM3_OK) return;
    for (int round = 0; round < 2; ++round) {
        Bytes got(probe.size());
        if (nvm3_readData(&g_store, kProbeKey, got.data(), got.size()) != NVM3_OK || got != probe)
            fail("a write did not read back", unsigned(round));
        nvm3_close(&g_store);
        if (nvm3_open(&g_store, &kFlash, kBase, kBytes) != NVM3_OK) fail("open after a good write");
    }
}

}  // namespace

extern "C" void nvm3_lockBegin(void) {}
extern "C" void nvm3_lockEnd(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memset(g_flash, 0xFF, sizeof g_flash);
    if (nvm3_open(&g_store, &kFlash, kBase, kBytes) != NVM3_OK) fail("open on erased flash");
    std::map<uint32_t, History> model;
    size_t at = 0;
    const size_t ops = size > 0 ? data[at++] % 65u : 0;
    for (size_t i = 0; i < ops && at + 4 <= size; ++i, at += 4) apply(data + at, &model);
    check_all(model, false);

    bool damaged = false;
    if (at < size && (data[at] & 0xF0) == 0xD0) {
        const size_t flips = data[at++] & 0x0F;
        for (size_t i = 0; i < flips && at + 3 <= size; ++i, at += 3) {
            const uint32_t offset = (uint32_t(data[at]) | uint32_t(data[at + 1]) << 8) % kBytes;
            g_flash[offset] ^= data[at + 2];
            damaged = damaged || data[at + 2] != 0;
        }
    } else if (at < size && data[at] == 0xE0) {
        ++at;
        const size_t raw = size - at < kBytes ? size - at : kBytes;
        memcpy(g_flash, data + at, raw);
        damaged = raw > 0;
        at += raw;
    }
    nvm3_close(&g_store);
    const Ecode_t opened = nvm3_open(&g_store, &kFlash, kBase, kBytes);
    if (opened != NVM3_OK) {
        if (!damaged) fail("open refused an undamaged store", opened);
        return 0;
    }
    check_all(model, damaged);
    check_write_survives();
    nvm3_close(&g_store);
    return 0;
}

// Fuzz target "ble_bond": the BLE worker's start-up read of the bond (object 0x10001, 116 bytes) and the
// address resolution it sets up from it, over an object store reopened on damaged flash. The store is the
// firmware's own (record "nvm" over the flash model); the controller's calls are wrapped at link time and
// recorded, failing where the input says.
//
// Each input writes, on an emptied store, the objects next to the bond and a bond record of the input's
// form (the 116 bytes the input gives, a record of another length, a counter, or none), damages the
// store's flash where the input says, reopens the store, then runs the worker's bond start-up. Checked:
// - the bond is loaded only from a record that validates (an object of exactly 116 bytes that reads
//   whole), and then exactly as it was saved; otherwise the worker's copy stays all zero and the start-up
//   says no bond;
// - the controller gets the loaded identity's keys and address, in the order the start-up gives them,
//   stopping at the first refusal; with no local IRK loaded, a fresh one that is none of the record's;
// - nothing on flash changes (loading never writes), so every other object stays as it was.
//
// Input: [form] [faults] [length] [116 record bytes] then damage: [0xD0 | n] and n flips of 3 bytes
// [offset: 2 bytes LE, mod the store's size] [xor mask], or [0xE0] [offset: 2 bytes LE] and raw bytes laid
// over the store from there. form % 8: 0-4 the record, 5 a data object of length bytes, 6 a counter, 7 none;
// faults bit n: the n-th of the five controller calls refuses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ble_security.h"
#include "hal_board.h"
#include "kernel.h"
#include "netproc/netproc.h"
#include "netproc/netproc_flash.h"
#include "nvm.h"
#include "nvm3/nvm3.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "vorn_hal_random.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBondKey = NvmKeyBlePairingData;
constexpr size_t kBondBytes = sizeof(BleSecurityData);
constexpr uint32_t kStoreBase = SimFlashObjectStoreAddress;
constexpr uint32_t kStoreBytes = SimFlashObjectStoreBytes;

enum Call { SetLocalIrk, GetListSize, ResolvList, AddrResolution, PrivacyMode };

struct Recorded {
    Call call;
    Bytes args;
};

std::vector<Recorded> g_calls;
uint8_t g_faults;
Nvm* g_nvm;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_ble_bond: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

Bytes pattern(uint8_t seed, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 29u + i * 11u + 1u);
    return b;
}

int32_t record_call(Call call, Bytes args) {
    g_calls.push_back(Recorded{call, std::move(args)});
    return (g_faults >> call) & 1 ? -1 : 0;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes of(const uint8_t* data, size_t size) {
    return Bytes(data, data + size);
}

Bytes store_flash() {
    Bytes b(kStoreBytes);
    if (!sim_flash_read(kStoreBase, b.data(), kStoreBytes)) fail("reading the store's flash");
    return b;
}

// The store emptied and reopened: a damaged input before may have left it unopenable.
void fresh_store() {
    nvm3_close(nvm3_defaultHandle);
    if (!sim_flash_erase(kStoreBase, kStoreBytes)) fail("erasing the store");
    if (nvm3_initDefault() != NVM3_OK) fail("opening an erased store");
}

void write_objects(const uint8_t* data, size_t size) {
    // Neighbours of the bond in the key plan, and the Matter store's map further on.
    if (!nvm_write(g_nvm, kBondKey - 1, pattern(1, 16).data(), 16) ||
        !nvm_write_counter(g_nvm, kBondKey + 1, 41) ||
        !nvm_write(g_nvm, 0x87500, pattern(2, 510).data(), 510))
        fail("writing the neighbours");
    const uint8_t form = size > 0 ? data[0] % 8 : 7;
    Bytes record(kBondBytes, 0);
    memcpy(record.data(), data + 3, size > 3 ? std::min(size - 3, kBondBytes) : 0);
    bool ok = true;
    if (form <= 4) {
        ok = nvm_write(g_nvm, kBondKey, record.data(), record.size());
    } else if (form == 5) {
        // Any other length (the store may refuse an empty object: then there is none).
        const size_t length = size > 2 ? data[2] : 0;
        const Bytes other = pattern(uint8_t(length), length == kBondBytes ? length + 1 : length);
        static const uint8_t kNothing = 0;
        (void)nvm_write(g_nvm, kBondKey, other.empty() ? &kNothing : other.data(), other.size());
    } else if (form == 6) {
        ok = nvm_write_counter(g_nvm, kBondKey, 0x01020304u);
    }
    if (!ok) fail("writing the bond's object", form);
}

// Applies the damage; whether any was done.
bool damage(const uint8_t* data, size_t size) {
    if (size == 0) return false;
    bool damaged = false;
    size_t at = 1;
    if ((data[0] & 0xF0) == 0xD0) {
        const size_t flips = data[0] & 0x0F;
        for (size_t i = 0; i < flips && at + 3 <= size; ++i, at += 3) {
            const uint32_t offset = (uint32_t(data[at]) | uint32_t(data[at + 1]) << 8) % kStoreBytes;
            if (!sim_flash_flip(kStoreBase + offset, data[at + 2])) fail("a flip");
            damaged = damaged || data[at + 2] != 0;
        }
    } else if (data[0] == 0xE0 && size >= 3) {
        const uint32_t offset = (uint32_t(data[1]) | uint32_t(data[2]) << 8) % kStoreBytes;
        at = 3;
        for (uint32_t i = 0; at < size && offset + i < kStoreBytes; ++i, ++at) {
            uint8_t old = 0;
            (void)sim_flash_read(kStoreBase + offset + i, &old, 1);
            (void)sim_flash_flip(kStoreBase + offset + i, uint8_t(old ^ data[at]));
            damaged = true;
        }
    }
    return damaged;
}

// What the worker must load: the record when it validates (an object of exactly its size that reads
// whole), none otherwise.
bool validating_record(Bytes& record) {
    uint32_t type = 0;
    size_t length = 0;
    if (nvm3_getObjectInfo(nvm3_defaultHandle, kBondKey, &type, &length) != NVM3_OK) return false;
    if (length != kBondBytes) return false;
    record.assign(kBondBytes, 0);
    return nvm3_readData(nvm3_defaultHandle, kBondKey, record.data(), kBondBytes) == NVM3_OK;
}

void check_calls(const BleSecurityData& loaded, const Bytes& written) {
    const auto& keys = loaded.irk;
    const Bytes local = of(keys.local_irk, 16);
    size_t n = 0;
    auto expect = [&](Call call, const Bytes& args) {
        if (n >= g_calls.size()) fail("a controller call missing", call);
        if (g_calls[n].call != call || g_calls[n].args != args) fail("a controller call's arguments", call);
        return ((g_faults >> call) & 1) == 0 && ++n;
    };
    if (!ble_security_key_is_present(keys.local_irk, 16)) {
        if (g_calls.size() != 1 || g_calls[0].call != SetLocalIrk)
            fail("a fresh IRK's calls", g_calls.size());
        const Bytes& fresh = g_calls[0].args;
        if (!ble_security_key_is_present(fresh.data(), 16)) fail("an all-zero fresh IRK");
        // A record that did not load gives the controller none of its keys.
        if (written.size() == kBondBytes && fresh == Bytes(written.begin() + 6, written.begin() + 22))
            fail("the fresh IRK is the record's");
        return;
    }
    const Bytes identity = cat({Bytes{keys.Identity_addr_type}, of(keys.Identity_addr, 6)});
    if (expect(SetLocalIrk, local) && expect(GetListSize, {}) &&
        expect(ResolvList, cat({Bytes{1}, identity, of(keys.remote_irk, 16), local})) &&
        expect(AddrResolution,
               {1, uint8_t(BLE_SECURITY_RPA_TIMEOUT_S & 0xFF), uint8_t(BLE_SECURITY_RPA_TIMEOUT_S >> 8)}))
        (void)expect(PrivacyMode, cat({identity, Bytes{0}}));
    if (g_calls.size() != n + (n < 5 ? 1 : 0)) fail("controller calls after a refusal", g_calls.size());
}

int32_t hook_thread(void* context) {
    (void)context;
    nvm_on_system_start();
    return 0;
}

}  // namespace

extern "C" {

int32_t __wrap_rsi_ble_set_local_irk_value(uint8_t* irk) {
    return record_call(SetLocalIrk, of(irk, 16));
}

int32_t __wrap_rsi_ble_get_resolving_list_size(uint8_t* size) {
    *size = 4;
    return record_call(GetListSize, {});
}

int32_t __wrap_rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type,
                                  uint8_t* remote_dev_address, uint8_t* peer_irk, uint8_t* local_irk) {
    return record_call(ResolvList, cat({Bytes{process_type, remote_dev_addr_type}, of(remote_dev_address, 6),
                                        of(peer_irk, 16), of(local_irk, 16)}));
}

int32_t __wrap_rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t tout) {
    return record_call(AddrResolution, {enable, uint8_t(tout & 0xFF), uint8_t(tout >> 8)});
}

int32_t __wrap_rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, uint8_t* remote_dev_address,
                                        uint8_t privacy_mode) {
    return record_call(PrivacyMode,
                       cat({Bytes{remote_dev_addr_type}, of(remote_dev_address, 6), Bytes{privacy_mode}}));
}

void kelu_fuzz_before_session(void) {
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_reset();
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fresh_store();
    write_objects(data, size);
    Bytes written;
    uint32_t type = 0;
    size_t length = 0;
    if (nvm3_getObjectInfo(nvm3_defaultHandle, kBondKey, &type, &length) == NVM3_OK) {
        written.assign(length, 0);
        if (length > 0 && nvm3_readData(nvm3_defaultHandle, kBondKey, written.data(), length) != NVM3_OK)
            written.clear();
    }
    const size_t head = 3 + kBondBytes;
    const bool damaged = size > head && damage(data + head, size - head);
    if (damaged) {
        // A store that no longer opens still gives its users a record whose calls all fail.
        nvm3_close(nvm3_defaultHandle);
        (void)nvm3_initDefault();
    }
    Bytes expected;
    const bool valid = validating_record(expected);
    if (valid && expected != written) fail("the store hands out a bond never saved");

    const Bytes before = store_flash();
    g_faults = size > 1 ? data[1] : 0;
    g_calls.clear();
    BleSecurityData* loaded = ble_security_alloc();
    const bool present = ble_security_init(loaded);
    const Bytes got(reinterpret_cast<const uint8_t*>(loaded),
                    reinterpret_cast<const uint8_t*>(loaded) + kBondBytes);
    if (valid ? got != expected : got != Bytes(kBondBytes, 0)) fail("the bond loaded", valid);
    if (present != (valid && ble_security_key_is_present(loaded->ltk.localltk, 16)))
        fail("the bond's presence");
    check_calls(*loaded, written);
    if (store_flash() != before) fail("the bond's start-up changed the store");
    free(loaded);
    return 0;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    vorn_record_init();
    hal_board_reset();
    vorn_hal_random_init();
    // The store's flash is the network processor's: up before the store opens.
    netproc_start();
    static uint8_t wifi_state;
    vorn_record_create("wifi", &wifi_state);
    VornThread* hook = vorn_thread_alloc_ex("Hook thread", 2048, hook_thread, nullptr);
    vorn_thread_start(hook);
    g_nvm = static_cast<Nvm*>(vorn_record_open("nvm"));
    // Freed, so that the leak check never finds its object once it has ended.
    if (!vorn_thread_join(hook)) fail("the start-up hook");
    vorn_thread_free(hook);
    return 0;
}

}  // extern "C"

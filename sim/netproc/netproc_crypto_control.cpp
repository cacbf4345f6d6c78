// The control socket's fault kinds of the crypto engine and the common flash:
//   {"op": "fault", "kind": "flash_power_off", "after": K, "keep": B}  the board powers off at the K+1th
//       flash command from now (write or erase), after the first B bytes of it landed (default 0);
//   {"op": "fault", "kind": "flash_tear", "after": K, "keep": B}       that command lands B bytes and fails;
//   {"op": "fault", "kind": "flash_flip", "address": A, "mask": M}     XORs M (1..255) into the byte at A
//       (the common flash below the wrap engine's sector, or the object store's area);
//   {"op": "fault", "kind": "crypto_wrong", "call": NAME}              the next successful call of that
//       accelerator returns a wrong result with status 0.
#include <string>

#include "netproc/netproc_control.h"
#include "netproc/netproc_crypto.h"
#include "netproc/netproc_flash.h"
#include "sim_endpoints/control.h"
#include "sim_endpoints/request.h"
#include "sim_models/flash.h"

namespace {

using json = nlohmann::json;
using Reply = nlohmann::ordered_json;

bool get_uint(const json& r, const char* key, uint64_t max, bool required, uint64_t* out,
              std::string* error) {
    return sim_request_uint(r, key, 0, max, required, out, error);
}

void power_off() {
    sim_endpoint_control_power_off();
}

bool cut_or_tear(const json& r, bool cut, std::string* error) {
    uint64_t after = 0, keep = 0;
    if (!get_uint(r, "after", UINT32_MAX - 1, true, &after, error) ||
        !get_uint(r, "keep", 0xFFFF, false, &keep, error))
        return false;
    if (cut)
        netproc_flash_cut_power(uint32_t(after), uint32_t(keep), power_off);
    else
        netproc_flash_tear(uint32_t(after), uint32_t(keep), false);
    return true;
}

bool kind_power_off(const json& r, Reply*, std::string* error) {
    return cut_or_tear(r, true, error);
}

bool kind_tear(const json& r, Reply*, std::string* error) {
    return cut_or_tear(r, false, error);
}

bool kind_flip(const json& r, Reply*, std::string* error) {
    uint64_t address = 0, mask = 0;
    if (!get_uint(r, "address", UINT32_MAX, true, &address, error) ||
        !sim_request_uint(r, "mask", 1, 0xFF, true, &mask, error))
        return false;
    // The key store's part of the common flash, or the object store's area.
    const bool in_store = address >= SimFlashObjectStoreAddress &&
                          address < uint64_t(SimFlashObjectStoreAddress) + SimFlashObjectStoreBytes;
    if (address >= NETPROC_FLASH_SECRET_ADDRESS && !in_store) {
        *error = "\"address\" must be an integer in 0.." + std::to_string(NETPROC_FLASH_SECRET_ADDRESS - 1) +
                 " (the common flash) or " + std::to_string(SimFlashObjectStoreAddress) + ".." +
                 std::to_string(SimFlashObjectStoreAddress + SimFlashObjectStoreBytes - 1) +
                 " (the object store)";
        return false;
    }
    if (!netproc_flash_flip(uint32_t(address), uint8_t(mask))) {
        *error = "no flash is open at that address";
        return false;
    }
    return true;
}

bool kind_wrong(const json& r, Reply*, std::string* error) {
    std::string call;
    if (!sim_request_string(r, "call", true, &call, error)) {
        *error = sim_request_must_be("call", "the name of an accelerator call");
        return false;
    }
    if (call.find('\0') != std::string::npos || !netproc_crypto_corrupt_next(call.c_str())) {
        *error = "unknown accelerator call " + json(call).dump() +
                 " (sl_si91x_aes, sl_si91x_hmac, sl_si91x_sha, sl_si91x_ecdsa, sl_si91x_wrap, "
                 "sl_si91x_trng_get_random_num), or too many waiting";
        return false;
    }
    return true;
}

const char* const kCutArgs[] = {"after", "keep", nullptr};
const char* const kFlipArgs[] = {"address", "mask", nullptr};
const char* const kWrongArgs[] = {"call", nullptr};
const NetprocFaultKindOp kKinds[] = {
    {"flash_power_off", kCutArgs, kind_power_off},
    {"flash_tear", kCutArgs, kind_tear},
    {"flash_flip", kFlipArgs, kind_flip},
    {"crypto_wrong", kWrongArgs, kind_wrong},
};

}  // namespace

void netproc_crypto_control_install(void) {
    for (const NetprocFaultKindOp& k : kKinds) netproc_control_add_fault_kind(&k);
}

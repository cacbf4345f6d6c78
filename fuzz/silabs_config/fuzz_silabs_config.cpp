// Fuzz target "silabs_config": the Matter platform's stored-record readers (SilabsConfig's typed, string
// and binary reads, with any buffer size and offset) over records of any length and content, on the object
// store over the flash model, as the key-value store and the configuration manager read them back.
//
// Checked for every read, against what was written: a number reads only from a record of exactly its size,
// with its bytes; a string only when it and its terminator fit the buffer (one stored zero byte is the
// empty string), with its bytes and the terminator; a binary read copies exactly what the record holds from
// the offset on, as far as the buffer goes, says whether more was left, and never writes past the buffer
// (each buffer is a heap block of exactly its size, so AddressSanitizer sees one byte too many); a key
// outside the store's ranges is refused and reads as absent.
//
// Input: ops of 4 bytes [kind] [key] [a] [b]: kind % 4: 0 write (a * 16 + b % 16 bytes, pattern b), 1 delete,
// 2 read everything with buffer size a and offset b, 3 write a one-byte record b.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include <lib/core/CHIPError.h>

#include <platform/hlx/SilabsConfig.h>
#include "nvm.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"

using chip::DeviceLayer::Internal::SilabsConfig;

namespace {

using Bytes = std::vector<uint8_t>;

const SilabsConfig::Key kKeys[] = {
    SilabsConfig::kConfigKey_SerialNum,
    SilabsConfig::kConfigKey_VendorName,
    SilabsConfig::kConfigKey_KvsStringKeyMap,
    SilabsConfig::kConfigKey_KvsFirstKeySlot,
    SilabsConfig::kConfigKey_KvsLastKeySlot,
    0x00001234u,
    0x000FFFFFu,  // above every range: not a configuration key
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

std::map<SilabsConfig::Key, Bytes> g_model;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_silabs_config: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

Bytes pattern(uint8_t seed, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 31u + i * 7u + (i >> 8));
    return b;
}

template <typename T>
void check_number(SilabsConfig::Key key, const Bytes* stored) {
    T value{};
    const CHIP_ERROR err = SilabsConfig::ReadConfigValue(key, value);
    const bool ok = stored != nullptr && stored->size() == sizeof(T);
    if ((err == CHIP_NO_ERROR) != ok) fail("a number read", sizeof(T));
    if (!ok) return;
    if constexpr (sizeof(T) == 1) {
        if (value != ((*stored)[0] != 0)) fail("a flag's value");
    } else {
        T expected;
        memcpy(&expected, stored->data(), sizeof expected);
        if (value != expected) fail("a number's value");
    }
}

void check_reads(SilabsConfig::Key key, size_t buffer_size, size_t offset) {
    const auto it = g_model.find(key);
    const Bytes* stored = it == g_model.end() ? nullptr : &it->second;
    size_t length = 0;
    if (SilabsConfig::ConfigValueExists(key, length) != (stored != nullptr)) fail("exists", key);
    if (stored != nullptr && length != stored->size()) fail("the stored length", length);
    check_number<bool>(key, stored);
    check_number<uint16_t>(key, stored);
    check_number<uint32_t>(key, stored);
    check_number<uint64_t>(key, stored);

    // Exactly buffer_size bytes of heap (at least one byte, so that the block exists).
    char* text = static_cast<char*>(malloc(buffer_size == 0 ? 1 : buffer_size));
    size_t out = 12345;
    CHIP_ERROR err = SilabsConfig::ReadConfigValueStr(key, text, buffer_size, out);
    if (stored == nullptr) {
        if (err == CHIP_NO_ERROR || out != 0) fail("a string from no record");
    } else if (!stored->empty()) {
        const bool empty = stored->size() == 1 && (*stored)[0] == 0;
        const size_t text_length = empty ? 0 : stored->size();
        const bool fits = text_length < buffer_size;
        if ((err == CHIP_NO_ERROR) != fits) fail("a string read", text_length);
        if (fits &&
            (out != text_length || text[text_length] != 0 || memcmp(text, stored->data(), text_length) != 0))
            fail("a string's bytes");
    }
    free(text);

    uint8_t* bytes = static_cast<uint8_t*>(malloc(buffer_size == 0 ? 1 : buffer_size));
    out = 12345;
    err = SilabsConfig::ReadConfigValueBin(key, bytes, buffer_size, out, offset);
    if (stored == nullptr) {
        if (err == CHIP_NO_ERROR || out != 0) fail("bytes from no record");
    } else {
        const size_t available = offset < stored->size() ? stored->size() - offset : 0;
        const size_t count = available < buffer_size ? available : buffer_size;
        if (out != count) fail("bytes copied", out);
        if ((err == CHIP_NO_ERROR) != (available <= buffer_size)) fail("a binary read's status");
        if (count > 0 && memcmp(bytes, stored->data() + offset, count) != 0) fail("a binary read's bytes");
    }
    free(bytes);
}

bool valid(SilabsConfig::Key key) {
    return key != 0x000FFFFFu;
}

void apply(const uint8_t* op) {
    const SilabsConfig::Key key = kKeys[op[1] % kKeyCount];
    switch (op[0] % 4) {
        case 0:
        case 3: {
            const Bytes value =
                op[0] % 4 == 0 ? pattern(op[3], size_t(op[2]) * 16u + op[3] % 16u) : Bytes{op[3]};
            const CHIP_ERROR err = SilabsConfig::WriteConfigValueBin(key, value.data(), value.size());
            if (!valid(key)) {
                if (err == CHIP_NO_ERROR) fail("a write to a key outside the store's ranges");
                return;
            }
            // An empty record is stored as none by some stores; the readers are checked on what is there.
            if (err == CHIP_NO_ERROR) g_model[key] = value;
            size_t length = 0;
            if (err == CHIP_NO_ERROR && !SilabsConfig::ConfigValueExists(key, length)) g_model.erase(key);
            break;
        }
        case 1:
            if (SilabsConfig::ClearConfigValue(key) == CHIP_NO_ERROR) g_model.erase(key);
            break;
        default:
            check_reads(key, op[2], op[3]);
            break;
    }
}

int32_t hook_thread(void* context) {
    (void)context;
    nvm_on_system_start();
    return 0;
}

}  // namespace

extern "C" void kelu_fuzz_before_session(void) {
    sim_flash_open_memory();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (SilabsConfig::Key key : kKeys) (void)SilabsConfig::ClearConfigValue(key);
    g_model.clear();
    for (size_t at = 0; at + 4 <= size && at < 4 * 64; at += 4) apply(data + at);
    for (size_t k = 0; k < kKeyCount; ++k) check_reads(kKeys[k], 64, 0);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    // The object store started as the firmware starts it (the platform's configuration store on it).
    vorn_record_init();
    vorn_thread_start(vorn_thread_alloc_ex("Hook thread", 2048, hook_thread, nullptr));
    static uint8_t wifi_state;
    vorn_record_create("wifi", &wifi_state);
    (void)vorn_record_open("nvm");
    if (SilabsConfig::Init() != CHIP_NO_ERROR) fail("Init");
    return 0;
}

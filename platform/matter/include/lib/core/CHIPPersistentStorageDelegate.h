#pragma once

// How the stack's server reaches persistent storage: text keys, binary
// values, synchronous calls.

#include <stdint.h>

#include <lib/core/CHIPError.h>

namespace chip {

class PersistentStorageDelegate {
public:
    /** Keys are at most this many characters, terminator not counted. */
    static constexpr uint16_t kKeyLengthMax = 32;

    virtual ~PersistentStorageDelegate() = default;

    /** Reads the value into buffer; size holds the buffer's size in, the bytes read out. 0x19 with a
     * short buffer (the buffer then holds what fitted), 0xA0 for a missing key. */
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;
};

}  // namespace chip

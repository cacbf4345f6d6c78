#pragma once

// The stack's error value: 32 bits, 0 for success. The top byte names the
// range the value comes from (the stack's own codes, the operating system's,
// the IP stack's), the low 24 bits the code within it.

#include <stdint.h>

namespace chip {

class ChipError {
public:
    using StorageType = uint32_t;

    enum class Range : uint8_t {
        kSDK = 0x0,    // the stack's own codes
        kOS = 0x1,     // a runtime status (VornStatus) in the low 24 bits
        kPOSIX = 0x2,  // errno values
        kLwIP = 0x3,   // lwIP err_t values
        kOpenThread = 0x4,
        kPlatform = 0x5,
    };

    static constexpr StorageType kRangeShift = 24;
    static constexpr StorageType kValueMask = 0xFFFFFF;

    constexpr ChipError() : mError(0) {}
    explicit constexpr ChipError(StorageType error) : mError(error) {}
    constexpr ChipError(Range range, StorageType value)
        : mError((static_cast<StorageType>(range) << kRangeShift) | (value & kValueMask)) {}

    constexpr StorageType AsInteger() const {
        return mError;
    }
    /** The value as printf's "%" CHIP_ERROR_FORMAT takes it, on every build. */
    constexpr unsigned long Format() const {
        return mError;
    }
    constexpr bool IsSuccess() const {
        return mError == 0;
    }
    constexpr Range GetRange() const {
        return static_cast<Range>(mError >> kRangeShift);
    }
    constexpr StorageType GetValue() const {
        return mError & kValueMask;
    }
    constexpr bool IsRange(Range range) const {
        return GetRange() == range;
    }
    static constexpr bool IsSuccess(ChipError error) {
        return error.IsSuccess();
    }

    constexpr bool operator==(const ChipError& other) const {
        return mError == other.mError;
    }
    constexpr bool operator!=(const ChipError& other) const {
        return mError != other.mError;
    }

    /** The registered formatters' text for this value (see ErrorStr). */
    const char* AsString() const;

private:
    StorageType mError;
};

}  // namespace chip

using CHIP_ERROR = ::chip::ChipError;

/** printf conversion for CHIP_ERROR::Format(): hexadecimal, without leading zeros. */
#define CHIP_ERROR_FORMAT "lx"

#define CHIP_CORE_ERROR(e) ::chip::ChipError(::chip::ChipError::Range::kSDK, (e))
#define CHIP_ERROR_OS(e) ::chip::ChipError(::chip::ChipError::Range::kOS, static_cast<uint32_t>(e))
#define CHIP_ERROR_LWIP(e) ::chip::ChipError(::chip::ChipError::Range::kLwIP, static_cast<uint8_t>(e))

#define CHIP_NO_ERROR ::chip::ChipError(0)

// The values the platform layer returns and relies on; stored data and the
// host never see them, but the layers above compare them exactly.
#define CHIP_ERROR_INCORRECT_STATE CHIP_CORE_ERROR(0x03)
#define CHIP_ERROR_NO_MEMORY CHIP_CORE_ERROR(0x0B)
#define CHIP_ERROR_INTEGRITY_CHECK_FAILED CHIP_CORE_ERROR(0x13)
#define CHIP_ERROR_INVALID_SIGNATURE CHIP_CORE_ERROR(0x14)
#define CHIP_ERROR_BUFFER_TOO_SMALL CHIP_CORE_ERROR(0x19)
#define CHIP_ERROR_DUPLICATE_KEY_ID CHIP_CORE_ERROR(0x1A)
#define CHIP_ERROR_KEY_PAIR_NOT_INITIALIZED CHIP_CORE_ERROR(0x1C)
#define CHIP_ERROR_INVALID_STRING_LENGTH CHIP_CORE_ERROR(0x1E)
#define CHIP_ERROR_END_OF_TLV CHIP_CORE_ERROR(0x21)
#define CHIP_ERROR_TLV_UNDERRUN CHIP_CORE_ERROR(0x22)
#define CHIP_ERROR_INVALID_TLV_ELEMENT CHIP_CORE_ERROR(0x23)
#define CHIP_ERROR_INVALID_TLV_TAG CHIP_CORE_ERROR(0x24)
#define CHIP_ERROR_WRONG_TLV_TYPE CHIP_CORE_ERROR(0x26)
#define CHIP_ERROR_TLV_CONTAINER_OPEN CHIP_CORE_ERROR(0x27)
#define CHIP_ERROR_NOT_IMPLEMENTED CHIP_CORE_ERROR(0x2D)
#define CHIP_ERROR_INVALID_ARGUMENT CHIP_CORE_ERROR(0x2F)
#define CHIP_ERROR_TIMEOUT CHIP_CORE_ERROR(0x32)
#define CHIP_ERROR_CERT_NOT_FOUND CHIP_CORE_ERROR(0x53)
#define CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE CHIP_CORE_ERROR(0x6C)
#define CHIP_ERROR_NOT_AVAILABLE CHIP_CORE_ERROR(0x86)
#define CHIP_ERROR_INVALID_INTEGER_VALUE CHIP_CORE_ERROR(0x8F)
#define CHIP_ERROR_PERSISTED_STORAGE_FAILED CHIP_CORE_ERROR(0x9F)
#define CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND CHIP_CORE_ERROR(0xA0)
#define CHIP_ERROR_INTERNAL CHIP_CORE_ERROR(0xAC)
#define CHIP_ERROR_WRITE_FAILED CHIP_CORE_ERROR(0xAF)
#define CHIP_ERROR_REAL_TIME_NOT_SYNCED CHIP_CORE_ERROR(0xBF)
#define CHIP_ERROR_MAC_ADDRESS_NOT_AVAILABLE CHIP_CORE_ERROR(0xD8)
#define CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND CHIP_CORE_ERROR(0x201)

namespace chip {

/** Writes a description of err into buf and returns true when it knows the value. */
using ErrorFormatFunct = bool (*)(char* buf, uint16_t bufSize, CHIP_ERROR err);

/** A formatter in the process-wide list; the caller owns the object, which
 * must live as long as it is registered. */
struct ErrorFormatter {
    ErrorFormatFunct FormatError;
    ErrorFormatter* Next;
};

/** Adds a formatter at the head of the list; adding one already there does nothing. */
void RegisterErrorFormatter(ErrorFormatter* formatter);
void DeregisterErrorFormatter(ErrorFormatter* formatter);

/** The stack's own codes ("CHIP Error 0x00000003: Incorrect state"). */
void RegisterCHIPLayerErrorFormatter();
/** lwIP's codes in the kLwIP range. */
void RegisterLwIPErrorFormatter();

/** A text for err from the first formatter that knows it, else "Error 0x%08lX".
 * The text lives in one static buffer: valid until the next call, and calls
 * are expected under the stack lock. */
const char* ErrorStr(CHIP_ERROR err);

/** The common form of a formatter's line: "<subsys> Error 0x%08lX[: desc]". */
void FormatError(char* buf, uint16_t bufSize, const char* subsys, CHIP_ERROR err, const char* desc);

inline const char* ChipError::AsString() const {
    return ErrorStr(*this);
}

}  // namespace chip

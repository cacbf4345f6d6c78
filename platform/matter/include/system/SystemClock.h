#pragma once

// Durations and time stamps of the stack, and the clock it reads them from.
// The platform supplies the clock (ClockBase) and installs it once.

#include <stdint.h>

#include <chrono>

#include <lib/core/CHIPError.h>

namespace chip {
namespace System {
namespace Clock {

using Microseconds64 = std::chrono::duration<uint64_t, std::micro>;
using Microseconds32 = std::chrono::duration<uint32_t, std::micro>;
using Milliseconds64 = std::chrono::duration<uint64_t, std::milli>;
using Milliseconds32 = std::chrono::duration<uint32_t, std::milli>;
using Milliseconds16 = std::chrono::duration<uint16_t, std::milli>;
using Seconds64 = std::chrono::duration<uint64_t>;
using Seconds32 = std::chrono::duration<uint32_t>;
using Seconds16 = std::chrono::duration<uint16_t>;

/** A point on the monotonic clock, in milliseconds since boot. */
using Timestamp = Milliseconds64;
/** A delay. */
using Timeout = Milliseconds32;

constexpr Timestamp kZero{0};

namespace Literals {
constexpr Milliseconds64 operator""_ms64(unsigned long long ms) {
    return Milliseconds64(ms);
}
constexpr Milliseconds32 operator""_ms32(unsigned long long ms) {
    return Milliseconds32(static_cast<uint32_t>(ms));
}
constexpr Seconds32 operator""_s32(unsigned long long s) {
    return Seconds32(static_cast<uint32_t>(s));
}
}  // namespace Literals

class ClockBase {
public:
    virtual ~ClockBase() = default;

    /** Milliseconds since boot. */
    virtual Timestamp GetMonotonicTimestamp() {
        return GetMonotonicMilliseconds64();
    }
    virtual Microseconds64 GetMonotonicMicroseconds64() = 0;
    virtual Milliseconds64 GetMonotonicMilliseconds64() = 0;
    /** Real time in microseconds since 1970-01-01 UTC. */
    virtual CHIP_ERROR GetClock_RealTime(Microseconds64& aCurTime) = 0;
    /** Real time in milliseconds since 1970-01-01 UTC. */
    virtual CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& aCurTime) = 0;
    virtual CHIP_ERROR SetClock_RealTime(Microseconds64 aNewCurTime) = 0;
};

namespace Internal {
/** The installed clock; the platform's by default. */
extern ClockBase* gClockBase;
/** Tests may install another clock; returns the previous one. */
inline ClockBase* SetSystemClockForTesting(ClockBase* clock) {
    ClockBase* previous = gClockBase;
    gClockBase = clock;
    return previous;
}
}  // namespace Internal

}  // namespace Clock

inline Clock::ClockBase& SystemClock() {
    return *Clock::Internal::gClockBase;
}

}  // namespace System
}  // namespace chip

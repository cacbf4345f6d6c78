#pragma once

// The stack's clock on the vorn runtime: monotonic time from the kernel's
// tick count (64 bits, across the 32-bit wrap), real time as a boot offset
// that the platform start sets to 2000-01-01 00:00:00 UTC.

#include <stdint.h>

#include <system/SystemClock.h>

namespace chip {
namespace System {
namespace Clock {

/** Real time the platform start sets: 2000-01-01 00:00:00 UTC in microseconds since 1970. */
constexpr uint64_t kRealTimeAtStartUs = 946684800000000ull;

class ClockImpl : public ClockBase {
public:
    Microseconds64 GetMonotonicMicroseconds64() override;
    Milliseconds64 GetMonotonicMilliseconds64() override;
    /** Always 0x6C: only the millisecond form tells real time here. */
    CHIP_ERROR GetClock_RealTime(Microseconds64& aCurTime) override;
    /** 0xBF while real time is unset. */
    CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& aCurTime) override;
    /** A time not after the monotonic time since boot unsets real time. */
    CHIP_ERROR SetClock_RealTime(Microseconds64 aNewCurTime) override;
};

/** Monotonic microseconds since boot. */
Microseconds64 GetClock_Monotonic();
/** Sets real time to kRealTimeAtStartUs now. */
CHIP_ERROR InitClock_RealTime();

namespace Internal {
/** Kernel ticks since boot, 64 bits; any context. */
uint64_t GetTicksSinceBoot();
}  // namespace Internal

}  // namespace Clock
}  // namespace System
}  // namespace chip

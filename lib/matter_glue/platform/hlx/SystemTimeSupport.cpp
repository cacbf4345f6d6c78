// Monotonic and real time of the stack.

#include <platform/hlx/SystemTimeSupport.h>

#include <lib/support/NoDestructor.h>

#include "FreeRTOS.h"
#include "task.h"

#include "cpu.h"
#include "kernel.h"

namespace chip {
namespace System {
namespace Clock {

namespace {

NoDestructor<ClockImpl> sClock;

// The kernel counts ticks in 32 bits and its overflows beside them. A thread
// reads both together and keeps them here for interrupts, which can only read
// the low word. Both are written with interrupts masked, so an interrupt
// never sees one without the other.
volatile uint32_t sOverflowCount = 0;
volatile uint32_t sLastTickLow = 0;

// Microseconds of real time at tick 0; 0 while real time is unset.
uint64_t sBootTimeUS = 0;

uint64_t TicksToUnits(uint64_t ticks, uint64_t unitsPerSecond) {
    return ticks * unitsPerSecond / vorn_kernel_get_tick_frequency();
}

}  // namespace

namespace Internal {

ClockBase* gClockBase = sClock.get();

// The exception number tells an interrupt: a thread inside a masked section
// still takes the thread path, which is safe there.
uint64_t GetTicksSinceBoot() {
    if (vorn_cpu_get_ipsr() != 0) {
        uint32_t low = xTaskGetTickCountFromISR();
        uint32_t high = sOverflowCount;
        // The count wrapped since a thread last looked: without this an interrupt would read
        // 2^32 ticks into the past until the next thread read.
        if (low < sLastTickLow) high++;
        return (static_cast<uint64_t>(high) << 32) | low;
    }
    TimeOut_t state;
    taskENTER_CRITICAL();
    vTaskSetTimeOutState(&state);
    sOverflowCount = static_cast<uint32_t>(state.xOverflowCount);
    sLastTickLow = state.xTimeOnEntering;
    taskEXIT_CRITICAL();
    return (static_cast<uint64_t>(static_cast<uint32_t>(state.xOverflowCount)) << 32) | state.xTimeOnEntering;
}

}  // namespace Internal

Microseconds64 ClockImpl::GetMonotonicMicroseconds64() {
    return Microseconds64(TicksToUnits(Internal::GetTicksSinceBoot(), 1000000));
}

Milliseconds64 ClockImpl::GetMonotonicMilliseconds64() {
    return Milliseconds64(TicksToUnits(Internal::GetTicksSinceBoot(), 1000));
}

CHIP_ERROR ClockImpl::GetClock_RealTime(Microseconds64& aCurTime) {
    (void)aCurTime;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR ClockImpl::GetClock_RealTimeMS(Milliseconds64& aCurTime) {
    if (sBootTimeUS == 0) return CHIP_ERROR_REAL_TIME_NOT_SYNCED;
    aCurTime = Milliseconds64((GetMonotonicMicroseconds64().count() + sBootTimeUS) / 1000);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ClockImpl::SetClock_RealTime(Microseconds64 aNewCurTime) {
    const uint64_t monotonic = GetMonotonicMicroseconds64().count();
    sBootTimeUS = monotonic < aNewCurTime.count() ? aNewCurTime.count() - monotonic : 0;
    return CHIP_NO_ERROR;
}

Microseconds64 GetClock_Monotonic() {
    return sClock->GetMonotonicMicroseconds64();
}

CHIP_ERROR InitClock_RealTime() {
    return SystemClock().SetClock_RealTime(Microseconds64(kRealTimeAtStartUs));
}

}  // namespace Clock
}  // namespace System
}  // namespace chip

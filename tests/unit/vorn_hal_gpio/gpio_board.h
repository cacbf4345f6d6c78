#pragma once

// The board as the GPIO tests need it, a recorder for pin callbacks, and a way to run scenarios that
// attach interrupts: slots are never released, so each such scenario gets a process of its own.

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "vorn_hal_gpio.h"
#include "vorn_test.h"

/** A fresh board with the vector table; the pin blocks' gates on unless told otherwise. */
void gpio_board_reset(bool gates = true);

/** Each callback records its context and the interrupt line it ran on. */
struct GpioHit {
    uintptr_t context;
    int32_t line;
};

struct GpioHits {
    static constexpr size_t kCapacity = 64;
    GpioHit hits[kCapacity];
    size_t count;
    /** Calls with this context (on any line). */
    size_t of(uintptr_t context) const;
};

extern GpioHits g_gpio_hits;
void gpio_record_hit(void* context);

/** Presses (drives low) or releases a pin from outside. */
void gpio_press(const GpioPin* pin);
void gpio_release(const GpioPin* pin);

/** vorn_test_run in a child process; the test fails with the child's output when any expectation inside
 * failed or the child did not end normally. */
void gpio_run_isolated(const std::function<void()>& body, const VornTestOptions& options = VornTestOptions());

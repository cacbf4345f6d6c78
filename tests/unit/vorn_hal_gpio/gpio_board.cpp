/*
 * Resets the simulated board, moves pins from outside and logs callbacks in one global record. The
 * reset empties that record, so it comes first. In an isolated run the child fills its own copy,
 * so the body must check it.
 */
#include "gpio_board.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "hal_board.h"
#include "sim_models/gpio.h"
#include "sim_testing/child_run.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_bus.h"

GpioHits g_gpio_hits;

size_t GpioHits::of(uintptr_t context) const {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) n += hits[i].context == context ? 1 : 0;
    return n;
}

// Pass false when the code under test enables the gates itself, as enabling one twice is fatal.
void gpio_board_reset(bool gates) {
    hal_board_reset();
    g_gpio_hits = GpioHits{};
    if (!gates) return;
    vorn_hal_bus_enable(VornHalBusEGPIO_CLK);
    vorn_hal_bus_enable(VornHalBusUlpEGPIO_CLK_EN);
}

void gpio_record_hit(void* context) {
    if (g_gpio_hits.count == GpioHits::kCapacity) return;
    g_gpio_hits.hits[g_gpio_hits.count++] = GpioHit{uintptr_t(context), int32_t(vcpu_get_ipsr()) - 16};
}

void gpio_press(const GpioPin* pin) {
    sim_gpio_drive(pin->type, pin->pin, false);  // the model numbers domains as GpioType
}

void gpio_release(const GpioPin* pin) {
    sim_gpio_release(pin->type, pin->pin);
}

// _exit flushes no stdio buffers, hence the child's own fflush; its status carries failed
// expectations to the parent.
void gpio_run_isolated(const std::function<void()>& body, const VornTestOptions& options) {
    fflush(stdout);  // the child must not write out what the parent still buffers
    const SimChildResult result = sim_child_run([&] {
        vorn_test_run(body, options);
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.output;
}

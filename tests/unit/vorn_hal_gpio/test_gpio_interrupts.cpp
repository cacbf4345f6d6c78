// Pin interrupts: edges per domain, the slot map of the input pins, the shared Ulp line, the Uulp slots
// and a drive from a host thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cpu.h"
#include "gpio_board.h"
#include "sim_bus/bus.h"
#include "sim_models/gpio.h"
#include "vorn_semaphore.h"
#include "vorn_hal_gpio.h"
#include "vorn_hal_gpio_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_resources.h"

namespace {

struct EdgeCase {
    GpioPin pin;
    GpioCondition cond;
    int32_t line;
};

// Rise, Fall and RiseFall in each domain: a press and a release, then a drive low and high, give two
// calls for one edge and four for both, on the domain's line; the handler leaves the unit cleared.
TEST(VornHalGpioInterrupt, EdgesInEachDomain) {
    gpio_run_isolated([] {
        gpio_board_reset();
        vorn_hal_resources_init();
        static const EdgeCase cases[] = {
            {{GpioTypeHp, 5}, GpioConditionRise, 52},       {{GpioTypeHp, 51}, GpioConditionFall, 53},
            {{GpioTypeHp, 60}, GpioConditionRiseFall, 54},  {{GpioTypeUlp, 6}, GpioConditionRise, 18},
            {{GpioTypeUlp, 7}, GpioConditionFall, 18},      {{GpioTypeUlp, 0}, GpioConditionRiseFall, 18},
            {{GpioTypeUulp, 0}, GpioConditionRise, 21},     {{GpioTypeUulp, 1}, GpioConditionFall, 21},
            {{GpioTypeUulp, 3}, GpioConditionRiseFall, 21},
        };
        for (const EdgeCase& c : cases) {
            const GpioPull pull = c.pin.type == GpioTypeUulp ? GpioPullNo : GpioPullUp;
            vorn_hal_gpio_init(&c.pin, GpioModeInput, pull, GpioSpeedLow);
            vorn_hal_gpio_add_int_callback(&c.pin, c.cond, gpio_record_hit, (void*)&c);
        }
        for (const EdgeCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << int(c.pin.type) << " pin " << int(c.pin.pin));
            g_gpio_hits.count = 0;
            gpio_press(&c.pin);
            gpio_release(&c.pin);
            sim_gpio_drive(c.pin.type, c.pin.pin, false);
            sim_gpio_drive(c.pin.type, c.pin.pin, true);
            gpio_release(&c.pin);  // stays high: no edge
            const size_t expected = c.cond == GpioConditionRiseFall ? 4 : 2;
            ASSERT_EQ(g_gpio_hits.count, expected);
            for (size_t i = 0; i < g_gpio_hits.count; ++i) {
                EXPECT_EQ(g_gpio_hits.hits[i].context, uintptr_t(&c));
                EXPECT_EQ(g_gpio_hits.hits[i].line, c.line);
            }
        }
        for (uint32_t k = 0; k < 3; ++k)
            EXPECT_EQ(vorn_hal_reg_read32(EGPIO_INTR_STATUS(EGPIO_HP_BASE, k)), 0u);
        for (uint32_t k = 0; k < 3; ++k)
            EXPECT_EQ(vorn_hal_reg_read32(EGPIO_INTR_STATUS(EGPIO_ULP_BASE, k)), 0u);
        EXPECT_EQ(vorn_hal_reg_read32(UULP_INTR_STATUS), 0u);
    });
}

struct SlotCase {
    uint32_t unit_ctrl;  // GPIO_INTR_CTRL of the unit it took (Hp, Ulp), or 0
    int32_t line;
};

// The input service attaches the eight input pins in table order: the buttons and Off fill the Uulp slots,
// Kelu and Settings Hp units 0 and 1, Status and Apps Ulp units 0 and 1.
TEST(VornHalGpioInterrupt, SlotMapOfTheInputPins) {
    gpio_run_isolated([] {
        gpio_board_reset(false);
        vorn_hal_resources_init_early();
        vorn_hal_resources_init();
        sim_bus_trace_begin();
        for (size_t i = 0; i < input_pins_count; ++i)
            vorn_hal_gpio_add_int_callback(input_pins[i].gpio, input_pins[i].cond, gpio_record_hit,
                                           (void*)&input_pins[i]);
        sim_bus_trace_end();
        std::vector<uint32_t> unmasks;
        for (size_t i = 0; i < sim_bus_trace_count(); ++i) {
            const SimBusAccess* a = sim_bus_trace_get(i);
            if (a->write && a->address == UULP_INTR_MASK_CLEAR) unmasks.push_back(a->value);
        }
        EXPECT_EQ(unmasks, (std::vector<uint32_t>{0x4, 0x10, 0x8, 0x2}));  // Ok, Back, Start, Off
        // Rise bits 1..3 and fall bits 9..11 for the buttons, fall bit 8 for Off.
        EXPECT_EQ(vorn_hal_reg_read32(UULP_INTR_EDGE), 0x0F0Eu);
        EXPECT_EQ(vorn_hal_reg_read32(EGPIO_INTR_CTRL(EGPIO_HP_BASE, 0)), 0x3208u);   // Kelu, Hp 50
        EXPECT_EQ(vorn_hal_reg_read32(EGPIO_INTR_CTRL(EGPIO_HP_BASE, 1)), 0x3308u);   // Settings, Hp 51
        EXPECT_EQ(vorn_hal_reg_read32(EGPIO_INTR_CTRL(EGPIO_ULP_BASE, 0)), 0x0708u);  // Status, Ulp 7
        EXPECT_EQ(vorn_hal_reg_read32(EGPIO_INTR_CTRL(EGPIO_ULP_BASE, 1)), 0x0608u);  // Apps, Ulp 6

        // Pressing each pin calls its own entry on its domain's line, and the pin reads low while held.
        const int32_t lines[] = {21, 21, 21, 52, 18, 21, 18, 53};
        for (size_t i = 0; i < input_pins_count; ++i) {
            SCOPED_TRACE(input_pins[i].name);
            g_gpio_hits.count = 0;
            gpio_press(input_pins[i].gpio);
            EXPECT_FALSE(vorn_hal_gpio_read(input_pins[i].gpio));
            gpio_release(input_pins[i].gpio);
            EXPECT_TRUE(vorn_hal_gpio_read(input_pins[i].gpio));
            const size_t calls = input_pins[i].cond == GpioConditionRiseFall ? 2 : 1;
            ASSERT_EQ(g_gpio_hits.count, calls);
            EXPECT_EQ(g_gpio_hits.hits[0].context, uintptr_t(&input_pins[i]));
            EXPECT_EQ(g_gpio_hits.hits[0].line, lines[i]);
        }
    });
}

// All Ulp units share line 18: one entry serves every unit that fired, in unit order, and an edge that
// comes while the handler runs brings it back rather than being lost.
TEST(VornHalGpioInterrupt, UlpLineServesEveryUnit) {
    gpio_run_isolated([] {
        gpio_board_reset();
        vorn_hal_resources_init();
        static const GpioPin first = {GpioTypeUlp, 4}, second = {GpioTypeUlp, 5};
        vorn_hal_gpio_init(&first, GpioModeInput, GpioPullUp, GpioSpeedLow);
        vorn_hal_gpio_init(&second, GpioModeInput, GpioPullUp, GpioSpeedLow);
        vorn_hal_gpio_add_int_callback(&first, GpioConditionFall, gpio_record_hit, (void*)1);
        // The second unit's callback presses the first pin, whose unit the running entry has passed.
        vorn_hal_gpio_add_int_callback(
            &second, GpioConditionFall,
            [](void* context) {
                gpio_record_hit(context);
                if (g_gpio_hits.count == 1) gpio_press(&first);
            },
            (void*)2);

        // Both fire while interrupts are masked: one entry, unit 0 first.
        vorn_cpu_disable_irq();
        gpio_press(&second);
        gpio_press(&first);
        vorn_cpu_enable_irq();
        ASSERT_EQ(g_gpio_hits.count, 2u);
        EXPECT_EQ(g_gpio_hits.hits[0].context, 1u);
        EXPECT_EQ(g_gpio_hits.hits[1].context, 2u);

        gpio_release(&first);
        gpio_release(&second);
        g_gpio_hits.count = 0;
        gpio_press(&second);
        ASSERT_EQ(g_gpio_hits.count, 2u);
        EXPECT_EQ(g_gpio_hits.hits[0].context, 2u);
        EXPECT_EQ(g_gpio_hits.hits[1].context, 1u);
        EXPECT_EQ(g_gpio_hits.hits[1].line, 18);
    });
}

// A Uulp pin has one slot: attaching it again replaces the first callback without an error.
TEST(VornHalGpioInterrupt, UulpAttachReplaces) {
    gpio_run_isolated([] {
        gpio_board_reset();
        vorn_hal_resources_init();
        vorn_hal_gpio_init_simple(&gpio_sw_start_pause, GpioModeInput);
        vorn_hal_gpio_add_int_callback(&gpio_sw_start_pause, GpioConditionFall, gpio_record_hit, (void*)1);
        vorn_hal_gpio_add_int_callback(&gpio_sw_start_pause, GpioConditionFall, gpio_record_hit, (void*)2);
        gpio_press(&gpio_sw_start_pause);
        ASSERT_EQ(g_gpio_hits.count, 1u);
        EXPECT_EQ(g_gpio_hits.hits[0].context, 2u);
    });
}

// A line pended before it is enabled is served once init enables it; edges before the unit is set are not
// latched.
TEST(VornHalGpioInterrupt, EdgeBeforeTheLineIsEnabled) {
    gpio_run_isolated([] {
        gpio_board_reset();
        vorn_hal_gpio_init(&gpio_sw_kelu, GpioModeInput, GpioPullUp, GpioSpeedLow);
        gpio_press(&gpio_sw_kelu);
        gpio_release(&gpio_sw_kelu);
        vorn_hal_gpio_add_int_callback(&gpio_sw_kelu, GpioConditionFall, gpio_record_hit, (void*)1);
        EXPECT_EQ(vorn_hal_reg_read32(EGPIO_INTR_STATUS(EGPIO_HP_BASE, 0)), 0u);
        gpio_press(&gpio_sw_kelu);
        EXPECT_EQ(g_gpio_hits.count, 0u);
        EXPECT_EQ(vorn_hal_reg_read32(EGPIO_INTR_STATUS(EGPIO_HP_BASE, 0)) & EGPIO_INTR_STATUS_INTERRUPT, 1u);
        vorn_hal_resources_init();
        ASSERT_EQ(g_gpio_hits.count, 1u);
        EXPECT_EQ(g_gpio_hits.hits[0].line, 52);
    });
}

VornSemaphore* g_pressed;
std::atomic<int> g_edges_seen;

struct ReleaseCase {
    const char* name;
    GpioPin pin;
};

// The board's control socket may drive a pin while that pin's callback runs. Each callback here releases its
// pin once, inside the call for the press: that edge comes after the handler took the line's latch, and is
// served next, so a second call comes and the pin reads high. A handler that clears the latch after the
// callback drops it, and the button stays down. On the Hp lines the pin model pends the line for every
// latched edge, so that row holds whatever the order: it is the control.
TEST(VornHalGpioInterrupt, AnEdgeDuringItsCallbackIsServedNext) {
    gpio_run_isolated([] {
        gpio_board_reset();
        vorn_hal_resources_init();
        static const ReleaseCase cases[] = {
            {"Uulp (the buttons)", {GpioTypeUulp, 3}},
            {"Ulp", {GpioTypeUlp, 0}},
            {"Hp", {GpioTypeHp, 60}},
        };
        for (const ReleaseCase& c : cases) {
            const GpioPull pull = c.pin.type == GpioTypeUulp ? GpioPullNo : GpioPullUp;
            vorn_hal_gpio_init(&c.pin, GpioModeInput, pull, GpioSpeedLow);
            vorn_hal_gpio_add_int_callback(
                &c.pin, GpioConditionRiseFall,
                [](void* context) {
                    gpio_record_hit(context);
                    const auto* served = static_cast<const ReleaseCase*>(context);
                    if (g_gpio_hits.of(uintptr_t(served)) == 1) gpio_release(&served->pin);
                },
                (void*)&c);
        }
        for (const ReleaseCase& c : cases) {
            SCOPED_TRACE(c.name);
            g_gpio_hits.count = 0;
            gpio_press(&c.pin);
            EXPECT_EQ(g_gpio_hits.of(uintptr_t(&c)), 2u);
            EXPECT_TRUE(vorn_hal_gpio_read(&c.pin));
        }
    });
}

// The board's control socket drives pins from its own host thread while the firmware runs. Each edge waits
// until the firmware has served the one before: two edges before the interrupt is taken are one latch.
TEST(VornHalGpioInterrupt, DriveFromAHostThread) {
    VornTestOptions paced;
    paced.stepped = false;
    gpio_run_isolated(
        [] {
            gpio_board_reset();
            vorn_hal_resources_init();
            g_pressed = vorn_semaphore_alloc(8, 0);
            g_edges_seen = 0;
            vorn_hal_gpio_init_simple(&gpio_sw_ok, GpioModeInput);
            vorn_hal_gpio_add_int_callback(
                &gpio_sw_ok, GpioConditionRiseFall,
                [](void* context) {
                    ++g_edges_seen;
                    vorn_semaphore_release(static_cast<VornSemaphore*>(context));
                },
                g_pressed);
            constexpr int kEdges = 6;
            std::thread host([] {
                for (int i = 0; i < kEdges; ++i) {
                    if (i % 2 == 0) {
                        gpio_press(&gpio_sw_ok);
                    } else {
                        gpio_release(&gpio_sw_ok);
                    }
                    // The next level only once this edge was taken: two levels the core has not yet seen
                    // would merge into one pending interrupt. A loaded host may run the core late.
                    for (int wait = 0; wait < 30000 && g_edges_seen.load() <= i; ++wait) usleep(1000);
                }
            });
            int edges = 0;
            while (edges < kEdges && vorn_semaphore_acquire(g_pressed, 30000) == VornStatusOk) ++edges;
            host.join();
            EXPECT_EQ(edges, kEdges);
            EXPECT_TRUE(vorn_hal_gpio_read(&gpio_sw_ok));
        },
        paced);
}

}  // namespace

// Misuse and the lines that must never fire: each ends the system with its message.
#include <gtest/gtest.h>

#include <string>

#include "gpio_board.h"
#include "sim_models/gpio.h"
#include "vorn_hal_core.h"
#include "vorn_hal_gpio.h"
#include "vorn_hal_gpio_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_resources.h"

namespace {

// Each misuse of the pin driver is played out inside vorn_test_run_death, which hands back the
// exit status and the log of the run that ended. The first test walks a table whose rows pair a
// body with the message it must leave, and expects status 3 as well. The board is reset inside the
// death run, before the body, so a row starts from a known state. The second test leaves the clock
// gates off and reads one pin of each EGPIO block, where the simulated bus, not a driver check,
// ends the run.
constexpr int kCrashStatus = 3;

void noop(void* context) {
    (void)context;
}

// Pins 0 to 8 are nine different pins of one domain, so every attach asks for an interrupt of its
// own.
void attach_nine(GpioType type) {
    for (uint8_t pin = 0; pin < 9; ++pin) {
        // Static storage keeps the pin addresses valid after the function returns.
        static GpioPin pins[9];
        pins[pin] = GpioPin{type, pin};
        vorn_hal_gpio_add_int_callback(&pins[pin], GpioConditionFall, noop, nullptr);
    }
}

// Raises the interrupt by hand, with no pin or unit involved, so the line's handler is entered
// directly.
void pend_line(uint32_t line) {
    vorn_hal_core_nvic_enable(line);
    vorn_hal_core_nvic_set_pending(line);
}

struct FatalCase {
    const char* name;
    void (*body)();
    const char* message;
};

// The driver's three types are Hp, Ulp and Uulp; this value must match none of them and reach the
// fatal branch.
const GpioPin kBadType = {3, 0};
const GpioPin kUulp4 = {GpioTypeUulp, 4};
// 64 & 63 is 0, so without the check this attach would end up watching Hp pin 0.
const GpioPin kHp64 = {GpioTypeHp, 64};

TEST(VornHalGpioDeath, Misuse) {
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in FatalCase.
    static const FatalCase cases[] = {
        {"ninth Hp interrupt", [] { attach_nine(GpioTypeHp); }, "Maximum HP/ULP interrupt count exceeded"},
        {"ninth Ulp interrupt", [] { attach_nine(GpioTypeUlp); }, "Maximum HP/ULP interrupt count exceeded"},
        {"Uulp pin with a pull",
         [] { vorn_hal_gpio_init(&gpio_sw_ok, GpioModeInput, GpioPullUp, GpioSpeedLow); },
         "vorn_check failed"},
        {"Uulp interrupt on pin 4",
         [] { vorn_hal_gpio_add_int_callback(&kUulp4, GpioConditionFall, noop, nullptr); },
         "vorn_assert failed"},
        // A unit's two port bits cannot select Hp 64 and above: it would watch pin & 63 instead.
        {"Hp interrupt on pin 64",
         [] { vorn_hal_gpio_add_int_callback(&kHp64, GpioConditionFall, noop, nullptr); },
         "vorn_check failed"},
        {"null pin to init", [] { vorn_hal_gpio_init_simple(nullptr, GpioModeInput); }, "vorn_check failed"},
        {"null pin to read", [] { vorn_hal_gpio_read(nullptr); }, "vorn_check failed"},
        {"null pin to attach",
         [] { vorn_hal_gpio_add_int_callback(nullptr, GpioConditionFall, noop, nullptr); },
         "vorn_check failed"},
        {"null callback",
         [] { vorn_hal_gpio_add_int_callback(&gpio_sw_kelu, GpioConditionFall, nullptr, nullptr); },
         "vorn_check failed"},
        {"routing of an Hp pin", [] { vorn_hal_gpio_enable_ulp_on_hp(&gpio_sw_kelu, 3); },
         "vorn_check failed"},
        {"routing of no pin", [] { vorn_hal_gpio_enable_ulp_on_hp(nullptr, 3); }, "vorn_check failed"},
        {"unknown type to init", [] { vorn_hal_gpio_init_simple(&kBadType, GpioModeInput); }, "Fatal Error"},
        {"unknown type to read", [] { vorn_hal_gpio_read(&kBadType); }, "Fatal Error"},
        {"unknown type to attach",
         [] { vorn_hal_gpio_add_int_callback(&kBadType, GpioConditionFall, noop, nullptr); }, "Fatal Error"},
        {"unknown Hp mode", [] { vorn_hal_gpio_init_simple(&gpio_sw_kelu, GpioMode(3)); }, "Fatal Error"},
        {"unknown Uulp mode", [] { vorn_hal_gpio_init_simple(&gpio_sw_ok, GpioMode(3)); }, "Fatal Error"},
        {"unknown Ulp condition",
         [] { vorn_hal_gpio_add_int_callback(&gpio_sw_apps, GpioCondition(3), noop, nullptr); },
         "Fatal Error"},
        {"unknown Uulp condition",
         [] { vorn_hal_gpio_add_int_callback(&gpio_sw_ok, GpioCondition(3), noop, nullptr); }, "Fatal Error"},
        // Uulp pin 4 has no slot; its status bit can only come from a unit nobody attached.
        {"Uulp status of pin 4",
         [] {
             vorn_hal_resources_init();
             vorn_hal_gpio_init_simple(&kUulp4, GpioModeInput);
             // Attaching pin 4 would stop at the driver's assert, so the falling edge is selected
             // and unmasked straight in the registers. The press then makes that edge, and the
             // handler finds a status bit with no slot behind it.
             vorn_hal_reg_write32(UULP_INTR_EDGE, UULP_INTR_EDGE_FALL(4));
             vorn_hal_reg_write32(UULP_INTR_MASK_CLEAR, UULP_INTR_BIT(4));
             gpio_press(&kUulp4);
         },
         "Not present"},
        {"group line 19", [] { pend_line(GPIO_IRQ_ULP_GROUP); }, "Not implemented"},
        {"group line 50", [] { pend_line(GPIO_IRQ_GROUP_0); }, "Not implemented"},
        {"group line 51", [] { pend_line(GPIO_IRQ_GROUP_1); }, "Not implemented"},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VornTestDeath death = vorn_test_run_death([&] {
            gpio_board_reset();
            c.body();
        });
        EXPECT_EQ(death.status, kCrashStatus);
        // Different checks end with the same status, so the message is what shows that the
        // intended one fired.
        EXPECT_NE(death.log.find(c.message), std::string::npos) << death.log;
    }
}

// The EGPIO blocks are not clocked until their gates are on: an access is a bus fault of the model.
TEST(VornHalGpioDeath, BlockWithItsGateOff) {
    for (const GpioPin* pin : {&gpio_sw_kelu, &gpio_sw_apps}) {
        SCOPED_TRACE(int(pin->type));
        const VornTestDeath death = vorn_test_run_death([&] {
            gpio_board_reset(false);
            vorn_hal_gpio_read(pin);
        });
        // The bus model ends this run, so the status need only be nonzero; the log text identifies
        // the cause.
        EXPECT_NE(death.status, 0);
        EXPECT_NE(death.log.find("clock gate off"), std::string::npos) << death.log;
    }
}

}  // namespace

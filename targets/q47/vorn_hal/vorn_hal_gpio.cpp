// Pins of the three domains: the Hp and Ulp EGPIO blocks with their pads and
// pin interrupt units, and the Uulp always-on pins with the NPSS interrupt
// block. Pin interrupts call the slot's callback from the line's handler.
#include "vorn_hal_gpio.h"

#include <stddef.h>

#include "check.h"
#include "critical.h"
#include "vorn_hal_gpio_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_ulpclk_regs.h"

namespace {

constexpr size_t kDomainHp = 0;
constexpr size_t kDomainUlp = 1;
constexpr size_t kHpUlpDomains = 2;
constexpr uint32_t kUlpRoutingMask = 0x7u;

struct GpioHpUlpInterrupt {
    const GpioPin* gpio;
    GpioExtiCallback callback;
    void* context;
};

struct GpioUulpInterrupt {
    GpioExtiCallback callback;
    void* context;
};

// A slot is free while its callback is null. The handlers read the table
// without a lock: a slot is complete before its unit is unmasked.
struct GpioInterrupt {
    GpioHpUlpInterrupt hp_ulp[kHpUlpDomains][EGPIO_INTR_COUNT];
    GpioUulpInterrupt uulp[UULP_INTR_PINS];
};

GpioInterrupt gpio_interrupt;

// Sets the pad fields of one pad word (or Ulp group) in place.
void gpio_pad_set(uint32_t address, uint32_t shift, GpioPull pull, GpioSpeed speed, bool receive);
// Direction and function of an Hp or Ulp pin.
void gpio_pin_control(GpioType type, uint8_t pin, GpioMode mode, GpioAltFn alt_fn);
void gpio_uulp_init(uint8_t pin, GpioMode mode, GpioPull pull, GpioAltFn alt_fn);
void gpio_hp_ulp_attach(const GpioPin* pin, GpioCondition cond, GpioExtiCallback callback, void* context);
void gpio_uulp_attach(uint8_t pin, GpioCondition cond, GpioExtiCallback callback, void* context);
// Line 52 + k: the Hp unit k.
void gpio_hp_irq(uint32_t k);

uint32_t gpio_egpio_base(GpioType type) {
    return type == GpioTypeHp ? EGPIO_HP_BASE : EGPIO_ULP_BASE;
}

void gpio_pad_set(uint32_t address, uint32_t shift, GpioPull pull, GpioSpeed speed, bool receive) {
    const uint32_t mask = (PAD_DRIVE_MASK | PAD_SLEW | PAD_PULL_MASK | (receive ? PAD_REN : 0u)) << shift;
    uint32_t value = (uint32_t(pull) << PAD_PULL_SHIFT) | (speed == GpioSpeedHigh ? PAD_SLEW : 0u);
    if (receive) value |= PAD_REN;
    vorn_hal_reg_modify32(address, mask, value << shift);
}

void gpio_pin_control(GpioType type, uint8_t pin, GpioMode mode, GpioAltFn alt_fn) {
    vorn_assert(type <= GpioTypeUlp);
    const uint32_t base = gpio_egpio_base(type);
    const uint32_t config = EGPIO_PIN_CONFIG(base, pin);
    vorn_hal_reg_modify32(config, EGPIO_CONFIG_MODE_MASK, uint32_t(alt_fn) << EGPIO_CONFIG_MODE_SHIFT);
    switch (mode) {
        case GpioModeInput:
            vorn_hal_reg_set32(config, EGPIO_CONFIG_DIRECTION);
            break;
        case GpioModeOutputPushPull:
            vorn_hal_reg_clear32(config, EGPIO_CONFIG_DIRECTION);
            break;
        case GpioModeOutputOpenDrain:
            vorn_hal_reg_set32(config, EGPIO_CONFIG_DIRECTION);
            vorn_hal_reg_write32(EGPIO_PIN_BIT_LOAD(base, pin), 0);
            break;
        default:
            vorn_crash(nullptr);
    }
}

void gpio_uulp_init(uint8_t pin, GpioMode mode, GpioPull pull, GpioAltFn alt_fn) {
    vorn_check(pull == GpioPullNo);
    const uint32_t ctrl = UULP_PIN_CTRL(pin);
    vorn_hal_reg_modify32(ctrl, UULP_MODE_MASK | UULP_REN, (alt_fn & UULP_MODE_MASK) | UULP_REN);
    switch (mode) {
        case GpioModeInput:
            vorn_hal_reg_set32(ctrl, UULP_OEN);
            break;
        case GpioModeOutputPushPull:
            vorn_hal_reg_clear32(ctrl, UULP_OEN);
            break;
        case GpioModeOutputOpenDrain:
            vorn_hal_reg_modify32(ctrl, UULP_OEN | UULP_OUT, UULP_OEN);
            break;
        default:
            vorn_crash(nullptr);
    }
}

void gpio_hp_ulp_attach(const GpioPin* pin, GpioCondition cond, GpioExtiCallback callback, void* context) {
    // The unit's two port bits reach pin 63 at most: a higher Hp pin would be
    // watched as pin & 63, another pin altogether.
    vorn_check(pin->type != GpioTypeHp || pin->pin < EGPIO_INTR_PINS);
    GpioHpUlpInterrupt* slots = gpio_interrupt.hp_ulp[pin->type == GpioTypeHp ? kDomainHp : kDomainUlp];
    uint32_t k = 0;
    while (k < EGPIO_INTR_COUNT && slots[k].callback != nullptr) ++k;
    if (k == EGPIO_INTR_COUNT) vorn_crash("Maximum HP/ULP interrupt count exceeded");

    uint32_t ctrl = ((uint32_t(pin->pin) >> 4) << EGPIO_INTR_CTRL_PORT_SHIFT) & EGPIO_INTR_CTRL_PORT_MASK;
    ctrl |= (uint32_t(pin->pin) << EGPIO_INTR_CTRL_PIN_SHIFT) & EGPIO_INTR_CTRL_PIN_MASK;
    switch (cond) {
        case GpioConditionRise:
            ctrl |= EGPIO_INTR_CTRL_RISE_EDGE_ENABLE;
            break;
        case GpioConditionFall:
            ctrl |= EGPIO_INTR_CTRL_FALL_EDGE_ENABLE;
            break;
        case GpioConditionRiseFall:
            ctrl |= EGPIO_INTR_CTRL_RISE_EDGE_ENABLE | EGPIO_INTR_CTRL_FALL_EDGE_ENABLE;
            break;
        default:
            vorn_crash(nullptr);
    }
    slots[k] = GpioHpUlpInterrupt{pin, callback, context};
    const uint32_t base = gpio_egpio_base(pin->type);
    vorn_hal_reg_write32(EGPIO_INTR_CTRL(base, k), ctrl);
    vorn_hal_reg_write32(EGPIO_INTR_STATUS(base, k), EGPIO_INTR_STATUS_MASK_CLEAR);
}

void gpio_uulp_attach(uint8_t pin, GpioCondition cond, GpioExtiCallback callback, void* context) {
    vorn_assert(pin < UULP_INTR_PINS);
    uint32_t edges;
    switch (cond) {
        case GpioConditionRise:
            edges = UULP_INTR_EDGE_RISE(pin);
            break;
        case GpioConditionFall:
            edges = UULP_INTR_EDGE_FALL(pin);
            break;
        case GpioConditionRiseFall:
            edges = UULP_INTR_EDGE_RISE(pin) | UULP_INTR_EDGE_FALL(pin);
            break;
        default:
            vorn_crash(nullptr);
    }
    // One slot per pin: a second attachment replaces the first owner.
    gpio_interrupt.uulp[pin] = GpioUulpInterrupt{callback, context};
    vorn_hal_reg_set32(UULP_INTR_EDGE, edges);
    vorn_hal_reg_write32(UULP_INTR_MASK_CLEAR, UULP_INTR_BIT(pin));
}

void gpio_hp_irq(uint32_t k) {
    // Cleared before the callback: an edge that comes while it runs is latched again and taken next, where
    // a clear after it would drop that edge (a quick release during the press's callback left the button
    // down).
    vorn_hal_reg_write32(EGPIO_INTR_STATUS(EGPIO_HP_BASE, k), EGPIO_INTR_STATUS_CLEAR_ALL);
    const GpioHpUlpInterrupt& slot = gpio_interrupt.hp_ulp[kDomainHp][k];
    if (slot.callback != nullptr) slot.callback(slot.context);
}

}  // namespace

void vorn_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn) {
    vorn_check(pin != nullptr);
    VORN_CRITICAL_ENTER();
    switch (pin->type) {
        case GpioTypeHp:
            gpio_pad_set(PAD_HP(pin->pin), 0, pull, speed, true);
            gpio_pin_control(pin->type, pin->pin, mode, alt_fn);
            break;
        case GpioTypeUlp:
            vorn_hal_reg_set32(PAD_ULP_REN, 1u << pin->pin);
            gpio_pad_set(PAD_ULP_GROUP(pin->pin), PAD_ULP_GROUP_SHIFT(pin->pin), pull, speed, false);
            gpio_pin_control(pin->type, pin->pin, mode, alt_fn);
            break;
        case GpioTypeUulp:
            gpio_uulp_init(pin->pin, mode, pull, alt_fn);
            break;
        default:
            vorn_crash(nullptr);
    }
    VORN_CRITICAL_EXIT();
}

void vorn_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    vorn_hal_gpio_init_ex(pin, mode, pull, speed, GpioAltFnUnused);
}

void vorn_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode) {
    vorn_hal_gpio_init(pin, mode, GpioPullNo, GpioSpeedLow);
}

void vorn_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_pin, GpioAltFn alt_fn) {
    vorn_check(ulp_pin != nullptr && ulp_pin->type == GpioTypeUlp);
    vorn_hal_reg_modify32(ULPCLK_ULP_SOC_GPIO_MODE_REG(ulp_pin->pin), kUlpRoutingMask, alt_fn);
}

bool vorn_hal_gpio_read(const GpioPin* pin) {
    vorn_check(pin != nullptr);
    switch (pin->type) {
        case GpioTypeHp:
        case GpioTypeUlp:
            return (vorn_hal_reg_read32(EGPIO_PIN_BIT_LOAD(gpio_egpio_base(pin->type), pin->pin)) & 1u) != 0;
        case GpioTypeUulp:
            return (vorn_hal_reg_read32(UULP_LEVELS) & (1u << pin->pin)) != 0;
        default:
            vorn_crash(nullptr);
    }
}

void vorn_hal_gpio_add_int_callback(const GpioPin* pin, GpioCondition cond, GpioExtiCallback callback,
                                    void* context) {
    vorn_check(pin != nullptr);
    vorn_check(callback != nullptr);
    VORN_CRITICAL_ENTER();
    switch (pin->type) {
        case GpioTypeHp:
        case GpioTypeUlp:
            gpio_hp_ulp_attach(pin, cond, callback, context);
            break;
        case GpioTypeUulp:
            gpio_uulp_attach(pin->pin, cond, callback, context);
            break;
        default:
            vorn_crash(nullptr);
    }
    VORN_CRITICAL_EXIT();
}

extern "C" {

void IRQ052_Handler(void) {
    gpio_hp_irq(0);
}

void IRQ053_Handler(void) {
    gpio_hp_irq(1);
}

void IRQ054_Handler(void) {
    gpio_hp_irq(2);
}

void IRQ055_Handler(void) {
    gpio_hp_irq(3);
}

void IRQ056_Handler(void) {
    gpio_hp_irq(4);
}

void IRQ057_Handler(void) {
    gpio_hp_irq(5);
}

void IRQ058_Handler(void) {
    gpio_hp_irq(6);
}

void IRQ059_Handler(void) {
    gpio_hp_irq(7);
}

// All Ulp units share one line: serve every unit that has fired, in order.
void IRQ018_Handler(void) {
    for (uint32_t k = 0; k < EGPIO_INTR_COUNT; ++k) {
        const uint32_t status = EGPIO_INTR_STATUS(EGPIO_ULP_BASE, k);
        if ((vorn_hal_reg_read32(status) & EGPIO_INTR_STATUS_INTERRUPT) == 0) continue;
        vorn_hal_reg_write32(status, EGPIO_INTR_STATUS_CLEAR_ALL);  // before the callback, as on the Hp lines
        const GpioHpUlpInterrupt& slot = gpio_interrupt.hp_ulp[kDomainUlp][k];
        if (slot.callback != nullptr) slot.callback(slot.context);
    }
}

void IRQ021_Handler(void) {
    const uint32_t status = vorn_hal_reg_read32(UULP_INTR_STATUS);
    for (uint32_t pin = 0; pin < UULP_INTR_PINS; ++pin) {
        if ((status & UULP_INTR_BIT(pin)) == 0) continue;
        vorn_hal_reg_write32(UULP_INTR_CLEAR, UULP_INTR_BIT(pin));  // before the callback, as on the Hp lines
        const GpioUulpInterrupt& slot = gpio_interrupt.uulp[pin];
        if (slot.callback != nullptr) slot.callback(slot.context);
    }
    // Pin 4 has no slot: nothing here can have unmasked it.
    if ((status & UULP_INTR_BIT(UULP_INTR_PINS)) != 0) vorn_crash("Not present");
}

// The group interrupts are never enabled.
void IRQ019_Handler(void) {
    vorn_crash("Not implemented");
}

void IRQ050_Handler(void) {
    vorn_crash("Not implemented");
}

void IRQ051_Handler(void) {
    vorn_crash("Not implemented");
}

}  // extern "C"

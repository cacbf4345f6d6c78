// EGPIO pin control (Hp 0x46130000, Ulp 0x2404C000) and the pads (Hp 0x46004000, Ulp 0x2404A000).
//
// Notes (deviations from silicon):
// - Registers are stored as written; pin interrupts are not modelled (a bus fault beyond the pin words).
// - BIT_LOAD_REG reads the level on the pin: a pin on a UART function shows that UART's line (USART0's CTS
//   on Hp 56, function 2, is what the link's presence check reads); an input otherwise reads its pull
//   (high unless pulled down); an output reads its latch.
#include "sim_models/gpio.h"

#include "sim_bus/bus.h"
#include "sim_models/uart.h"
#include "vorn_hal_gpio_regs.h"

namespace {

constexpr unsigned kPins = 80;
constexpr uint32_t kUsart0Function = 2;
constexpr unsigned kUsart0CtsPin = 56;
constexpr unsigned kUsart0RtsPin = 53;

struct Domain {
    const char* name;
    uint32_t base;
    uint32_t config[kPins];
    uint32_t latch[kPins];
};

struct Gpio {
    Domain domains[2];
    uint32_t hp_pads[kPins];
    uint32_t ulp_pads[3];
};

Gpio g_gpio;

bool gpio_level(const Domain* d, unsigned pin) {
    const uint32_t mode = (d->config[pin] & EGPIO_CONFIG_MODE_MASK) >> EGPIO_CONFIG_MODE_SHIFT;
    if (d == &g_gpio.domains[0] && mode == kUsart0Function) {
        if (pin == kUsart0CtsPin) return sim_uart_cts_level(SimUartUsart0);
        if (pin == kUsart0RtsPin) return sim_uart_rts_level(SimUartUsart0);
    }
    if ((d->config[pin] & EGPIO_CONFIG_DIRECTION) == 0) return (d->latch[pin] & 1u) != 0;
    if (d == &g_gpio.domains[0]) return ((g_gpio.hp_pads[pin] & PAD_PULL_MASK) >> PAD_PULL_SHIFT) != 2u;
    return true;
}

uint32_t egpio_read(void* model, uint32_t offset, uint32_t size) {
    (void)size;
    const Domain* d = static_cast<const Domain*>(model);
    const unsigned pin = offset / 16u;
    if (pin >= kPins || (offset & 0xFu) > 4u)
        sim_bus_fail(d->base + offset, "unmodelled %s register", d->name);
    if ((offset & 0xFu) == 0) return d->config[pin];
    return gpio_level(d, pin) ? 1u : 0u;
}

void egpio_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)size;
    Domain* d = static_cast<Domain*>(model);
    const unsigned pin = offset / 16u;
    if (pin >= kPins || (offset & 0xFu) > 4u)
        sim_bus_fail(d->base + offset, "unmodelled %s register", d->name);
    if ((offset & 0xFu) == 0) {
        d->config[pin] = value;
    } else {
        d->latch[pin] = value & 1u;
    }
}

uint32_t* pad_register(void* model, uint32_t offset) {
    uint32_t* words = static_cast<uint32_t*>(model);
    const uint32_t count = words == g_gpio.hp_pads ? kPins : 3u;
    if (offset / 4u >= count) sim_bus_fail(offset, "unmodelled pad register");
    return &words[offset / 4u];
}

uint32_t pad_read(void* model, uint32_t offset, uint32_t size) {
    (void)size;
    return *pad_register(model, offset);
}

void pad_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)size;
    *pad_register(model, offset) = value;
}

}  // namespace

extern "C" {

void sim_gpio_reset(void) {
    g_gpio = Gpio{};
    g_gpio.domains[0].name = "EGPIO";
    g_gpio.domains[0].base = EGPIO_HP_BASE;
    g_gpio.domains[1].name = "ULP EGPIO";
    g_gpio.domains[1].base = EGPIO_ULP_BASE;
    for (Domain& d : g_gpio.domains)
        for (uint32_t& c : d.config) c = EGPIO_CONFIG_DIRECTION;  // inputs at reset
}

void sim_gpio_map(void) {
    for (Domain& d : g_gpio.domains) {
        const SimBusRegion region = {d.name, d.base, 0x2000, SimBusWidth32, egpio_read, egpio_write, &d};
        sim_bus_map(&region);
    }
    const SimBusRegion hp = {"PAD", PAD_HP_BASE, 0x200, SimBusWidth32, pad_read, pad_write, g_gpio.hp_pads};
    sim_bus_map(&hp);
    const SimBusRegion ulp = {"ULP PAD", PAD_ULP_BASE, 0x10,           SimBusWidth32,
                              pad_read,  pad_write,    g_gpio.ulp_pads};
    sim_bus_map(&ulp);
}

uint32_t sim_gpio_config(unsigned domain, unsigned pin) {
    return g_gpio.domains[domain % 2].config[pin % kPins];
}

uint32_t sim_gpio_pad(unsigned pin) {
    return g_gpio.hp_pads[pin % kPins];
}

// Driving from outside is not modelled yet: pads keep their own level.
void sim_gpio_drive(unsigned domain, unsigned pin, bool high) {
    (void)domain;
    (void)pin;
    (void)high;
}

void sim_gpio_release(unsigned domain, unsigned pin) {
    (void)domain;
    (void)pin;
}

bool sim_gpio_is_driven(unsigned domain, unsigned pin) {
    (void)domain;
    (void)pin;
    return false;
}

bool sim_gpio_level(unsigned domain, unsigned pin) {
    if (domain > SimGpioDomainUlp) return true;
    return gpio_level(&g_gpio.domains[domain], pin % kPins);
}

}  // extern "C"

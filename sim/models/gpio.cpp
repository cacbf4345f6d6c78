// Pins of the three domains: the EGPIO blocks (Hp 0x46130000, Ulp 0x2404C000) with their pin interrupt
// units INTR[0..7], the pads (Hp 0x46004000, Ulp 0x2404A000), the Uulp (NPSS) pins' control words
// (0x2404861C), the NPSS interrupt block (0x12080000, line 21) and the board pad selection words
// (0x41300610, 0x41300618).
//
// Notes (deviations from silicon):
// - BIT_LOAD_REG and the Uulp level register read the pad as the pin's input buffer sees it: 0 while the
//   pad's receive enable is clear, else the level on the pad. USART0's CTS (Hp 56) and RTS (Hp 53) under
//   function 2 show the UART model's lines (the link's presence check reads CTS through the pin).
// - The level on a pad: the outside world's drive when there is one (it wins over a firmware output);
//   else an output's latch (Uulp: OUT while OEN is clear); else the pull: up high, down low, none keeps
//   the last level. Undriven Uulp inputs read high (the board's pull-up). A Ulp pin's pull is its group's.
// - Pin interrupt units watch the input-buffer level of the pin they select (Hp: port × 16 + pin; Ulp pins
//   on port 0) and latch an enabled edge into GPIO_INTR_STATUS (bit 0, with bit 1 rise or bit 2 fall) while
//   the block's clock gate is on. GPIO_INTR_CTRL bit 4 is the unit's mask (0 at reset: unmasked; nothing
//   fires until an edge is enabled); STATUS writes of bit 3 / bit 4 set / clear it. Level triggers and the
//   group interrupts are not modelled.
// - NPSS block: +0x00 mask set, +0x04 mask clear (write 1s; both read the mask, all masked at reset),
//   +0x08 clear (write 1s), +0x0C status (pins 0..4 on bits 1..5), +0x10 edges (rise bit pin, fall bit
//   pin + 8), +0x14 levels (read only).
// - Every EGPIO access needs the block's gate: EGPIO_CLK (M4 set 3 bit 16) for Hp, UlpEGPIO_CLK_EN (ULP
//   gate bit 14) for Ulp. Pads, Uulp pins and the pad selection words are not gated.
// - The Ulp-to-SoC routing words (ULP_SOC_GPIO_MODE_REG) are storage of the ULP clock model; a routed Ulp
//   function does not change what the pads here show.
//
// Implementation notes: a line is pended each time one of its unmasked sources latches an edge (or an unmask
// finds one latched), so an edge that arrives while the handler serves another unit of a shared line
// brings the handler back. The outside world (sim_gpio_drive) may call from any host thread: the model's
// state sits under one mutex, and the interrupt goes to the virtual CPU with vcpu_irq_raise, which any
// thread may call. Register accesses raise through an event at the current cycle, so that a handler never
// runs inside an access of this model.
#include "sim_models/gpio.h"

#include <mutex>

#include "sim_bus/bus.h"
#include "sim_models/clocks.h"
#include "sim_models/uart.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_gpio_regs.h"

namespace {

constexpr unsigned kHpPins = 80;
constexpr unsigned kUlpPins = 12;
constexpr unsigned kMaxPins = kHpPins;
constexpr unsigned kDomains = 3;
constexpr uint32_t kEgpioWindow = 0x2000;
constexpr uint32_t kUnitsOffset = EGPIO_INTR_CTRL(0u, 0u);
constexpr uint32_t kUsart0Function = 2;
constexpr unsigned kUsart0CtsPin = 56;
constexpr unsigned kUsart0RtsPin = 53;
constexpr uint32_t kPullUp = 1;
constexpr uint32_t kPullDown = 2;
constexpr uint32_t kUulpWindow = 0x24048600u;
constexpr uint32_t kPadSelectionWindow = 0x41300600u;
// Gates (register set, bit) of the two EGPIO blocks.
constexpr unsigned kHpGateSet = 3, kHpGateBit = 16;
constexpr unsigned kUlpGateSet = 4, kUlpGateBit = 14;

struct Unit {
    uint32_t ctrl;
    uint32_t status;
};

struct Egpio {
    const char* name;
    uint32_t base;
    unsigned domain;
    unsigned pins;
    unsigned gate_set;
    unsigned gate_bit;
    uint32_t config[kMaxPins];
    uint32_t latch[kMaxPins];
    Unit units[EGPIO_INTR_COUNT];
};

// What the outside world does to a pad, and the level it had last (kept by a pad with no pull).
struct Pad {
    bool driven;
    bool driven_high;
    bool level;
    bool seen;  // the input buffer's output: level while receive is enabled, else low
};

struct Gpio {
    Egpio egpio[2];
    uint32_t hp_pads[kHpPins];
    uint32_t ulp_pads[3];
    uint32_t uulp_ctrl[UULP_PIN_COUNT];
    uint32_t uulp_mask;
    uint32_t uulp_status;
    uint32_t uulp_edge;
    uint32_t pad_selection[2];
    Pad pads[kDomains][kMaxPins];
};

// Lines to pend once the lock is released: bit n = line n (the pin lines are all below 64).
typedef uint64_t Lines;

std::mutex g_lock;
Gpio g_gpio;

unsigned domain_pins(unsigned domain);
// The level on a pad (the board's view), before the input buffer.
bool pad_level(unsigned domain, unsigned pin);
// Recomputes pins [first, first + count) of a domain after a change and latches their edges.
Lines pads_update(unsigned domain, unsigned first, unsigned count);
Lines egpio_edge(Egpio* e, unsigned pin, bool rise);
Lines uulp_edge(unsigned pin, bool rise);
void raise_event(void* context);
void raise_from_access(Lines lines);
void raise_now(Lines lines);

unsigned domain_pins(unsigned domain) {
    return domain == SimGpioDomainHp ? kHpPins : domain == SimGpioDomainUlp ? kUlpPins : UULP_PIN_COUNT;
}

bool receive_enabled(unsigned domain, unsigned pin) {
    if (domain == SimGpioDomainHp) return (g_gpio.hp_pads[pin] & PAD_REN) != 0;
    if (domain == SimGpioDomainUlp) return (g_gpio.ulp_pads[2] & (1u << pin)) != 0;
    return (g_gpio.uulp_ctrl[pin] & UULP_REN) != 0;
}

uint32_t pad_pull(unsigned domain, unsigned pin) {
    if (domain == SimGpioDomainHp) return (g_gpio.hp_pads[pin] & PAD_PULL_MASK) >> PAD_PULL_SHIFT;
    const uint32_t group = g_gpio.ulp_pads[pin >= 8 ? 1 : 0] >> PAD_ULP_GROUP_SHIFT(pin);
    return (group & PAD_PULL_MASK) >> PAD_PULL_SHIFT;
}

bool uart_pin(unsigned domain, unsigned pin) {
    if (domain != SimGpioDomainHp || (pin != kUsart0CtsPin && pin != kUsart0RtsPin)) return false;
    const uint32_t mode = (g_gpio.egpio[0].config[pin] & EGPIO_CONFIG_MODE_MASK) >> EGPIO_CONFIG_MODE_SHIFT;
    return mode == kUsart0Function;
}

bool pad_level(unsigned domain, unsigned pin) {
    if (uart_pin(domain, pin))
        return pin == kUsart0CtsPin ? sim_uart_cts_level(SimUartUsart0) : sim_uart_rts_level(SimUartUsart0);
    const Pad& pad = g_gpio.pads[domain][pin];
    if (pad.driven) return pad.driven_high;
    if (domain == SimGpioDomainUulp) {
        const uint32_t ctrl = g_gpio.uulp_ctrl[pin];
        return (ctrl & UULP_OEN) == 0 ? (ctrl & UULP_OUT) != 0 : true;
    }
    const Egpio& e = g_gpio.egpio[domain];
    if ((e.config[pin] & EGPIO_CONFIG_DIRECTION) == 0) return (e.latch[pin] & 1u) != 0;
    const uint32_t pull = pad_pull(domain, pin);
    if (pull == kPullUp) return true;
    if (pull == kPullDown) return false;
    return pad.level;
}

Lines egpio_edge(Egpio* e, unsigned pin, bool rise) {
    if (!sim_clocks_gate_is_on(e->gate_set, e->gate_bit)) return 0;
    Lines lines = 0;
    for (unsigned k = 0; k < EGPIO_INTR_COUNT; ++k) {
        Unit& u = e->units[k];
        const unsigned port = (u.ctrl & EGPIO_INTR_CTRL_PORT_MASK) >> EGPIO_INTR_CTRL_PORT_SHIFT;
        const unsigned selected =
            port * 16u + ((u.ctrl & EGPIO_INTR_CTRL_PIN_MASK) >> EGPIO_INTR_CTRL_PIN_SHIFT);
        if (selected != pin) continue;
        const uint32_t enable = rise ? EGPIO_INTR_CTRL_RISE_EDGE_ENABLE : EGPIO_INTR_CTRL_FALL_EDGE_ENABLE;
        if ((u.ctrl & enable) == 0) continue;
        u.status |= EGPIO_INTR_STATUS_INTERRUPT | (rise ? EGPIO_INTR_STATUS_RISE : EGPIO_INTR_STATUS_FALL);
        if ((u.ctrl & EGPIO_INTR_CTRL_MASK) == 0)
            lines |= Lines(1) << (e->domain == SimGpioDomainHp ? GPIO_IRQ_HP_PIN(k) : GPIO_IRQ_ULP_PIN);
    }
    return lines;
}

Lines uulp_edge(unsigned pin, bool rise) {
    const uint32_t enable = rise ? UULP_INTR_EDGE_RISE(pin) : UULP_INTR_EDGE_FALL(pin);
    if ((g_gpio.uulp_edge & enable) == 0) return 0;
    g_gpio.uulp_status |= UULP_INTR_BIT(pin);
    return (g_gpio.uulp_mask & UULP_INTR_BIT(pin)) == 0 ? Lines(1) << GPIO_IRQ_UULP : 0;
}

Lines pads_update(unsigned domain, unsigned first, unsigned count) {
    Lines lines = 0;
    for (unsigned pin = first; pin < first + count; ++pin) {
        if (uart_pin(domain, pin)) continue;  // the UART's line, followed by nobody here
        Pad& pad = g_gpio.pads[domain][pin];
        pad.level = pad_level(domain, pin);
        const bool seen = pad.level && receive_enabled(domain, pin);
        if (seen == pad.seen) continue;
        pad.seen = seen;
        lines |=
            domain == SimGpioDomainUulp ? uulp_edge(pin, seen) : egpio_edge(&g_gpio.egpio[domain], pin, seen);
    }
    return lines;
}

void raise_event(void* context) {
    vcpu_irq_raise(int32_t(reinterpret_cast<uintptr_t>(context)));
}

void raise_from_access(Lines lines) {
    for (unsigned line = 0; lines != 0; ++line, lines >>= 1) {
        if ((lines & 1u) != 0)
            vcpu_event_at(vcpu_cycles(), raise_event, reinterpret_cast<void*>(uintptr_t(line)));
    }
}

void raise_now(Lines lines) {
    for (unsigned line = 0; lines != 0; ++line, lines >>= 1) {
        if ((lines & 1u) != 0) vcpu_irq_raise(int32_t(line));
    }
}

// ---------------------------------------------------------------------------------------------------------
// EGPIO blocks

Egpio* egpio_check(void* model, uint32_t offset) {
    Egpio* e = static_cast<Egpio*>(model);
    if (!sim_clocks_gate_is_on(e->gate_set, e->gate_bit))
        sim_bus_fail(e->base + offset, "%s accessed with its clock gate off", e->name);
    const bool pin_word = offset < 16u * e->pins && (offset & 0xFu) <= 4u;
    const bool unit_word = offset >= kUnitsOffset && offset < kUnitsOffset + 8u * EGPIO_INTR_COUNT;
    if (!pin_word && !unit_word) sim_bus_fail(e->base + offset, "unmodelled %s register", e->name);
    return e;
}

uint32_t egpio_read(void* model, uint32_t offset, uint32_t size) {
    (void)size;
    Egpio* e = egpio_check(model, offset);
    std::lock_guard<std::mutex> lk(g_lock);
    if (offset >= kUnitsOffset) {
        const Unit& u = e->units[(offset - kUnitsOffset) / 8u];
        return (offset & 4u) == 0 ? u.ctrl : u.status;
    }
    const unsigned pin = offset / 16u;
    if ((offset & 0xFu) == 0) return e->config[pin];
    return pad_level(e->domain, pin) && receive_enabled(e->domain, pin) ? 1u : 0u;
}

void egpio_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)size;
    Egpio* e = egpio_check(model, offset);
    Lines lines = 0;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (offset >= kUnitsOffset) {
            const unsigned k = (offset - kUnitsOffset) / 8u;
            Unit& u = e->units[k];
            const bool was_masked = (u.ctrl & EGPIO_INTR_CTRL_MASK) != 0;
            if ((offset & 4u) == 0) {
                u.ctrl = value;
            } else {
                u.status &= ~(value & EGPIO_INTR_STATUS_CLEAR_ALL);
                if ((value & EGPIO_INTR_STATUS_MASK_SET) != 0) u.ctrl |= EGPIO_INTR_CTRL_MASK;
                if ((value & EGPIO_INTR_STATUS_MASK_CLEAR) != 0) u.ctrl &= ~EGPIO_INTR_CTRL_MASK;
            }
            const bool unmasked = was_masked && (u.ctrl & EGPIO_INTR_CTRL_MASK) == 0;
            if (unmasked && (u.status & EGPIO_INTR_STATUS_INTERRUPT) != 0)
                lines |= Lines(1) << (e->domain == SimGpioDomainHp ? GPIO_IRQ_HP_PIN(k) : GPIO_IRQ_ULP_PIN);
        } else {
            const unsigned pin = offset / 16u;
            if ((offset & 0xFu) == 0) {
                e->config[pin] = value;
            } else {
                e->latch[pin] = value & 1u;
            }
            lines |= pads_update(e->domain, pin, 1);
        }
    }
    raise_from_access(lines);
}

// ---------------------------------------------------------------------------------------------------------
// Pads

uint32_t* pad_register(void* model, uint32_t offset, unsigned* domain) {
    uint32_t* words = static_cast<uint32_t*>(model);
    const bool hp = words == g_gpio.hp_pads;
    if (offset / 4u >= (hp ? kHpPins : 3u))
        sim_bus_fail((hp ? PAD_HP_BASE : PAD_ULP_BASE) + offset, "unmodelled pad register");
    *domain = hp ? SimGpioDomainHp : SimGpioDomainUlp;
    return &words[offset / 4u];
}

uint32_t pad_read(void* model, uint32_t offset, uint32_t size) {
    (void)size;
    unsigned domain;
    uint32_t* word = pad_register(model, offset, &domain);
    std::lock_guard<std::mutex> lk(g_lock);
    return *word;
}

void pad_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)size;
    unsigned domain;
    uint32_t* word = pad_register(model, offset, &domain);
    Lines lines;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        *word = value;
        // An Hp word is one pad; a Ulp word is a group of four (or every receive enable).
        lines = domain == SimGpioDomainHp ? pads_update(domain, offset / 4u, 1)
                                          : pads_update(domain, 0, kUlpPins);
    }
    raise_from_access(lines);
}

// ---------------------------------------------------------------------------------------------------------
// Uulp pins, the NPSS interrupt block and the pad selection words

uint32_t* uulp_ctrl_register(uint32_t offset) {
    const uint32_t address = kUulpWindow + offset;
    if (address < UULP_PIN_CTRL(0) || address >= UULP_PIN_CTRL(UULP_PIN_COUNT) || (address & 3u) != 0)
        sim_bus_fail(address, "unmodelled NPSS GPIO register");
    return &g_gpio.uulp_ctrl[(address - UULP_PIN_CTRL(0)) / 4u];
}

uint32_t uulp_ctrl_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    uint32_t* word = uulp_ctrl_register(offset);
    std::lock_guard<std::mutex> lk(g_lock);
    return *word;
}

void uulp_ctrl_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    uint32_t* word = uulp_ctrl_register(offset);
    Lines lines;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        *word = value;
        lines = pads_update(SimGpioDomainUulp, unsigned(word - g_gpio.uulp_ctrl), 1);
    }
    raise_from_access(lines);
}

uint32_t uulp_levels() {
    uint32_t levels = 0;
    for (unsigned pin = 0; pin < UULP_PIN_COUNT; ++pin) {
        if (pad_level(SimGpioDomainUulp, pin) && receive_enabled(SimGpioDomainUulp, pin)) levels |= 1u << pin;
    }
    return levels;
}

uint32_t uulp_intr_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = UULP_INTR_BASE + offset;
    std::lock_guard<std::mutex> lk(g_lock);
    switch (address) {
        case UULP_INTR_MASK_SET:
        case UULP_INTR_MASK_CLEAR:
            return g_gpio.uulp_mask;
        case UULP_INTR_CLEAR:
            return 0;
        case UULP_INTR_STATUS:
            return g_gpio.uulp_status;
        case UULP_INTR_EDGE:
            return g_gpio.uulp_edge;
        case UULP_LEVELS:
            return uulp_levels();
        default:
            break;
    }
    sim_bus_fail(address, "unmodelled NPSS interrupt register");
}

void uulp_intr_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = UULP_INTR_BASE + offset;
    Lines lines = 0;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        switch (address) {
            case UULP_INTR_MASK_SET:
                g_gpio.uulp_mask |= value;
                break;
            case UULP_INTR_MASK_CLEAR: {
                const uint32_t unmasked = g_gpio.uulp_mask & value;
                g_gpio.uulp_mask &= ~value;
                if ((unmasked & g_gpio.uulp_status) != 0) lines = Lines(1) << GPIO_IRQ_UULP;
                break;
            }
            case UULP_INTR_CLEAR:
                g_gpio.uulp_status &= ~value;
                break;
            case UULP_INTR_EDGE:
                g_gpio.uulp_edge = value;
                break;
            default:
                sim_bus_fail(address, "unmodelled or read-only NPSS interrupt register");
        }
    }
    raise_from_access(lines);
}

uint32_t* pad_selection_register(uint32_t offset) {
    const uint32_t address = kPadSelectionWindow + offset;
    if (address == PAD_SELECTION_REG) return &g_gpio.pad_selection[0];
    if (address == PAD_SELECTION_1_REG) return &g_gpio.pad_selection[1];
    sim_bus_fail(address, "unmodelled pad selection register");
}

uint32_t pad_selection_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    return *pad_selection_register(offset);
}

void pad_selection_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    *pad_selection_register(offset) = value;
}

bool pin_valid(unsigned domain, unsigned pin) {
    return domain < kDomains && pin < domain_pins(domain);
}

}  // namespace

extern "C" {

void sim_gpio_reset(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_gpio = Gpio{};
    g_gpio.egpio[0] =
        Egpio{"EGPIO", EGPIO_HP_BASE, SimGpioDomainHp, kHpPins, kHpGateSet, kHpGateBit, {}, {}, {}};
    g_gpio.egpio[1] =
        Egpio{"ULP EGPIO", EGPIO_ULP_BASE, SimGpioDomainUlp, kUlpPins, kUlpGateSet, kUlpGateBit, {}, {}, {}};
    for (Egpio& e : g_gpio.egpio) {
        for (uint32_t& c : e.config) c = EGPIO_CONFIG_DIRECTION;  // inputs at reset
    }
    g_gpio.uulp_mask = ~0u;
    for (unsigned domain = 0; domain < kDomains; ++domain) {
        for (unsigned pin = 0; pin < domain_pins(domain); ++pin) g_gpio.pads[domain][pin].level = true;
    }
}

void sim_gpio_map(void) {
    for (Egpio& e : g_gpio.egpio) {
        const SimBusRegion region = {e.name,      e.base, kEgpioWindow, SimBusWidth32, egpio_read,
                                     egpio_write, &e};
        sim_bus_map(&region);
    }
    const SimBusRegion regions[] = {
        {"PAD", PAD_HP_BASE, 0x200, SimBusWidth32, pad_read, pad_write, g_gpio.hp_pads},
        {"ULP PAD", PAD_ULP_BASE, 0x10, SimBusWidth32, pad_read, pad_write, g_gpio.ulp_pads},
        {"NPSS GPIO", kUulpWindow, 0x100, SimBusWidth32, uulp_ctrl_read, uulp_ctrl_write, nullptr},
        {"NPSS INTR", UULP_INTR_BASE, 0x20, SimBusWidth32, uulp_intr_read, uulp_intr_write, nullptr},
        {"PAD SELECTION", kPadSelectionWindow, 0x100, SimBusWidth32, pad_selection_read, pad_selection_write,
         nullptr},
    };
    for (const SimBusRegion& region : regions) sim_bus_map(&region);
}

uint32_t sim_gpio_config(unsigned domain, unsigned pin) {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_gpio.egpio[domain % 2].config[pin % kMaxPins];
}

void sim_gpio_drive(unsigned domain, unsigned pin, bool high) {
    if (!pin_valid(domain, pin)) return;
    Lines lines;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_gpio.pads[domain][pin].driven = true;
        g_gpio.pads[domain][pin].driven_high = high;
        lines = pads_update(domain, pin, 1);
    }
    raise_now(lines);
}

void sim_gpio_release(unsigned domain, unsigned pin) {
    if (!pin_valid(domain, pin)) return;
    Lines lines;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_gpio.pads[domain][pin].driven = false;
        lines = pads_update(domain, pin, 1);
    }
    raise_now(lines);
}

bool sim_gpio_is_driven(unsigned domain, unsigned pin) {
    if (!pin_valid(domain, pin)) return false;
    std::lock_guard<std::mutex> lk(g_lock);
    return g_gpio.pads[domain][pin].driven;
}

bool sim_gpio_level(unsigned domain, unsigned pin) {
    if (!pin_valid(domain, pin)) return true;
    std::lock_guard<std::mutex> lk(g_lock);
    return pad_level(domain, pin);
}

}  // extern "C"

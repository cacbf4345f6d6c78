// Motor-control PWM (0x47070000): four channels, each a time base (period, start count, prescale, run and
// counter-reset control) with a duty register; here the status light's driver.
//
// Notes (deviations from silicon):
// - One output per channel: the visible level is duty / period (the duty capped at the period) while the
//   channel runs, its counter is out of reset and its board pin (channel 0 Hp 7, 2 Hp 11, 3 Hp 15; channel
//   1 has none) is an output on function 10. Output polarity and pair mode are recorded only.
// - The duty-update control pair (0x50 set, 0x54 reset) and TIME_PRD_COMMON are storage: a duty write
//   shows at once, and each channel runs on its own time base.
// - The counter counts core cycles divided by prescale + 1 and wraps at the period; postscale and the base
//   timer mode are recorded only.
// - The MCPWM_PCLK gate (set 2, bit 18) must be on for any register access (strict mode).
//
// Implementation notes: the counter is not ticked; it is computed from the cycle at which it last started
// counting. Host threads read the observation calls while the firmware writes, so the state is kept under
// a mutex that is never held across a safe point.
//
// Colour history: after every register write the visible level of each channel is sampled, and a sample
// that differs from the last one is kept with its simulated time, so that tests can read a sequence of
// colours and its timing after the fact. A colour change is one duty write per channel, so it shows with
// the colours in between, each for the few microseconds between the writes. The history is a ring: the
// oldest samples go first, and are counted.
#include <mutex>
#include <vector>

#include "sim_bus/bus.h"
#include "sim_models/clocks.h"
#include "sim_models/gpio.h"
#include "sim_models/mcpwm.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_gpio_regs.h"
#include "vorn_hal_mcpwm_regs.h"

namespace {

constexpr unsigned kGateSet = 2;
constexpr unsigned kGateBit = 18;
constexpr uint32_t kPwmFunction = 10;
constexpr unsigned kNoPin = 0xFFu;
const unsigned kChannelPin[SimMcpwmChannels] = {7, kNoPin, 11, 15};

struct Channel {
    uint32_t period;
    uint32_t initial;
    uint32_t param;
    uint32_t ctrl;
    uint32_t duty;
    uint32_t held;   // the counter while it does not count
    uint64_t since;  // cycle at which it began counting from `held`
};

struct Mcpwm {
    Channel channels[SimMcpwmChannels];
    uint32_t duty_ctrl;
    uint32_t common;
    uint32_t output_mode;
    uint32_t polarity;
};

Mcpwm g_mcpwm;
std::mutex g_lock;

constexpr size_t kHistoryCapacity = 16384;

struct History {
    std::vector<SimMcpwmSample> ring;  // kHistoryCapacity once the first sample is kept
    size_t first;                      // the oldest sample
    size_t count;
    uint64_t lost;
};

History g_history;
std::mutex g_history_lock;  // taken after g_lock is released, never with it

bool channel_counts(const Channel* c) {
    return (c->ctrl & MCPWM_CTRL_RUN) != 0 && (c->ctrl & MCPWM_CTRL_COUNTER_RESET) == 0;
}

uint32_t channel_counter(const Channel* c) {
    if (!channel_counts(c)) return c->held;
    const uint64_t prescale = ((c->param & MCPWM_PARAM_PRESCALE_MASK) >> MCPWM_PARAM_PRESCALE_SHIFT) + 1u;
    const uint64_t ticks = (vcpu_cycles() - c->since) / prescale;
    if (c->period == 0) return c->held;
    return uint32_t((c->held + ticks) % c->period);
}

// Control changes fold the counter: it stops where it is, or goes back to its start value in reset.
void channel_write_ctrl(Channel* c, uint32_t value) {
    const uint32_t counter = channel_counter(c);
    c->ctrl = value & (MCPWM_CTRL_RUN | MCPWM_CTRL_COUNTER_RESET);
    c->held = (c->ctrl & MCPWM_CTRL_COUNTER_RESET) != 0 ? c->initial : counter;
    c->since = vcpu_cycles();
}

// The channel whose time-base block holds `address`; SimMcpwmChannels for none.
unsigned channel_of(uint32_t address) {
    for (unsigned n = 0; n < SimMcpwmChannels; ++n)
        if (address >= MCPWM_CH_BASE(n) && address <= MCPWM_TIME_PRD_CTRL(n)) return n;
    return SimMcpwmChannels;
}

void check_gate(uint32_t address) {
    if (!sim_clocks_gate_is_on(kGateSet, kGateBit))
        sim_bus_fail(address, "MCPWM accessed with its MCPWM_PCLK gate off");
}

uint32_t* common_register(uint32_t address) {
    if (address == MCPWM_DUTYCYCLE_CTRL_SET || address == MCPWM_DUTYCYCLE_CTRL_RESET)
        return &g_mcpwm.duty_ctrl;
    if (address == MCPWM_TIME_PRD_COMMON) return &g_mcpwm.common;
    if (address == MCPWM_OUTPUT_MODE) return &g_mcpwm.output_mode;
    if (address == MCPWM_OUTPUT_POLARITY) return &g_mcpwm.polarity;
    if (address >= MCPWM_DUTYCYCLE_WR(0) && address < MCPWM_DUTYCYCLE_WR(SimMcpwmChannels))
        return &g_mcpwm.channels[(address - MCPWM_DUTYCYCLE_WR(0)) / 4u].duty;
    return nullptr;
}

uint32_t mcpwm_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = MCPWM_BASE + offset;
    check_gate(address);
    std::lock_guard<std::mutex> lock(g_lock);
    const unsigned n = channel_of(address);
    if (n < SimMcpwmChannels) {
        const Channel* c = &g_mcpwm.channels[n];
        if (address == MCPWM_TIME_PRD_WR(n)) return c->period;
        if (address == MCPWM_TIME_PRD_CNTR_WR(n)) return c->initial;
        if (address == MCPWM_TIME_PRD_PARAM(n)) return c->param;
        if (address == MCPWM_TIME_PRD_CNTR_VALUE(n)) return channel_counter(c);
        if (address == MCPWM_TIME_PRD_CTRL(n)) return c->ctrl;
    }
    if (const uint32_t* r = common_register(address)) return *r;
    sim_bus_fail(address, "read of an unmodelled MCPWM register");
}

void mcpwm_write_register(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = MCPWM_BASE + offset;
    check_gate(address);
    std::lock_guard<std::mutex> lock(g_lock);
    const unsigned n = channel_of(address);
    if (n < SimMcpwmChannels) {
        Channel* c = &g_mcpwm.channels[n];
        if (address == MCPWM_TIME_PRD_WR(n)) {
            const uint32_t counter = channel_counter(c);
            c->period = value & MCPWM_PERIOD_MASK;
            c->held = c->period != 0 ? counter % c->period : 0;
            c->since = vcpu_cycles();
            return;
        }
        if (address == MCPWM_TIME_PRD_CNTR_WR(n)) {
            c->initial = value & MCPWM_PERIOD_MASK;
            return;
        }
        if (address == MCPWM_TIME_PRD_PARAM(n)) {
            const uint32_t counter = channel_counter(c);
            c->param = value &
                       (MCPWM_PARAM_PRESCALE_MASK | MCPWM_PARAM_POSTSCALE_MASK | MCPWM_PARAM_TIMER_MODE_MASK);
            c->held = counter;
            c->since = vcpu_cycles();
            return;
        }
        if (address == MCPWM_TIME_PRD_CTRL(n)) {
            channel_write_ctrl(c, value);
            return;
        }
    }
    if (address == MCPWM_DUTYCYCLE_CTRL_SET) {
        g_mcpwm.duty_ctrl |= value;
    } else if (address == MCPWM_DUTYCYCLE_CTRL_RESET) {
        g_mcpwm.duty_ctrl &= ~value;
    } else if (uint32_t* r = common_register(address)) {
        *r = value;
    } else {
        sim_bus_fail(address, "write of an unmodelled MCPWM register");
    }
}

bool sample_equal(const SimMcpwmSample& a, const SimMcpwmSample& b) {
    for (unsigned n = 0; n < SimMcpwmChannels; ++n)
        if (a.visible[n] != b.visible[n]) return false;
    return true;
}

void history_sample() {
    SimMcpwmSample sample;
    const uint32_t hz = vcpu_core_clock();
    sample.t_ms = hz != 0 ? double(vcpu_cycles()) * 1000.0 / double(hz) : 0.0;
    for (unsigned n = 0; n < SimMcpwmChannels; ++n) sample.visible[n] = sim_mcpwm_visible(n);
    std::lock_guard<std::mutex> lock(g_history_lock);
    History& h = g_history;
    if (h.count > 0 && sample_equal(h.ring[(h.first + h.count - 1) % kHistoryCapacity], sample)) return;
    if (h.ring.empty()) h.ring.resize(kHistoryCapacity);
    if (h.count == kHistoryCapacity) {
        h.first = (h.first + 1) % kHistoryCapacity;
        h.count--;
        h.lost++;
    }
    h.ring[(h.first + h.count) % kHistoryCapacity] = sample;
    h.count++;
}

void mcpwm_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    mcpwm_write_register(model, offset, value, size);
    history_sample();
}

// The pin shows the PWM when it is an output (DIRECTION 0) on the PWM function.
bool pin_on_pwm(unsigned channel) {
    const unsigned pin = kChannelPin[channel];
    if (pin == kNoPin) return false;
    const uint32_t config = sim_gpio_config(SimGpioDomainHp, pin);
    const uint32_t mode = (config & EGPIO_CONFIG_MODE_MASK) >> EGPIO_CONFIG_MODE_SHIFT;
    return mode == kPwmFunction && (config & EGPIO_CONFIG_DIRECTION) == 0;
}

}  // namespace

extern "C" {

void sim_mcpwm_reset(void) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_mcpwm = Mcpwm{};
    }
    std::lock_guard<std::mutex> lock(g_history_lock);
    g_history.first = 0;
    g_history.count = 0;
    g_history.lost = 0;
}

void sim_mcpwm_map(void) {
    const SimBusRegion region = {"MCPWM",    MCPWM_BASE,  MCPWM_WINDOW, SimBusWidth32,
                                 mcpwm_read, mcpwm_write, &g_mcpwm};
    sim_bus_map(&region);
}

double sim_mcpwm_visible(unsigned channel) {
    if (channel >= SimMcpwmChannels || !pin_on_pwm(channel)) return 0.0;
    std::lock_guard<std::mutex> lock(g_lock);
    const Channel* c = &g_mcpwm.channels[channel];
    if (!channel_counts(c) || c->period == 0) return 0.0;
    const uint32_t duty = c->duty & MCPWM_DUTYCYCLE_MASK;
    return duty >= c->period ? 1.0 : double(duty) / double(c->period);
}

uint32_t sim_mcpwm_duty(unsigned channel) {
    if (channel >= SimMcpwmChannels) return 0;
    std::lock_guard<std::mutex> lock(g_lock);
    return g_mcpwm.channels[channel].duty & MCPWM_DUTYCYCLE_MASK;
}

uint32_t sim_mcpwm_period(unsigned channel) {
    if (channel >= SimMcpwmChannels) return 0;
    std::lock_guard<std::mutex> lock(g_lock);
    return g_mcpwm.channels[channel].period;
}

bool sim_mcpwm_running(unsigned channel) {
    if (channel >= SimMcpwmChannels) return false;
    std::lock_guard<std::mutex> lock(g_lock);
    return (g_mcpwm.channels[channel].ctrl & MCPWM_CTRL_RUN) != 0;
}

size_t sim_mcpwm_history_read(SimMcpwmSample* out, size_t max, bool clear, uint64_t* lost) {
    std::lock_guard<std::mutex> lock(g_history_lock);
    History& h = g_history;
    const size_t n = h.count < max ? h.count : max;
    for (size_t i = 0; i < n; ++i) out[i] = h.ring[(h.first + i) % kHistoryCapacity];
    if (lost != nullptr) *lost = h.lost;
    if (clear) {
        // The colour shown now stays as the start of what comes next.
        if (h.count > 0) h.first = (h.first + h.count - 1) % kHistoryCapacity;
        h.count = h.count > 0 ? 1 : 0;
        h.lost = 0;
    }
    return n;
}

size_t sim_mcpwm_history_capacity(void) {
    return kHistoryCapacity;
}

}  // extern "C"

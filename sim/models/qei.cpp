// Quadrature encoder interface (0x47060000): a 16-bit position counter driven by the encoder's steps, a
// velocity counter over periods of DELTA_TIME x (CLK_FREQ + 1) core cycles, and one interrupt, line 49.
//
// Notes (deviations from silicon):
// - The stimulus is whole counter steps (sim_qei_turn), not the A/B phase levels: the encoding mode
//   (CNTLR_INIT) and the pin routing are recorded only, and each step moves the counter by one.
// - Steps count only while the QEI_PCLK gate (set 2, bit 17) is on; any register access needs the gate
//   (strict mode).
// - Status bits (INTR_STS) are raw; INTR_ACK clears them (write 1s), INTR_MASK / INTR_UNMASK set and
//   clear mask bits (write 1s; both read the mask). At reset every source is masked.
//   - bit 0 (position counter reset): a step wraps the counter (0xFFFF -> 0 forward, 0 -> 0xFFFF backward).
//     A backward first step from 0 never meets POSITION_MATCH (1), so the wrap is what starts a backward
//     movement.
//   - bit 4 (position match): a step leaves the counter equal to POSITION_MATCH.
//   - bit 5 (velocity computation over): at the end of each period while CTRL bit 11 runs the velocity
//     counter (the first period begins when the bit is set); bit 3 (below threshold) comes with it when
//     fewer steps than VELOCITY were counted in that period. Both come together, so the steps of the final
//     period are reported before the stop.
//   - Writing the position counter raises no status.
// - Line 49 is a level: asserted while (status & ~mask) != 0. The virtual NVIC only pends, so the model
//   raises the line when the level rises and again at each step or period end that finds it high; a
//   handler that leaves the level high is not re-entered until the next of those.
//
// Implementation notes: sim_qei_turn queues turns (any thread, under the model's mutex) and a playback
// event steps them out on the simulated clock, one step every interval (the first at once), the next turn
// one interval after the last step of the one before; a full queue takes a turn the same way at the same
// speed into its last entry. Velocity periods are events that carry the run they belong to, so a stop retires
// the pending one. Fixed storage only: model code runs in firmware contexts.
#include "sim_models/qei.h"

#include <stdint.h>

#include <mutex>

#include "sim_bus/bus.h"
#include "sim_models/clocks.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_qei_regs.h"

namespace {

constexpr unsigned kGateSet = 2;
constexpr unsigned kGateBit = 17;
constexpr size_t kTurnQueue = 256;

struct Turn {
    int32_t steps;
    uint32_t interval_us;
};

struct Qei {
    uint32_t ctrl;
    uint32_t cntlr_init;
    uint32_t position;
    uint32_t status;
    uint32_t mask;
    uint32_t clk_freq;
    uint32_t delta_time;
    uint32_t velocity;
    uint32_t position_match;
    uint32_t period_steps;  // steps in the running velocity period
    uint32_t run;           // numbers the velocity counter's runs; a period event of another run is stale
    bool irq_line;
    bool irq_event;

    Turn turns[kTurnQueue];
    size_t turn_head;
    size_t turn_count;
    bool play_scheduled;
    uint32_t play_epoch;  // numbers the board resets; a playback event of an earlier one is stale
    int32_t remaining;    // steps of the turn being played
    uint32_t interval_us;
};

Qei g_qei;
std::mutex g_lock;  // the model's state: firmware accesses, events and host threads

void qei_irq_event(void* context);
void qei_velocity_event(void* context);
void qei_play_event(void* context);

bool gate_on(void) {
    return sim_clocks_gate_is_on(kGateSet, kGateBit);
}

// Recomputes the level. A register access raises only on a rising level (its handler is running or about
// to); a stimulus raises whenever the level is high, which re-pends a line whose pending state was lost.
void qei_update_irq(bool stimulus) {
    const bool level = (g_qei.status & ~g_qei.mask & QEI_INTR_ALL) != 0;
    const bool rise = level && !g_qei.irq_line;
    g_qei.irq_line = level;
    if ((rise || (level && stimulus)) && !g_qei.irq_event) {
        // Raised from an event so that the handler never runs inside a register access of this model.
        g_qei.irq_event = true;
        vcpu_event_at(vcpu_cycles(), qei_irq_event, nullptr);
    }
}

void qei_irq_event(void* context) {
    (void)context;
    bool level;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_qei.irq_event = false;
        level = g_qei.irq_line;
    }
    if (level) vcpu_irq_raise(QEI_IRQN);
}

uint64_t velocity_period_cycles(void) {
    return uint64_t(g_qei.delta_time) * (uint64_t(g_qei.clk_freq) + 1u);
}

void velocity_schedule(void) {
    const uint64_t period = velocity_period_cycles();
    if (period == 0) return;  // no delta time: the period never ends
    vcpu_event_at(vcpu_cycles() + period, qei_velocity_event, reinterpret_cast<void*>(uintptr_t(g_qei.run)));
}

void qei_velocity_event(void* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (uint32_t(reinterpret_cast<uintptr_t>(context)) != g_qei.run ||
        (g_qei.ctrl & QEI_CTRL_START_VELOCITY_CNTR) == 0)
        return;
    g_qei.status |= QEI_INTR_VELOCITY_COMPUTATION;
    if (g_qei.period_steps < g_qei.velocity) g_qei.status |= QEI_INTR_VELOCITY_LESS;
    g_qei.period_steps = 0;
    velocity_schedule();
    qei_update_irq(true);
}

void qei_write_ctrl(uint32_t ctrl) {
    const bool was_running = (g_qei.ctrl & QEI_CTRL_START_VELOCITY_CNTR) != 0;
    g_qei.ctrl = ctrl;
    const bool running = (ctrl & QEI_CTRL_START_VELOCITY_CNTR) != 0;
    if (running == was_running) return;
    ++g_qei.run;
    if (running) {
        g_qei.period_steps = 0;
        velocity_schedule();
    }
}

void qei_step(int32_t direction) {
    if (!gate_on()) return;  // an unclocked block counts nothing
    const uint32_t before = g_qei.position;
    g_qei.position = (before + uint32_t(direction)) & QEI_POSITION_CNT_MASK;
    if ((direction > 0 && before == QEI_POSITION_CNT_MASK) || (direction < 0 && before == 0))
        g_qei.status |= QEI_INTR_POSITION_CNT_RESET;
    if (g_qei.position == g_qei.position_match) g_qei.status |= QEI_INTR_POSITION_MATCH;
    if ((g_qei.ctrl & QEI_CTRL_START_VELOCITY_CNTR) != 0) ++g_qei.period_steps;
    qei_update_irq(true);
}

bool turn_can_extend(const Turn* turn, int32_t steps, uint32_t interval_us) {
    if (turn->interval_us != interval_us || (turn->steps > 0) != (steps > 0)) return false;
    const int64_t total = int64_t(turn->steps) + steps;
    return total >= INT32_MIN && total <= INT32_MAX;
}

void* play_context(void) {
    return reinterpret_cast<void*>(uintptr_t(g_qei.play_epoch));
}

bool turn_pop(Turn* turn) {
    if (g_qei.turn_count == 0) return false;
    *turn = g_qei.turns[g_qei.turn_head];
    g_qei.turn_head = (g_qei.turn_head + 1) % kTurnQueue;
    --g_qei.turn_count;
    return true;
}

// Plays the queued turns: all steps of an instant turn at once, one step of a paced turn per event.
void qei_play_event(void* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (uint32_t(reinterpret_cast<uintptr_t>(context)) != g_qei.play_epoch) return;
    g_qei.play_scheduled = false;
    for (;;) {
        if (g_qei.remaining == 0) {
            Turn turn;
            if (!turn_pop(&turn)) return;
            g_qei.remaining = turn.steps;
            g_qei.interval_us = turn.interval_us;
            continue;
        }
        const int32_t direction = g_qei.remaining > 0 ? 1 : -1;
        qei_step(direction);
        g_qei.remaining -= direction;
        if (g_qei.interval_us != 0) {
            const uint64_t cycles = uint64_t(g_qei.interval_us) * vcpu_core_clock() / 1000000u;
            g_qei.play_scheduled = true;
            vcpu_event_at(vcpu_cycles() + cycles, qei_play_event, play_context());
            return;
        }
    }
}

void check_gate(uint32_t address) {
    if (!gate_on()) sim_bus_fail(address, "QEI accessed with its QEI_PCLK gate off");
}

uint32_t* storage_register(uint32_t address) {
    switch (address) {
        case QEI_CNTLR_INIT_REG:
            return &g_qei.cntlr_init;
        case QEI_CLK_FREQ_REG:
            return &g_qei.clk_freq;
        case QEI_DELTA_TIME_REG:
            return &g_qei.delta_time;
        case QEI_VELOCITY_REG:
            return &g_qei.velocity;
        case QEI_POSITION_MATCH_REG:
            return &g_qei.position_match;
        default:
            return nullptr;
    }
}

uint32_t qei_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = QEI_BASE + offset;
    check_gate(address);
    std::lock_guard<std::mutex> lock(g_lock);
    switch (address) {
        case QEI_CTRL_REG_SET:
        case QEI_CTRL_REG_RESET:
            return g_qei.ctrl;
        case QEI_POSITION_CNT_REG:
            return g_qei.position;
        case QEI_INTR_STS_REG:
            return g_qei.status;
        case QEI_INTR_ACK_REG:
            return 0;
        case QEI_INTR_MASK_REG:
        case QEI_INTR_UNMASK_REG:
            return g_qei.mask;
        default:
            break;
    }
    if (const uint32_t* r = storage_register(address)) return *r;
    sim_bus_fail(address, "read of an unmodelled QEI register");
}

void qei_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = QEI_BASE + offset;
    check_gate(address);
    std::lock_guard<std::mutex> lock(g_lock);
    switch (address) {
        case QEI_CTRL_REG_SET:
            qei_write_ctrl(g_qei.ctrl | value);
            break;
        case QEI_CTRL_REG_RESET:
            qei_write_ctrl(g_qei.ctrl & ~value);
            break;
        case QEI_POSITION_CNT_REG:
            g_qei.position = value & QEI_POSITION_CNT_MASK;
            break;
        case QEI_INTR_ACK_REG:
            g_qei.status &= ~value;
            break;
        case QEI_INTR_MASK_REG:
            g_qei.mask |= value & QEI_INTR_ALL;
            break;
        case QEI_INTR_UNMASK_REG:
            g_qei.mask &= ~value;
            break;
        default:
            if (uint32_t* r = storage_register(address)) {
                *r = value;
                break;
            }
            sim_bus_fail(address, "write of an unmodelled QEI register");
    }
    qei_update_irq(false);
}

}  // namespace

extern "C" {

void sim_qei_reset(void) {
    std::lock_guard<std::mutex> lock(g_lock);
    const uint32_t run = g_qei.run;
    const uint32_t epoch = g_qei.play_epoch;
    g_qei = Qei{};
    // Events of the state before, if any are left, are stale.
    g_qei.run = run + 1;
    g_qei.play_epoch = epoch + 1;
    g_qei.mask = QEI_INTR_ALL;
}

void sim_qei_map(void) {
    const SimBusRegion region = {"QEI", QEI_BASE, QEI_WINDOW, SimBusWidth32, qei_read, qei_write, &g_qei};
    sim_bus_map(&region);
}

bool sim_qei_turn(int32_t steps, uint32_t interval_us) {
    if (steps == 0) return true;
    bool wake = false;
    void* epoch = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        epoch = play_context();
        Turn* last = g_qei.turn_count != 0
                         ? &g_qei.turns[(g_qei.turn_head + g_qei.turn_count - 1) % kTurnQueue]
                         : nullptr;
        if (g_qei.turn_count == kTurnQueue && last != nullptr && turn_can_extend(last, steps, interval_us)) {
            // A flood of turns the same way at the same speed plays out the same as one longer turn.
            last->steps += steps;
        } else {
            // The outside world's mistake, not the firmware's: the caller refuses the turn.
            if (g_qei.turn_count == kTurnQueue) return false;
            g_qei.turns[(g_qei.turn_head + g_qei.turn_count) % kTurnQueue] = Turn{steps, interval_us};
            ++g_qei.turn_count;
        }
        if (!g_qei.play_scheduled) {
            g_qei.play_scheduled = true;
            wake = true;
        }
    }
    if (wake) vcpu_event_post(qei_play_event, epoch);
    return true;
}

uint16_t sim_qei_position(void) {
    std::lock_guard<std::mutex> lock(g_lock);
    return uint16_t(g_qei.position);
}

}  // extern "C"

// The simulator's virtual Cortex-M4 core.
//
// Exactly one context (a task's host thread, or the reset context) runs firmware code at any instant; it
// holds the baton. Interrupt handlers run on the host thread of the context they interrupt, in handler mode,
// exactly as they run on top of the interrupted task on the chip. A handler that asks for a context switch
// (PendSV) has it carried out when the processor returns to thread mode.
//
// Preemption happens at safe points only: every register access below, every read of the cycle counter, and
// every function entry and exit of code compiled with -finstrument-functions (link the `sim_preemption`
// target). Host threads that are not contexts never run firmware code: they raise interrupts with
// vcpu_irq_raise().
//
// Exception numbers follow the chip: IRQn >= 0 are the peripheral lines (exception 16 + IRQn), negative IRQn
// are the system exceptions as CMSIS numbers them (SVCall -5, PendSV -2, SysTick -1). Priorities are the
// 8-bit register values with 6 implemented bits (level << 2); BASEPRI uses the same encoding.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VcpuIrqSvcall = -5,
    VcpuIrqPendsv = -2,
    VcpuIrqSystick = -1,
    VcpuIrqLineCount = 128,
    VcpuPriorityBits = 6,
};

typedef enum {
    VcpuClockPaced = 0,    // follows the host's monotonic clock, scaled by pace_factor
    VcpuClockStepped = 1,  // advances by a quantum per safe point, and jumps to the next deadline when idle
} VcpuClockMode;

typedef enum {
    VcpuHaltExit = 0,  // the process ends with halt_exit_status
    VcpuHaltStay = 1,  // the halting context parks for ever; the process stays up
} VcpuHaltAction;

typedef struct {
    VcpuClockMode clock_mode;
    double pace_factor;            // paced mode: simulated seconds per host second
    uint32_t core_clock_hz;        // SystemCoreClock at reset
    uint32_t safe_point_cycles;    // stepped mode: cycles charged per safe point
    uint64_t cycle_limit;          // 0 = none; past it on_cycle_limit runs (guards tests against hangs)
    void (*on_cycle_limit)(void);  // default: report and abort
    VcpuHaltAction halt_action;
    int halt_exit_status;          // default 3
    void (*on_halt)(void);         // runs before the exit or the park (drain log sinks here)
    void (*before_exit)(void);     // VcpuHaltExit: runs last, right before the process ends
    uint32_t host_stack_bytes;     // host stack of each context thread
    uint32_t stack_paint_divisor;  // host stack depth / divisor is painted into the nominal stack (0 = off)
    // Stepped time: host milliseconds an idle core that only a host thread could still wake (nothing timed is
    // waited for) waits for one before it reports a deadlock and aborts; 0 = for ever. Default 10000.
    uint32_t stepped_idle_wait_ms;
} VcpuConfig;

typedef struct VcpuContext VcpuContext;
typedef void (*VcpuHandler)(void);
typedef void (*VcpuEventFunction)(void* context);

// Life cycle. vcpu_init resets the whole core; the calling host thread becomes the reset context (thread
// mode, privileged, interrupts unmasked). vcpu_deinit requires that every other context has ended.
void vcpu_config_default(VcpuConfig* config);
void vcpu_init(const VcpuConfig* config);
void vcpu_deinit(void);
bool vcpu_is_initialised(void);

// Contexts (used by the kernel port). A created context waits until it is first switched to, then runs
// entry(argument). [stack_low, stack_high) is the nominal firmware stack that the host depth is painted into.
VcpuContext* vcpu_context_create(void (*entry)(void*), void* argument, void* stack_low, void* stack_high);
// Ends another context's host thread; the context must not be the running one.
void vcpu_context_destroy(VcpuContext* context);
// The running context ends when it is next switched away from.
void vcpu_context_exit_on_switch(VcpuContext* context);
VcpuContext* vcpu_context_current(void);
// True while firmware code runs: on a context's thread, outside the virtual CPU's own code (whose allocations
// are the host's).
bool vcpu_in_firmware_context(void);
// From the PendSV handler: resume `context` when the processor returns to thread mode.
void vcpu_switch_to(VcpuContext* context);
// From the reset context: run `first`; returns once vcpu_stop has been called and every context has ended.
void vcpu_start(VcpuContext* first);
// From any context: back to the reset context; every other context ends. Does not return to a task.
void vcpu_stop(void);

// Core registers.
uint32_t vcpu_get_ipsr(void);  // active exception number, 0 in thread mode
uint32_t vcpu_get_basepri(void);
void vcpu_set_basepri(uint32_t value);
uint32_t vcpu_get_primask(void);
void vcpu_set_primask(uint32_t value);  // 1 = cpsid i, 0 = cpsie i
void vcpu_isb(void);
void vcpu_dsb(void);
void vcpu_wfi(void);
// WFI of an idle core whose kernel knows that no context waits with a time-out: the periodic tick alone can
// wake nothing. In stepped time, with no model event scheduled either, only a host thread can help; when none
// comes within stepped_idle_wait_ms this is a deadlock: the report names the contexts, then the process
// aborts.
void vcpu_wfi_untimed(void);
// The kernel's idle wait: like vcpu_wfi(), but up to max_ticks SysTick periods may pass without SysTick being
// taken, since the kernel has said that nothing happens at them (a woken task, a time-out); returns how many
// passed, which the kernel adds to its tick count before it takes the next SysTick. In paced time a host
// sleep for every tick of an idle core cost more host time than everything else such a core did; in stepped
// time taking every tick of an hour's wait cost seconds. Stepped time with no context waiting with a
// time-out: vcpu_wfi_untimed().
uint32_t vcpu_wfi_tickless(uint32_t max_ticks, bool any_timed_wait);
// Prints what the kernel knows of its blocked contexts (their names and states) in a deadlock report; runs in
// the idle context. Null: the report has none.
void vcpu_set_deadlock_reporter(void (*reporter)(void));
void vcpu_svc(void);  // takes SVCall at once

// Interrupt controller model, in the terms of the NVIC and SCB registers (the core-register shim maps onto
// it).
void vcpu_nvic_enable(int32_t irqn);
void vcpu_nvic_disable(int32_t irqn);
bool vcpu_nvic_is_enabled(int32_t irqn);
void vcpu_nvic_set_pending(int32_t irqn);  // from a context; taken at once when not masked
void vcpu_nvic_clear_pending(int32_t irqn);
bool vcpu_nvic_is_pending(int32_t irqn);
bool vcpu_nvic_is_active(int32_t irqn);
void vcpu_nvic_set_priority(int32_t irqn, uint32_t priority);
uint32_t vcpu_nvic_get_priority(int32_t irqn);
void vcpu_set_vector(int32_t irqn, VcpuHandler handler);
VcpuHandler vcpu_get_vector(int32_t irqn);
void vcpu_pend_sv(void);  // ICSR.PENDSVSET followed by the barriers
// From any host thread (peripheral back ends, I/O): pends the line; the running context takes it at its next
// safe point, an idle core wakes up.
void vcpu_irq_raise(int32_t irqn);

// SysTick: counts core cycles, pends SysTick every reload + 1 cycles while enabled.
void vcpu_systick_config(uint32_t reload, bool enable);
bool vcpu_systick_is_enabled(void);
// The SysTick periods that came due while SysTick was already pending and merged into it (read and
// cleared by the handler, which counts a tick for each): the kernel's tick count keeps up with the clock.
uint32_t vcpu_systick_take_missed(void);

// Time.
uint32_t vcpu_dwt_cyccnt(void);  // DWT CYCCNT (a safe point)
uint64_t vcpu_cycles(void);      // the simulated clock in core cycles since vcpu_init (not a safe point)
// The simulated clock as a host thread sees it: in paced time a core asleep in its idle wait does not move
// its clock on until it wakes, but its time still passes with the host's clock (up to its next deadline).
uint64_t vcpu_cycles_now(void);
// For models: the cycle the running model event was due at (vcpu_cycles() outside events). Paced time can
// fire an event late, when the host kept the core's thread waiting; a model that times what follows from
// this instead of from the clock keeps its own timing, so the delay costs no simulated line time.
uint64_t vcpu_event_time(void);
uint32_t vcpu_core_clock(void);
void vcpu_set_core_clock(uint32_t hz);
void vcpu_advance(uint64_t cycles);  // moves the clock on by hand; due events fire at once
// Runs fn(context) at simulated cycle `when` (at once if past), outside firmware code: it may pend interrupts
// and schedule events, and must not call firmware code.
void vcpu_event_at(uint64_t when, VcpuEventFunction fn, void* context);
// From any thread, also one that is not a context (a socket's reader): fn(context) runs as an event at the
// current cycle, on the next safe point of the running context (an idle core wakes up for it).
void vcpu_event_post(VcpuEventFunction fn, void* context);

// Debug.
bool vcpu_debugger_attached(void);  // DHCSR.C_DEBUGEN
void vcpu_set_debugger_attached(bool attached);

// Halt: no ticks, no switches, no interrupts any more; then exit or park (VcpuConfig.halt_action).
void vcpu_halt(void);
// The halt with a debugger attached (a breakpoint instruction): the core halts as above, on_halt runs, then
// SIGTRAP stops the process in a host debugger, or ends it when none is attached.
void vcpu_breakpoint_halt(void);
bool vcpu_is_halted(void);

// A safe point by hand (loops that call nothing can use it).
void vcpu_safe_point(void);

#ifdef __cplusplus
}
#endif

/*
 * Runs FreeRTOS scenarios on a virtual CPU in stepped time. kt_run configures the CPU, spawns the
 * body as a task, starts the scheduler and clears up once the body has ended it. Task bodies and
 * interrupt handlers are std::functions held in file-level storage, which plain function pointers
 * reach through a task parameter or a template index. kt_death puts the same run in a child
 * process, so that a halt comes back as a status and output.
 */
#include "harness.h"

#include <cstdio>
#include <deque>

#include "sim_testing/child_run.h"
#include "vcpu/vcpu.h"

extern "C" {
uint32_t SystemCoreClock = 180000000;

// A kernel assertion ends the scenario the way the firmware's crash does: a line, then the halt.
void vorn_kernel_assert_failed(const char* file, int line) {
    ++kt_assert_count;
    printf("FreeRTOS Assert %s:%d\n", file, line);
    fflush(stdout);
    vcpu_halt();
}

static StaticTask_t idle_tcb;
static StackType_t idle_stack[512];
static StaticTask_t timer_tcb;
static StackType_t timer_stack[512];

void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, configSTACK_DEPTH_TYPE* depth) {
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *depth = 512;
}

void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, configSTACK_DEPTH_TYPE* depth) {
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *depth = 512;
}
}

int kt_assert_count = 0;

namespace {

struct TestTask {
    StaticTask_t tcb;
    StackType_t stack[kTestStackWords];
    std::function<void()> body;
};

// The kernel keeps pointers into each element. A deque leaves existing elements in place on
// emplace_back, where a vector could move them.
std::deque<TestTask> g_tasks;
std::function<void()> g_irq[8];

void task_entry(void* p) {
    static_cast<TestTask*>(p)->body();
    // A FreeRTOS task function must not return, so a finished body parks its task here.
    vTaskSuspend(nullptr);
}

template <int N>
void irq_trampoline() {
    g_irq[N]();
}

constexpr VcpuHandler kTrampolines[8] = {irq_trampoline<0>, irq_trampoline<1>, irq_trampoline<2>,
                                         irq_trampoline<3>, irq_trampoline<4>, irq_trampoline<5>,
                                         irq_trampoline<6>, irq_trampoline<7>};

void raise_line(void* line) {
    vcpu_nvic_set_pending(int32_t(reinterpret_cast<intptr_t>(line)));
}

}  // namespace

void kt_run(const std::function<void()>& body, UBaseType_t priority) {
    VcpuConfig config;
    vcpu_config_default(&config);
    config.clock_mode = VcpuClockStepped;
    // Widened first: 600 * 1000 * 180000 is 108,000,000,000 cycles, too many for 32 bits.
    config.cycle_limit = uint64_t(600) * 1000 * kCyclesPerTick;
    vcpu_init(&config);
    g_tasks.clear();
    kt_spawn("Main", priority, [&body] {
        body();
        vTaskEndScheduler();
    });
    vTaskStartScheduler();
    g_tasks.clear();
    for (auto& f : g_irq) f = nullptr;
    vcpu_deinit();
}

TaskHandle_t kt_spawn(const char* name, UBaseType_t priority, std::function<void()> body) {
    g_tasks.emplace_back();
    TestTask& t = g_tasks.back();
    t.body = std::move(body);
    return xTaskCreateStatic(task_entry, name, kTestStackWords, &t, priority, t.stack, &t.tcb);
}

void kt_irq(int line, uint32_t level, std::function<void()> handler) {
    g_irq[line] = std::move(handler);
    vcpu_set_vector(line, kTrampolines[line]);
    vcpu_nvic_set_priority(line, level << 2);
    vcpu_nvic_enable(line);
}

void kt_irq_after(int line, uint32_t ticks) {
    // From a tick boundary, 2 ticks give 360000 + 90000 = 450000 cycles, midway between two tick
    // interrupts.
    vcpu_event_at(vcpu_cycles() + uint64_t(ticks) * kCyclesPerTick + kCyclesPerTick / 2, raise_line,
                  reinterpret_cast<void*>(intptr_t(line)));
}

__attribute__((noinline)) void kt_work() {
    asm volatile("" ::: "memory");
}

KtDeath kt_death(const std::function<void()>& body, UBaseType_t priority) {
    const SimChildResult r = sim_child_run([&] { kt_run(body, priority); });
    // A child killed by signal 6 reports 134.
    return KtDeath{r.exited ? r.exit_status : 128 + r.term_signal, r.output};
}

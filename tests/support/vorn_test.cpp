/*
 * Boots a virtual CPU with the FreeRTOS scheduler for one test body and captures what the firmware
 * logs meanwhile. vorn_test_run empties the capture, starts the linked runtime modules, creates
 * the task that calls the body and stays in the scheduler until that task ends it. A death run
 * does the same in a child process with echo on, so its log comes from the child's output, not
 * from the buffer. Task blocks, stacks and buffer are shared statics, so runs must follow one
 * another.
 */
#include "vorn_test.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "FreeRTOS.h"
#include "task.h"

#include "log.h"
#include "sim_testing/child_run.h"
#include "vcpu/vcpu.h"

// The runtime modules the fixture starts, when the test binary links them.
extern "C" {
// A weak function that is not linked has a null address, so test it before the call;
// vorn_log_add_handler relies on the test of vorn_log_init.
__attribute__((weak)) void vorn_thread_init(void);
__attribute__((weak)) void vorn_thread_scrub(void);
__attribute__((weak)) void vorn_log_init(void);
__attribute__((weak)) bool vorn_log_add_handler(VornLogHandler handler);
}

namespace {

// The capture sink runs in firmware context, also inside the crash report:
// it must not allocate.
char g_log[1 << 18];
size_t g_log_size = 0;
bool g_log_echo = false;

void test_log_sink(const uint8_t* data, size_t size, void* context) {
    (void)context;
    // Output past the 256 KiB buffer is cut: with 10 bytes of room, a 25-byte write stores 10 and
    // the next stores none. The echo still writes the full size.
    size_t room = sizeof g_log - g_log_size;
    size_t n = size < room ? size : room;
    memcpy(g_log + g_log_size, data, n);
    g_log_size += n;
    if (g_log_echo) {
        ssize_t written = write(STDOUT_FILENO, data, size);
        (void)written;
    }
}

StaticTask_t g_test_tcb;
StackType_t g_test_stack[0x40000 / sizeof(StackType_t)];
StaticTask_t g_reaper_tcb;
StackType_t g_reaper_stack[1024 / sizeof(StackType_t)];

void test_task(void* argument) {
    const std::function<void()>* body = static_cast<const std::function<void()>*>(argument);
    (*body)();
    // Lets vTaskStartScheduler return in vorn_test_run, which then shuts the virtual CPU down.
    vTaskEndScheduler();
}

// A crash in a test run in this process would otherwise end it with status 3 and nothing on the screen: the
// firmware's log went to the capture buffer. Show it, then the test's own halt hook.
void (*g_user_on_halt)(void) = nullptr;

void show_log_on_halt(void) {
    // With echo on, the log has already gone to stdout and would appear twice.
    if (!g_log_echo && g_log_size != 0) {
        static const char kHeading[] = "\n-- firmware log up to the halt --\n";
        ssize_t written = write(STDERR_FILENO, kHeading, sizeof kHeading - 1);
        written = write(STDERR_FILENO, g_log, g_log_size);
        (void)written;
    }
    if (g_user_on_halt != nullptr) g_user_on_halt();
}

void reaper_task(void* argument) {
    (void)argument;
    vorn_thread_scrub();
}

}  // namespace

void vorn_test_run(const std::function<void()>& body, const VornTestOptions& options) {
    VcpuConfig config;
    vcpu_config_default(&config);
    config.clock_mode = options.stepped ? VcpuClockStepped : VcpuClockPaced;
    config.core_clock_hz = 180000000;
    config.halt_action = VcpuHaltExit;
    config.halt_exit_status = 3;
    config.stepped_idle_wait_ms = options.deadlock_wait_ms;
    g_user_on_halt = options.on_halt;
    config.on_halt = show_log_on_halt;
    vcpu_init(&config);
    SystemCoreClock = config.core_clock_hz;

    g_log_size = 0;
    if (vorn_log_init != nullptr) {
        vorn_log_init();
        vorn_log_add_handler(VornLogHandler{test_log_sink, nullptr});
    }
    if (vorn_thread_init != nullptr) vorn_thread_init();

    uint32_t depth = options.stack_size / sizeof(StackType_t);
    // Depth counts StackType_t units, not bytes; a stack_size above 0x40000 bytes is cut to the
    // static buffer.
    if (depth > sizeof g_test_stack / sizeof g_test_stack[0])
        depth = sizeof g_test_stack / sizeof g_test_stack[0];
    // The body is passed by address, not copied: it stays valid because this function does not
    // return before the task has ended the scheduler.
    xTaskCreateStatic(test_task, "Test", depth, const_cast<std::function<void()>*>(&body), options.priority,
                      g_test_stack, &g_test_tcb);
    if (options.start_reaper && vorn_thread_scrub != nullptr) {
        xTaskCreateStatic(reaper_task, "Init", sizeof g_reaper_stack / sizeof g_reaper_stack[0], nullptr, 16,
                          g_reaper_stack, &g_reaper_tcb);
    }
    vTaskStartScheduler();
    vcpu_deinit();
}

namespace {
const std::function<void()>* g_isr_body = nullptr;
void test_isr_handler(void) {
    (*g_isr_body)();
}
}  // namespace

void vorn_test_run_in_interrupt(const std::function<void()>& fn, int32_t line) {
    g_isr_body = &fn;
    vcpu_set_vector(line, test_isr_handler);
    // The level sits in the top VcpuPriorityBits of the priority byte: with 4 such bits, 6 becomes
    // 0x60.
    vcpu_nvic_set_priority(line, 6u << (8 - VcpuPriorityBits));
    vcpu_nvic_enable(line);
    vcpu_nvic_set_pending(line);
    // The handler must have run by now, since it calls through this pointer; with interrupts
    // masked it would run later and find null.
    g_isr_body = nullptr;
}

std::string vorn_test_log() {
    return std::string(g_log, g_log_size);
}

VornTestDeath vorn_test_run_death(const std::function<void()>& body, const VornTestOptions& options) {
    SimChildResult result = sim_child_run([&]() {
        g_log_echo = true;
        vorn_test_run(body, options);
    });
    VornTestDeath death;
    // Signal deaths follow the shell's convention: signal 11 gives 139, apart from the halt's exit
    // status 3.
    death.status = result.exited ? result.exit_status : 128 + result.term_signal;
    death.log = result.output;
    return death;
}

bool vorn_test_host_program(const char* name) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // An empty PATH entry means the current directory. For "/bin:" the second pass starts at
        // 5, equal to the size, and still tries ".", which is why the loop runs while start <=
        // size.
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

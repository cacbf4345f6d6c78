// The crash report: its exact layout, where it says the crash happened, and
// the ways in from the kernel and the checks.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "log.h"
#include "sim_testing/child_run.h"
#include "sl_debug.h"
#include "thread.h"
#include "vcpu/vcpu.h"
#include "vorn_test.h"

namespace {

// Crashes in a runtime thread of the given name and waits (the crash halts).
void crash_in_thread(const char* name, VornThreadCallback body) {
    VornThread* thread = vorn_thread_alloc_ex(name, 4096, body, nullptr);
    vorn_thread_start(thread);
    vorn_thread_join(thread);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(CrashReport, FailedCheckInAThread) {
    VornTestDeath death = vorn_test_run_death([]() {
        crash_in_thread("WifiSrv", [](void*) -> int32_t {
            vorn_check(1 + 1 == 3);
            return 0;
        });
    });
    ASSERT_EQ(death.status, 3) << death.log;
    const std::string& log = death.log;
    size_t start = log.find("\r\n\x1b[0;31m[CRASH][WifiSrv] vorn_check failed");
    ASSERT_NE(start, std::string::npos) << log;
    std::string report = log.substr(start);

    for (int r = 0; r < 12; r++) {
        EXPECT_NE(report.find("\r\n\tr" + std::to_string(r) + " : "), std::string::npos) << r;
    }
    size_t lr = report.find("\r\n\tlr : ");
    size_t watermark = report.find("\r\n\tstack watermark: ");
    size_t total = report.find("\r\n\t     heap total: ");
    size_t free_now = report.find("\r\n\t      heap free: ");
    size_t lowest = report.find("\r\n\t heap watermark: ");
    size_t hook = report.find("No additional crash handler defined.\r\n");
    size_t halted = report.find("\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n");
    EXPECT_NE(lr, std::string::npos);
    EXPECT_LT(lr, watermark);
    EXPECT_LT(watermark, total);
    EXPECT_LT(total, free_now);
    EXPECT_LT(free_now, lowest);
    EXPECT_LT(lowest, hook);
    EXPECT_LT(hook, halted);
    EXPECT_NE(halted, std::string::npos) << report;
    // The report ends the output: nothing runs after it.
    EXPECT_EQ(
        report.size(),
        halted + std::string("\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n").size());
    // The heap lines are decimal and the heap was in use.
    EXPECT_EQ(report.find("heap total: 0"), std::string::npos);
}

TEST(CrashReport, MessagesAndOrigins) {
    struct {
        const char* name;
        std::function<void()> action;
        const char* expected;
    } cases[] = {
        {"null message", [] { vorn_crash(nullptr); }, "[CRASH][Test] Fatal Error"},
        {"assertion", [] { vorn_assert(false); }, "[CRASH][Test] vorn_assert failed"},
        {"own text", [] { vorn_crash("Kernel is Dead"); }, "[CRASH][Test] Kernel is Dead"},
        {"chip SDK assertion hook", [] { assertEFM("sl_si91x_mem_pool.c", 42); }, "[CRASH][Test] AssertEFM"},
        {"C library stream output", [] { __wrap__write_r(nullptr, 1, "x", 1); }, "[CRASH][Test] write_r()"},
        {"kernel assertion: blocking while suspended",
         [] {
             vTaskSuspendAll();
             vTaskDelay(5);
         },
         "[CRASH][Test] FreeRTOS Assert"},
        {"in an interrupt",
         [] {
             vcpu_set_vector(49, [] { vorn_check(false); });  // QEI: exception 65
             vcpu_nvic_set_priority(49, 6 << 2);
             vcpu_nvic_enable(49);
             vcpu_nvic_set_pending(49);
         },
         "[CRASH][ISR QEI] vorn_check failed"},
        {"in an unnamed interrupt",
         [] {
             vcpu_set_vector(30, [] { vorn_crash("x"); });  // exception 46 has no name
             vcpu_nvic_set_priority(30, 6 << 2);
             vcpu_nvic_enable(30);
             vcpu_nvic_set_pending(30);
         },
         "[CRASH][ISR 46] x"},
    };
    for (const auto& c : cases) {
        VornTestDeath death = vorn_test_run_death(c.action);
        EXPECT_EQ(death.status, 3) << c.name << "\n" << death.log;
        EXPECT_NE(death.log.find(c.expected), std::string::npos) << c.name << "\n" << death.log;
        EXPECT_EQ(count(death.log, "[CRASH]"), 1u) << c.name << "\n" << death.log;
        bool in_isr = std::string(c.expected).find("[ISR") != std::string::npos;
        EXPECT_EQ(death.log.find("stack watermark") != std::string::npos, !in_isr) << c.name;
    }
}

// Before any task exists the origin is main; before the heap exists (no sink
// can exist yet either) the report must not ask the heap for its size, which
// is itself a fatal check: the system halts once, silently.
TEST(CrashReport, BeforeAnyTaskAndBeforeTheHeap) {
    struct {
        bool with_log;
        const char* expected;
    } cases[] = {{true, "[CRASH][main] early"}, {false, ""}};
    for (const auto& c : cases) {
        SimChildResult r = sim_child_run([&]() {
            VcpuConfig config;
            vcpu_config_default(&config);
            config.halt_exit_status = 3;
            vcpu_init(&config);
            if (c.with_log) {
                vorn_log_init();
                vorn_log_add_handler(VornLogHandler{[](const uint8_t* data, size_t size, void*) {
                                                        fwrite(data, 1, size, stdout);
                                                        fflush(stdout);
                                                    },
                                                    nullptr});
            }
            vorn_crash("early");
        });
        EXPECT_TRUE(r.exited) << r.output;
        EXPECT_EQ(r.exit_status, 3) << r.output;
        if (c.with_log) {
            EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
            EXPECT_EQ(count(r.output, "[CRASH]"), 1u) << r.output;
        } else {
            EXPECT_EQ(r.output, "");
        }
    }
}

// The halt: without a debugger the core stops (the simulator's test mode then
// exits with 3); with the debugger-attached bit set the report is still
// written whole and a breakpoint follows, which on the host is SIGTRAP.
TEST(CrashReport, HaltWithAndWithoutADebugger) {
    struct {
        bool debugger;
        int status;
    } cases[] = {{false, 3}, {true, 128 + SIGTRAP}};
    for (const auto& c : cases) {
        VornTestDeath death = vorn_test_run_death([&]() {
            vcpu_set_debugger_attached(c.debugger);
            vorn_check(false);
        });
        EXPECT_EQ(death.status, c.status) << c.debugger << "\n" << death.log;
        EXPECT_NE(death.log.find("[CRASH][Test] vorn_check failed"), std::string::npos) << death.log;
        EXPECT_NE(death.log.find("\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n"),
                  std::string::npos)
            << death.log;
    }
}

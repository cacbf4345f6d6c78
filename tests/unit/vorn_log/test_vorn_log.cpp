// The log on the virtual CPU: record bytes, level filter, sinks, and the
// interrupt, masked and crash paths.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "cpu.h"
#include "kernel.h"
#include "log.h"
#include "vcpu/vcpu.h"
#include "vorn_test.h"

namespace {

// A sink that keeps what it gets in a static buffer: it may run in an
// interrupt or inside the crash report, where nothing may be allocated.
struct Capture {
    char data[1 << 16];
    size_t size;
};

Capture g_capture;

void capture_sink(const uint8_t* data, size_t size, void* context) {
    Capture* capture = static_cast<Capture*>(context);
    size_t room = sizeof capture->data - capture->size;
    size_t n = size < room ? size : room;
    memcpy(capture->data + capture->size, data, n);
    capture->size += n;
}

const VornLogHandler kCaptureSink = {capture_sink, &g_capture};

// Adds the capture sink and empties it.
void capture_start() {
    g_capture.size = 0;
    vorn_log_add_handler(kCaptureSink);
}

std::string captured() {
    return std::string(g_capture.data, g_capture.size);
}

// Interrupt line the tests raise; its handler runs g_isr_body in handler mode.
constexpr int32_t kTestIrq = 7;
void (*g_isr_body)() = nullptr;
volatile uint32_t g_isr_ipsr = 0;

void test_isr() {
    g_isr_ipsr = vorn_cpu_get_ipsr();
    g_isr_body();
}

void run_in_isr(void (*body)()) {
    g_isr_body = body;
    g_isr_ipsr = 0;
    vcpu_set_vector(kTestIrq, test_isr);
    vcpu_nvic_set_priority(kTestIrq, 10u << 2);
    vcpu_nvic_enable(kTestIrq);
    vcpu_nvic_set_pending(kTestIrq);
    ASSERT_EQ(g_isr_ipsr, 16u + kTestIrq) << "the handler did not run";
}

// A second thread that holds the log mutex: its first raw write blocks inside
// a sink for g_hold_ticks, which is how a slow log port holds everyone else.
StaticTask_t g_holder_tcb;
StackType_t g_holder_stack[1024];
TaskHandle_t volatile g_holder = nullptr;
volatile bool g_holder_inside = false;
volatile bool g_holder_done = false;
uint32_t g_hold_ticks = 0;

void holding_sink(const uint8_t*, size_t, void*) {
    if (xTaskGetCurrentTaskHandle() != g_holder || vorn_cpu_get_ipsr() != 0 || vorn_cpu_get_primask()) return;
    g_holder_inside = true;
    vorn_delay_tick(g_hold_ticks);
    g_holder_inside = false;
}

void holder_task(void*) {
    // Set here: the holder runs before its creator gets the handle back.
    g_holder = xTaskGetCurrentTaskHandle();
    vorn_log_puts("held|");
    g_holder_done = true;
    vTaskDelete(nullptr);
}

// Returns once the holder sits in its sink with the mutex taken.
void start_holder(uint32_t ticks) {
    g_hold_ticks = ticks;
    g_holder_inside = false;
    g_holder_done = false;
    vorn_log_add_handler(VornLogHandler{holding_sink, nullptr});
    xTaskCreateStatic(holder_task, "Holder", 1024, nullptr, 17, g_holder_stack, &g_holder_tcb);
    ASSERT_TRUE(g_holder_inside);
}

void finish_holder() {
    while (!g_holder_done) vorn_delay_tick(1);
    vorn_log_remove_handler(VornLogHandler{holding_sink, nullptr});
}

// Splits "<tick> <rest>" and checks the tick lies in [first, last].
std::string strip_tick(const std::string& record, uint32_t first, uint32_t last) {
    size_t blank = record.find(' ');
    EXPECT_NE(blank, std::string::npos) << record;
    if (blank == std::string::npos) return record;
    unsigned long tick = std::stoul(record.substr(0, blank));
    EXPECT_GE(tick, first) << record;
    EXPECT_LE(tick, last) << record;
    return record.substr(blank);
}

}  // namespace

TEST(VornLog, RecordBytesPerLevel) {
    struct Case {
        VornLogLevel level;
        const char* header;
    };
    const Case cases[] = {
        {VornLogLevelError, " \033[0;31m[E][Mellrax] \033[0m"},
        {VornLogLevelWarn, " \033[0;33m[W][Mellrax] \033[0m"},
        {VornLogLevelInfo, " \033[0;32m[I][Mellrax] \033[0m"},
        {VornLogLevelDebug, " \033[0;34m[D][Mellrax] \033[0m"},
        {VornLogLevelTrace, " \033[0;35m[T][Mellrax] \033[0m"},
        {VornLogLevelDefault, " \033[0m[ ][Mellrax] \033[0m"},
        {VornLogLevelNone, " \033[0m[ ][Mellrax] \033[0m"},
    };
    vorn_test_run([&]() {
        vorn_log_set_level(VornLogLevelTrace);
        capture_start();
        for (const Case& c : cases) {
            g_capture.size = 0;
            uint32_t before = vorn_get_tick();
            vorn_log_print_format(c.level, "Mellrax", "Startup %s %d", "complete", c.level);
            uint32_t after = vorn_get_tick();
            std::string expected =
                std::string(c.header) + "Startup complete " + std::to_string(c.level) + "\r\n";
            EXPECT_EQ(strip_tick(captured(), before, after), expected) << "level " << c.level;
        }
        // A message may carry its own line breaks and needs a block of its own.
        g_capture.size = 0;
        std::string long_text(300, 'x');
        VORN_LOG_I("SvcStartup", "\r\n\t%s version:\t%s", "KELU", long_text.c_str());
        EXPECT_EQ(strip_tick(captured(), 0, vorn_get_tick()),
                  " \033[0;32m[I][SvcStartup] \033[0m\r\n\tKELU version:\t" + long_text + "\r\n");
    });
}

// Every pair of current level and record level: Default records always pass,
// the others when not above the current level (Default counts as Info).
TEST(VornLog, LevelFilter) {
    vorn_test_run([]() {
        capture_start();
        for (int current = VornLogLevelDefault; current <= VornLogLevelTrace; current++) {
            int effective = current == VornLogLevelDefault ? VornLogLevelInfo : current;
            for (int level = VornLogLevelDefault; level <= VornLogLevelTrace; level++) {
                vorn_log_set_level(static_cast<VornLogLevel>(current));
                g_capture.size = 0;
                vorn_log_print_format(static_cast<VornLogLevel>(level), "Filter", "%d", level);
                bool passes = level == VornLogLevelDefault || level <= effective;
                EXPECT_EQ(g_capture.size != 0, passes) << "current " << current << ", record " << level;
            }
        }
    });
}

TEST(VornLog, LevelsAndNames) {
    vorn_test_run([]() {
        EXPECT_EQ(vorn_log_get_level(), VornLogLevelInfo);  // as init leaves it
        vorn_log_set_level(VornLogLevelDebug);
        EXPECT_EQ(vorn_log_get_level(), VornLogLevelDebug);
        vorn_log_set_level(VornLogLevelDefault);
        EXPECT_EQ(vorn_log_get_level(), VornLogLevelInfo);
    });
    const char* names[] = {"default", "none", "error", "warn", "info", "debug", "trace"};
    for (int level = 0; level <= 6; level++) {
        const char* name = nullptr;
        ASSERT_TRUE(vorn_log_level_to_string(static_cast<VornLogLevel>(level), &name));
        EXPECT_STREQ(name, names[level]);
        VornLogLevel parsed = VornLogLevelTrace;
        ASSERT_TRUE(vorn_log_level_from_string(names[level], &parsed));
        EXPECT_EQ(parsed, level);
    }
    const char* name = "untouched";
    EXPECT_FALSE(vorn_log_level_to_string(static_cast<VornLogLevel>(9), &name));
    EXPECT_STREQ(name, "untouched");
    for (const char* bad : {"Info", "INFO", "info ", "", "inf", "warning"}) {
        VornLogLevel parsed = VornLogLevelTrace;
        EXPECT_FALSE(vorn_log_level_from_string(bad, &parsed)) << bad;
        EXPECT_EQ(parsed, VornLogLevelTrace) << bad;
    }
}

namespace {
char g_order[64];
size_t g_order_size = 0;
void order_sink(const uint8_t*, size_t, void* context) {
    g_order[g_order_size++] = *static_cast<const char*>(context);
}
}  // namespace

TEST(VornLog, Sinks) {
    vorn_test_run([]() {
        static const char a = 'a', b = 'b', c = 'c';
        const VornLogHandler sa{order_sink, const_cast<char*>(&a)}, sb{order_sink, const_cast<char*>(&b)},
            sc{order_sink, const_cast<char*>(&c)};
        auto order = []() {
            g_order_size = 0;
            vorn_log_puts("x");
            return std::string(g_order, g_order_size);
        };
        EXPECT_TRUE(vorn_log_add_handler(sa));
        EXPECT_TRUE(vorn_log_add_handler(sb));
        EXPECT_TRUE(vorn_log_add_handler(sc));
        EXPECT_EQ(order(), "cba");  // the newest first
        EXPECT_FALSE(vorn_log_add_handler(sb));
        EXPECT_EQ(order(), "cba");  // still one copy
        // The refused add gave the mutex back: an interrupt finds it free.
        capture_start();
        run_in_isr([]() { vorn_log_puts("isr"); });
        EXPECT_EQ(captured(), "isr");
        EXPECT_TRUE(vorn_log_remove_handler(kCaptureSink));

        EXPECT_FALSE(vorn_log_remove_handler(VornLogHandler{order_sink, nullptr}));
        EXPECT_TRUE(vorn_log_remove_handler(sb));
        EXPECT_EQ(order(), "ca");
        EXPECT_FALSE(vorn_log_remove_handler(sb));
        EXPECT_TRUE(vorn_log_remove_handler(sc));
        EXPECT_TRUE(vorn_log_remove_handler(sa));
        EXPECT_EQ(order(), "");
    });
}

TEST(VornLog, RawNumbers) {
    vorn_test_run([]() {
        capture_start();
        struct Case {
            bool hex;
            uint32_t value;
            const char* text;
        };
        const Case cases[] = {{true, 255, "ff"},
                              {false, 0, "0"},
                              {true, 0, "0"},
                              {true, 0xDEADBEEF, "deadbeef"},
                              {false, 4294967295u, "4294967295"},
                              {false, 1000, "1000"},
                              {true, 0x10, "10"}};
        for (const Case& c : cases) {
            g_capture.size = 0;
            if (c.hex) {
                vorn_log_puthex32(c.value);
            } else {
                vorn_log_putu32(c.value);
            }
            EXPECT_EQ(captured(), c.text);
        }
    });
}

// A sink whose own output reaches the log again is not re-entered.
TEST(VornLog, SinkThatLogsDoesNotRecurse) {
    static int calls = 0;
    vorn_test_run([]() {
        capture_start();
        calls = 0;
        vorn_log_add_handler(VornLogHandler{[](const uint8_t*, size_t, void*) {
                                                calls++;
                                                VORN_LOG_E("Sink", "write failed");
                                            },
                                            nullptr});
        vorn_log_puts("once");
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(captured(), "once");
    });
}

// Interrupts never wait for the mutex: records are dropped, raw bytes pass
// only while no thread holds it. A masked thread and a suspended scheduler
// must not block either: they try the mutex once, and a record is dropped
// only when another thread holds it.
TEST(VornLog, InterruptMaskedAndSuspendedPaths) {
    vorn_test_run([]() {
        capture_start();
        auto masked_puts = [](const char* text) {
            vorn_cpu_disable_irq();
            vorn_log_puts(text);
            vorn_cpu_enable_irq();
        };
        auto masked_log = [](const char* text) {
            vorn_cpu_disable_irq();
            VORN_LOG_I("Mask", "%s", text);
            vorn_cpu_enable_irq();
        };
        auto suspended_log = [](const char* text) {
            vTaskSuspendAll();
            VORN_LOG_I("Susp", "%s", text);
            vorn_log_puts(text);
            xTaskResumeAll();
        };

        run_in_isr([]() { VORN_LOG_E("Isr", "record from a handler"); });
        EXPECT_EQ(captured(), "");

        // Mutex free.
        run_in_isr([]() { vorn_log_puts("isr-free|"); });
        masked_puts("masked-free|");
        EXPECT_EQ(captured(), "isr-free|masked-free|");
        g_capture.size = 0;
        suspended_log("susp-free");
        EXPECT_NE(captured().find("[I][Susp] \033[0msusp-free\r\nsusp-free"), std::string::npos)
            << captured();
        // A masked thread's record is kept when it can take the mutex at once.
        g_capture.size = 0;
        masked_log("mask-free");
        EXPECT_NE(captured().find("[I][Mask] \033[0mmask-free\r\n"), std::string::npos) << captured();

        // Mutex held by another thread.
        start_holder(20);
        g_capture.size = 0;
        uint32_t before = vorn_get_tick();
        run_in_isr([]() { vorn_log_puts("isr-held|"); });
        masked_puts("masked-held|");
        masked_log("mask-held");
        suspended_log("susp-held");
        EXPECT_TRUE(g_holder_inside) << "a path waited for the holder";
        EXPECT_LT(vorn_get_tick() - before, 20u);
        EXPECT_EQ(captured(), "");
        finish_holder();
        EXPECT_EQ(captured(), "held|");
    });
}

// Two threads of equal priority log long records through a slow sink while
// time slicing switches between them: every line arrives whole, although the
// other writer was inside its own record meanwhile.
namespace {
volatile int g_in_record[2];
volatile int g_contended = 0;
void slow_sink(const uint8_t*, size_t, void*) {
    vorn_delay_us(400);
    if (g_in_record[0] && g_in_record[1]) g_contended = g_contended + 1;
}
}  // namespace

TEST(VornLog, RecordsNeverInterleave) {
    static StaticTask_t tcb[2];
    static StackType_t stack[2][1024];
    static volatile int finished = 0;
    static constexpr int kRecords = 20;
    vorn_test_run([]() {
        capture_start();
        vorn_log_add_handler(VornLogHandler{slow_sink, nullptr});
        finished = 0;
        g_contended = 0;
        auto writer = [](void* argument) {
            int index = *static_cast<const char*>(argument) - 'A';
            std::string body(120, static_cast<char>('A' + index));
            for (int i = 0; i < kRecords; i++) {
                g_in_record[index] = 1;
                VORN_LOG_I("Mix", "%s", body.c_str());
                g_in_record[index] = 0;
            }
            finished = finished + 1;
            vTaskDelete(nullptr);
        };
        static const char letters[2] = {'A', 'B'};
        for (int i = 0; i < 2; i++) {
            xTaskCreateStatic(writer, i == 0 ? "WriterA" : "WriterB", 1024, const_cast<char*>(&letters[i]),
                              15, stack[i], &tcb[i]);
        }
        while (finished < 2) vorn_delay_tick(1);

        std::string log = captured();
        int count[2] = {0, 0};
        size_t pos = 0;
        while (pos < log.size()) {
            size_t end = log.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos);
            std::string line = log.substr(pos, end - pos);
            pos = end + 2;
            size_t body_at = line.find("[I][Mix] \033[0m");
            ASSERT_NE(body_at, std::string::npos) << line;
            std::string body = line.substr(body_at + strlen("[I][Mix] \033[0m"));
            ASSERT_TRUE(body == std::string(120, 'A') || body == std::string(120, 'B')) << line;
            count[body[0] - 'A']++;
        }
        EXPECT_EQ(count[0], kRecords);
        EXPECT_EQ(count[1], kRecords);
        EXPECT_GT(g_contended, 0) << "the writers never met inside a record";
    });
}

TEST(VornLogDeathTest, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
    const Case cases[] = {
        {"null string", []() { vorn_log_puts(nullptr); }},
        {"null sink callback",
         []() {
             vorn_log_add_handler(VornLogHandler{nullptr, nullptr});
         }},
        {"level above trace", []() { vorn_log_set_level(static_cast<VornLogLevel>(7)); }},
    };
    for (const Case& c : cases) {
        VornTestDeath death = vorn_test_run_death([&]() { c.misuse(); });
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find("[CRASH][Test] vorn_check failed"), std::string::npos)
            << c.name << death.log;
    }
}

// The crash report reaches the sinks even while another thread holds the
// log mutex, and a sink that crashes during the report is left out of it.
TEST(VornLogDeathTest, CrashReportIsNeverLost) {
    VornTestDeath held = vorn_test_run_death([]() {
        start_holder(1000);
        vorn_crash("Crash CLI command invoked");
    });
    EXPECT_EQ(held.status, 3);
    EXPECT_NE(held.log.find("\r\n\033[0;31m[CRASH][Test] Crash CLI command invoked"), std::string::npos)
        << held.log;
    EXPECT_NE(held.log.find("System halted. Connect debugger for more info\r\n\033[0m\r\n"),
              std::string::npos);

    VornTestDeath broken = vorn_test_run_death([]() {
        vorn_log_add_handler(VornLogHandler{[](const uint8_t*, size_t, void*) {
                                                // Only the crash report runs with interrupts masked here.
                                                vorn_check(!vorn_cpu_get_primask());
                                            },
                                            nullptr});
        vorn_crash("first");
    });
    EXPECT_EQ(broken.status, 3);
    EXPECT_NE(broken.log.find("[CRASH][Test] vorn_check failed"), std::string::npos) << broken.log;
    EXPECT_NE(broken.log.find("System halted."), std::string::npos) << broken.log;
}

/*
 * Drives the HAL's interrupt layer on the simulated CPU: handlers are registered, lines are pended
 * through the NVIC, and the registers, counters and log then show what the layer did. Bodies that
 * touch the simulated board run inside vorn_test_run and begin with hal_board_reset. A slot that
 * is already taken is fatal, so a test that registers a handler and survives empties the slot
 * again before it finishes. Misuse and CPU faults end the run, so those cases go through
 * vorn_test_run_death, which hands back an exit status and the log to judge them by.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "hal_board.h"
#include "task.h"
#include "sim_models/core.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_core.h"
#include "vorn_hal_interrupt.h"
#include "vorn_test.h"

namespace {

constexpr uint32_t kQeiLine = 49;
constexpr int kCrashStatus = 3;

struct NameCase {
    uint8_t exception;
    const char* name;
};

TEST(VornHalInterrupt, NamesByExceptionNumber) {
    const NameCase cases[] = {
        {2, "NMI"},    {4, "MemMgmt"}, {15, "SysTick"},     {18, "TIMER0"},   {49, "UDMA0"}, {51, "HIF0"},
        {52, "HIF1"},  {65, "QEI"},    {75, "EGPIO_PIN_7"}, {90, "TASS_P2P"}, {0, nullptr},  {1, nullptr},
        {16, nullptr}, {46, nullptr},  {91, nullptr},       {255, nullptr},
    };
    for (const NameCase& c : cases) {
        const char* name = vorn_hal_interrupt_get_name(c.exception);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << int(c.exception);
        } else {
            ASSERT_NE(name, nullptr) << int(c.exception);
            EXPECT_STREQ(name, c.name);
        }
    }
}

void noop_isr(void* context) {
    (void)context;
}

// A priority and the byte it must leave in the line's NVIC priority register. A lower byte is more
// urgent, so Highest (0x1C) precedes Normal (0x28) and Lowest (0x34), and KamiSama (0x10) comes
// before them all.
struct LevelCase {
    VornHalInterruptPriority priority;
    uint8_t nvic_byte;
};

TEST(VornHalInterrupt, RegistrationSetsLevelEnablesAndRemovalDisables) {
    vorn_test_run([] {
        hal_board_reset();
        const LevelCase cases[] = {
            {VornHalInterruptPriorityKamiSama, 0x10},
            {VornHalInterruptPriorityLowest, 0x34},
            {VornHalInterruptPriorityNormal, 0x28},
            {VornHalInterruptPriorityHighest, 0x1C},
        };
        for (const LevelCase& c : cases) {
            vorn_hal_interrupt_set_isr_ex(VornHalInterruptIdQEI, c.priority, noop_isr, nullptr);
            EXPECT_EQ(vorn_hal_reg_read8(NVIC_IPR(kQeiLine)), c.nvic_byte) << int(c.priority);
            EXPECT_TRUE(vorn_hal_core_nvic_is_enabled(kQeiLine));
            // Removal leaves the line disabled and not pending, whatever happened meanwhile.
            vorn_cpu_disable_irq();
            // With interrupts masked the line stays pending instead of being taken, so the removal
            // meets a pending line and has to clear it itself.
            vorn_hal_core_nvic_set_pending(kQeiLine);
            vorn_hal_interrupt_set_isr(VornHalInterruptIdQEI, nullptr, nullptr);
            vorn_cpu_enable_irq();
            EXPECT_FALSE(vorn_hal_core_nvic_is_enabled(kQeiLine));
            EXPECT_FALSE(vorn_hal_core_nvic_is_pending(kQeiLine));
        }
        // Removing an empty slot is accepted.
        vorn_hal_interrupt_set_isr(VornHalInterruptIdTimer2, nullptr, nullptr);
    });
}

// Counts its calls through the context pointer, so the int must stay alive for as long as the
// handler is registered; the test removes the handler before its local counters go out of scope.
void counting_isr(void* context) {
    ++*static_cast<int*>(context);
}

TEST(VornHalInterrupt, SlotLineDispatchesToTheRegisteredHandler) {
    vorn_test_run([] {
        hal_board_reset();
        int calls = 0;
        vorn_hal_interrupt_set_isr(VornHalInterruptIdTimer1, counting_isr, &calls);
        vorn_hal_core_nvic_set_pending(3);
        EXPECT_EQ(calls, 1);
        vorn_hal_interrupt_set_isr(VornHalInterruptIdTimer1, nullptr, nullptr);
        // A second counter tells a fresh registration from a stale one: if the old context
        // survived the removal, calls would reach 2 and again would stay 0.
        int again = 0;
        vorn_hal_interrupt_set_isr(VornHalInterruptIdTimer1, counting_isr, &again);
        vorn_hal_core_nvic_set_pending(3);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(again, 1);
        vorn_hal_interrupt_set_isr(VornHalInterruptIdTimer1, nullptr, nullptr);
    });
}

struct Busy {
    uint64_t cycles;
};

void busy_isr(void* context) {
    vcpu_advance(static_cast<Busy*>(context)->cycles);
}

// The accounting's own reads are safe points that cost a little simulated
// time; what matters is that the handler's cycles are counted, across a wrap
// of the counter too.
constexpr uint32_t kDispatchOverheadCycles = 1000;

TEST(VornHalInterrupt, HandlerCyclesAreAccountedAcrossTheCounterWrap) {
    vorn_test_run([] {
        hal_board_reset();
        // With 0x20000 cycles of work, the first start ends near 0x21000 without a wrap. The
        // second is 0x100 cycles short of the wrap, so the handler crosses it and ends near
        // 0x1FF00.
        const uint32_t starts[] = {0x1000u, 0xFFFFFF00u};
        for (uint32_t start : starts) {
            Busy busy{0x20000};
            vorn_hal_interrupt_set_isr(VornHalInterruptIdTimer0, busy_isr, &busy);
            vorn_hal_reg_write32(0xE0001004u, start);  // DWT CYCCNT
            const uint32_t before = vorn_hal_interrupt_get_time_in_isr_total();
            vorn_hal_core_nvic_set_pending(2);
            const uint32_t added = vorn_hal_interrupt_get_time_in_isr_total() - before;
            EXPECT_GE(added, 0x20000u) << std::hex << start;
            EXPECT_LT(added, 0x20000u + kDispatchOverheadCycles) << std::hex << start;
            vorn_hal_interrupt_set_isr(VornHalInterruptIdTimer0, nullptr, nullptr);
        }
    });
}

TEST(VornHalInterrupt, SysTickTimeIsCounted) {
    vorn_test_run([] {
        hal_board_reset();
        const uint32_t before = vorn_hal_interrupt_get_time_in_isr_total();
        const uint32_t tick = xTaskGetTickCount();
        // Pends SysTick by software, so that one tick is taken here without waiting for the timer.
        vorn_hal_reg_write32(0xE000ED04u, 1u << 26);  // ICSR PENDSTSET
        EXPECT_EQ(xTaskGetTickCount(), tick + 1);
        EXPECT_NE(vorn_hal_interrupt_get_time_in_isr_total(), before);
    });
}

TEST(VornHalInterrupt, InitSetsExceptionLevelsAndFaultEnables) {
    vorn_test_run([] {
        hal_board_reset();
        vorn_hal_interrupt_init();
        EXPECT_EQ(vorn_hal_reg_read8(0xE000ED1Fu), 0x00u);  // SVCall
        // PendSV sits below the lowest handler level tested above (0x3C against 0x34), so a
        // context switch waits until such handlers have finished.
        EXPECT_EQ(vorn_hal_reg_read8(0xE000ED22u), 0x3Cu);  // PendSV
        // Bits 16 to 18 enable the MemManage, BusFault and UsageFault handlers; with them off,
        // such a fault escalates to HardFault, as the case without init shows further down.
        EXPECT_EQ(vorn_hal_reg_read32(0xE000ED24u) & 0x70000u, 0x70000u);
    });
    EXPECT_NE(vorn_test_log().find("[I][VornHalInterrupt] \e[0mInit OK\r\n"), std::string::npos);
}

struct FatalCase {
    const char* what;
    void (*call)();
};

TEST(VornHalInterrupt, MisuseIsFatal) {
    // The casts build priorities outside the accepted range on both sides. Taking a slot twice is
    // fatal even with the same handler, and so is a line enabled by hand with nothing registered
    // for it.
    const FatalCase cases[] = {
        {"priority 4",
         [] {
             vorn_hal_interrupt_set_isr_ex(VornHalInterruptIdQEI, VornHalInterruptPriority(4), noop_isr,
                                           nullptr);
         }},
        {"priority 5",
         [] {
             vorn_hal_interrupt_set_isr_ex(VornHalInterruptIdQEI, VornHalInterruptPriority(5), noop_isr,
                                           nullptr);
         }},
        {"priority -4",
         [] {
             vorn_hal_interrupt_set_isr_ex(VornHalInterruptIdQEI, VornHalInterruptPriority(-4), noop_isr,
                                           nullptr);
         }},
        {"priority 7",
         [] {
             vorn_hal_interrupt_set_isr_ex(VornHalInterruptIdQEI, VornHalInterruptPriority(7), noop_isr,
                                           nullptr);
         }},
        {"id 5", [] { vorn_hal_interrupt_set_isr(VornHalInterruptIdMax, noop_isr, nullptr); }},
        {"slot taken twice",
         [] {
             vorn_hal_interrupt_set_isr(VornHalInterruptIdQEI, noop_isr, nullptr);
             vorn_hal_interrupt_set_isr(VornHalInterruptIdQEI, noop_isr, nullptr);
         }},
        {"empty slot fires",
         [] {
             vorn_hal_core_nvic_enable(kQeiLine);
             vorn_hal_core_nvic_set_pending(kQeiLine);
         }},
    };
    for (const FatalCase& c : cases) {
        VornTestDeath death = vorn_test_run_death([&] {
            hal_board_reset();
            c.call();
        });
        EXPECT_EQ(death.status, kCrashStatus) << c.what;
        // The status alone would also fit a crash of another kind; the log text ties it to a
        // failed check.
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << c.what << "\n" << death.log;
    }
}

// A fault to inject, with the status and address registers the handler will read, and the report
// it must produce. An address counts only with its valid bit: bit 7 of cfsr for mmfar, bit 15 for
// bfar.
struct FaultCase {
    const char* what;
    bool enabled;  // vorn_hal_interrupt_init has run
    SimFault fault;
    uint32_t cfsr;
    uint32_t mmfar;
    uint32_t bfar;
    const char* text;     // raw text before the report ("" for none)
    const char* message;  // the crash message
};

TEST(VornHalInterrupt, FaultHandlersReportTheirTexts) {
    const FaultCase cases[] = {
        {"nmi", true, SimFaultNmi, 0, 0, 0, "", "NMIHandler"},
        {"hard fault", true, SimFaultHardFault, 0, 0, 0, "", "HardFault"},
        {"mem null", true, SimFaultMemManage, 1u << 7, 0x10, 0, "", "NULL pointer dereference"},
        {"mem mpu", true, SimFaultMemManage, 1u << 7, 0x20000000, 0, "",
         "MPU fault, possibly stack overflow"},
        {"mem stacking", true, SimFaultMemManage, 1u << 4, 0, 0, "",
         "MemManage fault, possibly stack overflow"},
        {"mem plain", true, SimFaultMemManage, 0, 0, 0, "", "MemManage"},
        {"mem before init escalates", false, SimFaultMemManage, 1u << 7, 0x10, 0, "", "HardFault"},
        {"bus null", true, SimFaultBusFault, (1u << 15) | (1u << 9), 0, 0,
         "\r\n\e[0;31mBus fault:\r\n - precise data access\r\n -- at 0x0\r\n -- NULL pointer "
         "dereference\e[0m\r\n",
         "BusFault"},
        {"bus order", true, SimFaultBusFault, (1u << 13) | (1u << 10) | (1u << 8) | (1u << 15), 0, 0x2000abcd,
         "\r\n\e[0;31mBus fault:\r\n - lazy stacking for exception entry\r\n - imprecise data access\r\n"
         " - instruction\r\n -- at 0x2000abcd\r\n\e[0m\r\n",
         "BusFault"},
        {"bus stacking", true, SimFaultBusFault, (1u << 12) | (1u << 11), 0, 0,
         "\r\n\e[0;31mBus fault:\r\n - stacking for exception entry\r\n - unstacking for exception "
         "return\r\n\e[0m\r\n",
         "BusFault"},
        {"usage", true, SimFaultUsageFault, (1u << 25) | (1u << 19) | (1u << 16), 0, 0,
         "\r\n\e[0;31mUsage fault\r\n - division by zero\r\n - no coprocessor\r\n - undefined instruction\r\n"
         "possible stack overflow\r\n\e[0m",
         "UsageFault"},
        {"usage plain", true, SimFaultUsageFault, 0, 0, 0,
         "\r\n\e[0;31mUsage fault\r\npossible stack overflow\r\n\e[0m", "UsageFault"},
    };
    for (const FaultCase& c : cases) {
        VornTestDeath death = vorn_test_run_death([&] {
            hal_board_reset();
            // Skipped for one case: the MemManage handler isn't enabled yet, so the same fault
            // that gives a NULL pointer message after init arrives as HardFault.
            if (c.enabled) vorn_hal_interrupt_init();
            sim_core_inject_fault(c.fault, c.cfsr, c.mmfar, c.bfar);
        });
        EXPECT_EQ(death.status, kCrashStatus) << c.what;
        // An empty text is found at 0, so cases without raw text pass this check and the search
        // for CRASH covers the whole log.
        const size_t text = death.log.find(c.text);
        EXPECT_NE(text, std::string::npos) << c.what << "\n" << death.log;
        // Each search starts where the previous one matched, which proves the order text, CRASH,
        // message. If a part is missing, the next search falls back to the start, so the later
        // parts are still looked for.
        const size_t crash = death.log.find("CRASH", text == std::string::npos ? 0 : text);
        EXPECT_NE(crash, std::string::npos) << c.what << "\n" << death.log;
        EXPECT_NE(death.log.find(c.message, crash == std::string::npos ? 0 : crash), std::string::npos)
            << c.what << "\n"
            << death.log;
    }
}

// The monitor exception is a debugger's: taken, it returns at once and leaves nothing behind (not pending,
// not active, the thread running on in thread mode, nothing reported).
TEST(VornHalInterrupt, DebugMonitorReturns) {
    vorn_test_run([] {
        hal_board_reset();
        vorn_hal_interrupt_init();
        const std::string before = vorn_test_log();
        vcpu_nvic_set_pending(-4);
        EXPECT_FALSE(vcpu_nvic_is_pending(-4));
        EXPECT_FALSE(vcpu_nvic_is_active(-4));
        EXPECT_EQ(vcpu_get_ipsr(), 0u);
        EXPECT_EQ(vorn_test_log(), before);
    });
}

}  // namespace

/*
 * Checks the clock, bus gate and cycle timer code by the register accesses it makes on a simulated
 * board. The tests reset the board first, then either bracket a call with sim_bus_trace_begin and
 * sim_bus_trace_end and compare what traced_writes collects, or read the state of the clock and
 * CPU models directly. Time is virtual: it moves with vcpu_advance and with the calls themselves,
 * so the bounds are in cycles or ticks. Calls meant to stop the system run under
 * vorn_test_run_death, which hands back a status and a log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "chip_sdk/sim_control.h"
#include "sim_bus/bus.h"
#include "sim_models/board.h"
#include "sim_models/clocks.h"
#include "task.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_clock.h"
#include "vorn_hal_cortex.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_sim.h"
#include "hal_board.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;

// SystemCoreClock is a plain variable, so it has to be recomputed after the registers go back to
// reset; the first test then reads 40 MHz from it.
void board_reset() {
    hal_board_reset();
    SystemCoreClockUpdate();
}

// The size is part of the equality: a byte write of 0xFC does not match a word write of 0xFC at
// the same address.
struct Write {
    uint32_t address;
    uint32_t value;
    uint8_t size;
    bool operator==(const Write& other) const {
        return address == other.address && value == other.value && size == other.size;
    }
};

// googletest prints mismatching vectors through this. The size is cast to int because a uint8_t
// would print as a character: {0xE000E010, 7, 4} gives 0xe000e010 <- 0x7 (4).
std::ostream& operator<<(std::ostream& out, const Write& w) {
    return out << std::hex << "0x" << w.address << " <- 0x" << w.value << " (" << std::dec << int(w.size)
               << ")";
}

// The writes of the traced accesses, optionally only those in [low, high).
std::vector<Write> traced_writes(uint32_t low = 0, uint32_t high = 0xFFFFFFFFu) {
    std::vector<Write> writes;
    for (size_t i = 0; i < sim_bus_trace_count(); ++i) {
        const SimBusAccess* a = sim_bus_trace_get(i);
        // Reads are dropped, and the upper bound is exclusive, so a range of two words ends at the
        // address after the second.
        if (a->write && a->address >= low && a->address < high)
            writes.push_back({a->address, a->value, a->size});
    }
    return writes;
}

TEST(VornHalClock, InitWritesTheGoldenTraceAndRunsAt180MHz) {
    vorn_test_run([] {
        board_reset();
        EXPECT_EQ(SystemCoreClock, 40000000u);
        sim_bus_trace_begin();
        vorn_hal_clock_init();
        sim_bus_trace_end();
        // The vectors are compared element by element, so a write added, missing or moved fails
        // the test. The tick reload is 180000000 / 1000 - 1 = 179999, as SysTick counts down
        // through zero. The priority byte holds its level shifted left by two: 63 gives 0xFC, then
        // 15 gives 0x3C.
        const std::vector<Write> expected = {
            {0x20280024, 0x00200000, 4},
            {0x46008018, 0x10, 4},
            {0x46008044, 0x10, 4},
            // SoC PLL: crystal, LDO, voltage up then power state 4.
            {0x46188004, 0x0, 4},
            {0x46188060, 0xD900, 2},
            {0x24048468, 0x40000, 4},
            {0x24048468, 0x20000, 4},
            // The 1 ms tick.
            {0xE000E014, 179999, 4},
            {0xE000ED23, 0xFC, 1},
            {0xE000E018, 0, 4},
            {0xE000E010, 7, 4},
            // Interface PLL: power state 4 already set, so no voltage change.
            {0x46188004, 0x0, 4},
            {0x461880A0, 0xD900, 2},
            // Flash clock onto the interface PLL, divider 1.
            {0x4600000C, 0x800, 4},
            {0x46000014, 0x6000, 4},
            {0x46000018, 0x1, 4},
            {0x46000018, 0x9, 4},
            {0x4600001C, 0x0, 4},
            {0x46000008, 0x1800, 4},
            {0x46000010, 0x2000, 4},
            // SysTick level 15, then the misc bit.
            {0xE000ED23, 0x3C, 1},
            {0x24048120, 0x40000, 4},
        };
        EXPECT_EQ(traced_writes(), expected);
        // The software's variable, the simulated CPU and the system_clocks record must agree on
        // the frequency.
        EXPECT_EQ(SystemCoreClock, 180000000u);
        EXPECT_EQ(vcpu_core_clock(), 180000000u);
        EXPECT_EQ(system_clocks.soc_pll_clock, 180000000u);
        EXPECT_EQ(system_clocks.intf_pll_clock, 160000000u);
    });
}

TEST(VornHalClock, TickRunsAt1kHzOfVirtualTime) {
    vorn_test_run([] {
        board_reset();
        vorn_hal_clock_init();
        const TickType_t start = xTaskGetTickCount();
        vcpu_advance(180000000u / 10);  // 100 ms at 180 MHz
        const TickType_t ticks = xTaskGetTickCount() - start;
        // 100 ms are 100 ticks; the span can begin and end inside a tick period, so one tick
        // either way is allowed.
        EXPECT_GE(ticks, 99u);
        EXPECT_LE(ticks, 101u);
    });
}

TEST(VornHalClock, CycleCounterFollowsVirtualTime) {
    vorn_test_run([] {
        board_reset();
        vorn_hal_cortex_init_early();
        EXPECT_EQ(vorn_hal_reg_read32(0xE000EDFCu) & 0x01010000u, 0x01010000u);  // TRCENA | MON_EN
        EXPECT_EQ(vorn_hal_reg_read32(0xE0001000u) & 1u, 1u);
        const uint32_t before = vorn_hal_cortex_get_cycles();
        // The counter restarts at zero but already runs, so a small value is accepted.
        EXPECT_LT(before, 1000u);  // zeroed
        vcpu_advance(1000000);
        const uint32_t elapsed = vorn_hal_cortex_get_cycles() - before;
        EXPECT_GE(elapsed, 1000000u);
        // The 200 spare cycles cover the reads around the advance.
        EXPECT_LT(elapsed, 1000200u);
    });
}

struct VoltageCase {
    uint32_t hz;
    bool ps4_already;
    std::vector<Write> writes;
};

TEST(VornHalClock, PllVoltageRules) {
    vorn_test_run([] {
        const VoltageCase cases[] = {
            {80000000, false, {{0x2404846C, 0x20000, 4}, {0x2404846C, 0x40000, 4}}},
            {90500000, false, {}},
            {180000000, false, {{0x24048468, 0x40000, 4}, {0x24048468, 0x20000, 4}}},
            {180000000, true, {}},
        };
        for (const VoltageCase& c : cases) {
            board_reset();
            // Done before the trace starts, so this write is not counted. It is the same write
            // that ends the 180 MHz sequence, so the PLL set-up finds nothing left to change.
            if (c.ps4_already) vorn_hal_reg_write32(0x24048468, 0x20000);
            sim_bus_trace_begin();
            EXPECT_EQ(RSI_CLK_SetSocPllFreq(M4CLK, c.hz, 40000000), RSI_OK);
            sim_bus_trace_end();
            // The range holds just the words 0x24048468 and 0x2404846C, which leaves the PLL's own
            // writes out of the comparison.
            EXPECT_EQ(traced_writes(0x24048468, 0x24048470), c.writes) << c.hz;
        }
        // The PLL driver's error comes back unchanged, before any voltage change.
        board_reset();
        chip_sdk_sim_fail_next(ChipSdkSimCallSetIntfPllFreq, 0x1234);
        sim_bus_trace_begin();
        EXPECT_EQ(RSI_CLK_SetIntfPllFreq(M4CLK, 160000000, 40000000), 0x1234);
        sim_bus_trace_end();
        EXPECT_TRUE(traced_writes(0x24048468, 0x24048470).empty());
    });
}

TEST(VornHalClock, FlashClockConfiguration) {
    vorn_test_run([] {
        board_reset();
        sim_bus_trace_begin();
        // The divider is checked before any register is touched. It sits at bit 3, below the flag
        // in bit 9, so 63 is the largest that fits: 64 << 3 is 0x200, bit 9 itself.
        EXPECT_EQ(vorn_hal_qspi_flash_clk_config(M4CLK, 2, 0, 0, 64), 1);
        sim_bus_trace_end();
        EXPECT_EQ(sim_bus_trace_count(), 0u);

        // Both refusals below come after these four writes, and 0x46000018, which holds the
        // divider, is not among them.
        const std::vector<Write> off_then_on = {{0x4600000C, 0x800, 4},
                                                {0x46000014, 0x6000, 4},
                                                {0x46000008, 0x1800, 4},
                                                {0x46000010, 0x2000, 4}};
        sim_bus_trace_begin();
        EXPECT_EQ(vorn_hal_qspi_flash_clk_config(M4CLK, 5, 0, 0, 1), 1);
        sim_bus_trace_end();
        EXPECT_EQ(traced_writes(), off_then_on);

        sim_bus_trace_begin();
        EXPECT_EQ(vorn_hal_qspi_flash_clk_config(M4CLK, 2, 0, 0, 1), ERROR_CLOCK_NOT_ENABLED);
        sim_bus_trace_end();
        EXPECT_EQ(traced_writes(), off_then_on);

        sim_clocks_set_pll_locked(SimPllIntf, true);
        // Set beforehand so that the last check proves the call clears it; a bit that was zero
        // already would prove nothing.
        vorn_hal_reg_write32(0x4600001C, 1u << 28);
        EXPECT_EQ(vorn_hal_qspi_flash_clk_config(M4CLK, 2, 1, 0, 5), RSI_OK);
        // The value is 1 + 0x28 + 0x200 = 0x229, with the divider 5 shifted to bit 3.
        EXPECT_EQ(vorn_hal_reg_read32(0x46000018), 1u | (5u << 3) | (1u << 9));
        EXPECT_EQ(vorn_hal_reg_read32(0x4600001C) & (1u << 28), 0u);
    });
}

TEST(VornHalClock, PllLockCheck) {
    vorn_test_run([] {
        board_reset();
        const SimPll plls[] = {SimPllSoc, SimPllIntf, SimPllI2s, SimPllModem};
        for (uint32_t which = 0; which < 4; ++which) {
            // The locks stay set as the loop goes on, so this also proves that a PLL is judged by
            // its own lock: selector 1 is refused while the SoC PLL is locked.
            EXPECT_EQ(vorn_hal_qspi_flash_check_present(M4CLK, which), ERROR_CLOCK_NOT_ENABLED) << which;
            sim_clocks_set_pll_locked(plls[which], true);
            EXPECT_EQ(vorn_hal_qspi_flash_check_present(M4CLK, which), RSI_OK) << which;
        }
        EXPECT_EQ(vorn_hal_qspi_flash_check_present(M4CLK, 4), RSI_OK);
    });
}

struct GateCase {
    VornHalBus gate;
    unsigned set;  // 1..3 M4 clock sets, 4 the ULP register
    unsigned bit;
};

TEST(VornHalBus, EachGateSwitchesExactlyItsBit) {
    vorn_test_run([] {
        const GateCase cases[] = {
            {VornHalBusUSART1_PCLK, 1, 0},  {VornHalBusHWRNG_PCLK, 1, 22},
            {VornHalBusULPSS_CLK, 1, 31},   {VornHalBusGEN_SPI_MST1_HCLK, 2, 0},
            {VornHalBusUDMA_HCLK, 2, 6},    {VornHalBusMCPWM_PCLK, 2, 18},
            {VornHalBusBUS_CLK, 3, 0},      {VornHalBusEGPIO_CLK, 3, 16},
            {VornHalBusUlpPCM, 4, 0},       {VornHalBusUlpEGPIO_CLK_EN, 4, 14},
            {VornHalBusUlpPCLK_UART, 4, 9}, {VornHalBusUlpTOUCH_SENSOR_PCLK, 4, 31},
        };
        for (const GateCase& c : cases) {
            board_reset();
            vorn_hal_bus_enable(c.gate);
            // All four sets are read, so a gate that also switches a bit in another set, or the
            // wrong bit in its own, fails.
            for (unsigned set = 1; set <= 4; ++set) {
                EXPECT_EQ(sim_clocks_gates(set), set == c.set ? 1u << c.bit : 0u)
                    << int(c.gate) << " set " << set;
            }
            vorn_hal_bus_disable(c.gate);
            EXPECT_EQ(sim_clocks_gates(c.set), 0u) << int(c.gate);
        }
        // A ULP gate change keeps the register's other bits.
        board_reset();
        // The UART's two gates share the register; switching SCLK off must leave bit 9, PCLK,
        // alone.
        vorn_hal_bus_enable(VornHalBusUlpSCLK_UART);
        vorn_hal_bus_enable(VornHalBusUlpPCLK_UART);
        vorn_hal_bus_disable(VornHalBusUlpSCLK_UART);
        EXPECT_EQ(sim_clocks_gates(4), 1u << 9);
    });
}

struct FatalCase {
    const char* what;
    void (*call)();
};

// Unbalanced gate calls, a gate number out of range and a failed clock step end in vorn_check, not
// in a returned error. At 180 MHz, 23860929 us, which is 0xFFFFFFFF / 180 rounded down, is the
// first delay refused.
TEST(VornHalClock, MisuseAndFailedStepsAreFatal) {
    const FatalCase cases[] = {
        {"gate twice",
         [] {
             vorn_hal_bus_enable(VornHalBusUDMA_HCLK);
             vorn_hal_bus_enable(VornHalBusUDMA_HCLK);
         }},
        {"gate never enabled", [] { vorn_hal_bus_disable(VornHalBusQEI_PCLK); }},
        {"gate 107", [] { vorn_hal_bus_enable(VornHalBusMAX); }},
        {"delay beyond 32 bits", [] { vorn_hal_cortex_delay_us(23860929); }},
        {"timer beyond 32 bits", [] { vorn_hal_cortex_timer_get(23860929); }},
        {"SoC PLL fails",
         [] {
             chip_sdk_sim_fail_next(ChipSdkSimCallSetSocPllFreq, 0x17);
             vorn_hal_clock_init();
         }},
        {"core switch fails",
         [] {
             chip_sdk_sim_fail_next(ChipSdkSimCallM4SocClkConfig, 0x17);
             vorn_hal_clock_init();
         }},
    };
    for (const FatalCase& c : cases) {
        VornTestDeath death = vorn_test_run_death([&] {
            board_reset();
            // Gives 180 cycles per microsecond, from which the delay and timer limits follow,
            // without running the clock set-up.
            SystemCoreClock = 180000000;
            c.call();
        });
        EXPECT_EQ(death.status, kCrashStatus) << c.what;
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << c.what << "\n" << death.log;
    }
}

TEST(VornHalCortex, DeadlinesAtTheLimitAndAcrossTheWrap) {
    vorn_test_run([] {
        board_reset();
        SystemCoreClock = 180000000;
        const VornHalCortexTimer longest = vorn_hal_cortex_timer_get(23860928);
        // 4294967040 cycles, or 0xFFFFFF00: the longest deadline accepted at this clock.
        EXPECT_EQ(longest.value, 23860928u * 180u);
        EXPECT_TRUE(vorn_hal_cortex_timer_is_expired(vorn_hal_cortex_timer_get(0)));
        // 256 cycles before the wrap, so the 1800-cycle deadline lies 1544 past it. After the
        // first advance the counter reads about 744, far below its start, and only modular
        // arithmetic still sees the timer as running.
        vorn_hal_reg_write32(0xE0001004u, 0xFFFFFF00u);
        const VornHalCortexTimer timer = vorn_hal_cortex_timer_get(10);  // 1800 cycles, past the wrap
        EXPECT_FALSE(vorn_hal_cortex_timer_is_expired(timer));
        vcpu_advance(1000);
        EXPECT_FALSE(vorn_hal_cortex_timer_is_expired(timer));
        vcpu_advance(1000);
        EXPECT_TRUE(vorn_hal_cortex_timer_is_expired(timer));
        const uint64_t start = vcpu_cycles();
        vorn_hal_cortex_delay_us(50);
        // 50 us at 180 cycles each are 9000 cycles; a delay may run longer but not shorter.
        EXPECT_GE(vcpu_cycles() - start, 50u * 180u);
    });
}

}  // namespace

// The firmware's entry function on a fresh simulated board, as kelu-sim boots it (reset handler stand-in,
// board models, the log port on standard output), with an empty service table: both hardware sequences in
// their order, seen in the chip SDK stand-ins' call record and on the log port, and a crash before the log
// port exists.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check.h"
#include "chip_sdk/sim_control.h"
#include "chip_sdk/startup.h"
#include "sim_models/board.h"
#include "sim_testing/child_run.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_sim.h"

namespace {

constexpr uint32_t kResetClockHz = 40000000;
constexpr uint64_t kReportAtCycles = 3ull * 180000000ull;  // some 3 s into the run at the final clock

void print_sdk_calls(void*) {
    fprintf(stderr, "\nSDK calls:");
    for (size_t i = 0; i < chip_sdk_sim_call_count(); i++)
        fprintf(stderr, " %s", chip_sdk_sim_call_name(chip_sdk_sim_call(i)));
    fprintf(stderr, "\n");
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

void print_crash_message() {
    fprintf(stderr, "\nhalted: %s after %u SDK calls\n", reinterpret_cast<const char*>(__vorn_check_message),
            static_cast<unsigned>(chip_sdk_sim_call_count()));
}

// Once the early sequence has asked the SDK for the clock (its step 2), a non-maskable interrupt: the
// hardware layer's handler stops the system inside the early sequence.
void crash_in_early_sequence(void*) {
    if (chip_sdk_sim_call_count() == 0) {
        vcpu_event_at(vcpu_cycles() + 20, crash_in_early_sequence, nullptr);
        return;
    }
    vcpu_irq_raise(-14);
}

struct Boot {
    bool debugger = false;
    bool crash_early = false;
};

// Boots in a child process; the log port writes to the child's standard output.
SimChildResult boot(const Boot& b) {
    static Boot g_boot;
    g_boot = b;
    return sim_child_run([] {
        VcpuConfig config;
        vcpu_config_default(&config);
        config.clock_mode = VcpuClockStepped;
        config.core_clock_hz = kResetClockHz;
        config.halt_exit_status = 3;
        config.on_halt = print_crash_message;
        vcpu_init(&config);
        SimBoardConfig board;
        sim_board_config_default(&board);
        board.reset_core_clock_hz = kResetClockHz;
        board.log_fd = STDOUT_FILENO;
        sim_board_reset(&board);
        chip_sdk_sim_reset();
        vorn_hal_sim_install_vectors();
        vcpu_set_debugger_attached(g_boot.debugger);
        if (g_boot.crash_early) vcpu_event_at(0, crash_in_early_sequence, nullptr);
        vcpu_event_at(kReportAtCycles, print_sdk_calls, nullptr);
        RSI_Default_Reset_Handler();
    });
}

}  // namespace

TEST(Entry, BothHardwareSequencesRunInOrder) {
    const SimChildResult r = boot(Boot());
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.exit_status, 0) << r.output;
    // The early sequence asks the SDK for the reset clock; the second sets both PLLs up, each from the
    // crystal, and ends with mbed TLS.
    EXPECT_NE(r.output.find("SDK calls: SystemCoreClockUpdate clk_m4_soc_clk_config clk_soc_pll_turn_on "
                            "sli_si91x_xtal_turn_on_request_from_m4_to_TA clk_set_soc_pll_freq "
                            "clk_m4_soc_clk_config clk_intf_pll_turn_on "
                            "sli_si91x_xtal_turn_on_request_from_m4_to_TA clk_set_intf_pll_freq "
                            "sl_mbedtls_init\n"),
              std::string::npos)
        << r.output;
    // On the log port: nothing written before its serial control exists, then the second sequence's later
    // steps, the banner and the start-up, in order.
    const std::vector<std::string> in_order = {
        "[I][VornHalInterrupt] \x1b[0mInit OK\r\n", "[I][VornHalResources] \x1b[0mInit OK\r\n",
        "Firmware version:", "[I][Mellrax] \x1b[0mBoot mode 0\r\n", "Startup complete\r\n"};
    size_t at = 0;
    for (const std::string& line : in_order) {
        const size_t found = r.output.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << r.output;
        if (found != std::string::npos) at = found + line.size();
    }
    for (const char* hidden : {"VornHalOs", "VornHalClock", "Initializing RNG"})
        EXPECT_EQ(r.output.find(hidden), std::string::npos) << hidden << "\n" << r.output;
}

// A crash inside the early sequence: the log has no sink yet, so the report reaches no port and the system
// halts silently; the saved message still names the failure, and with a debugger attached it stops at
// the breakpoint.
TEST(Entry, CrashInTheEarlySequenceHaltsSilently) {
    struct {
        bool debugger;
        int term_signal;
    } cases[] = {{false, 0}, {true, SIGTRAP}};
    for (const auto& c : cases) {
        Boot b;
        b.debugger = c.debugger;
        b.crash_early = true;
        const SimChildResult r = boot(b);
        if (c.term_signal == 0) {
            ASSERT_TRUE(r.exited) << r.output;
            EXPECT_EQ(r.exit_status, 3) << r.output;
        } else {
            EXPECT_FALSE(r.exited) << r.output;
            EXPECT_EQ(r.term_signal, c.term_signal) << r.output;
        }
        EXPECT_EQ(r.output.find("[CRASH]"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("SDK calls:"), std::string::npos) << r.output;  // never reached
        EXPECT_NE(r.output.find("\nhalted: NMIHandler after 1 SDK calls\n"), std::string::npos) << r.output;
    }
}

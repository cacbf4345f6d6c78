// The encoder decoder against the QEI model: the reports of a movement add up to its steps with the right
// sign at every speed, a stop starts the next movement from 0, a wrap comes out as the small step, and the
// callback's misuse.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kernel.h"
#include "sim_models/board.h"
#include "sim_models/qei.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_interrupt.h"
#include "vorn_hal_qei.h"
#include "vorn_hal_qei_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_resources.h"
#include "vorn_hal_sim.h"
#include "hal_board.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;
// One velocity period: DELTA_TIME x (CLK_FREQ + 1) core cycles, about 28.4 ms at 180 MHz.
constexpr uint64_t kPeriodCycles = 10000ull * 512ull;
constexpr uint32_t kPeriodMs = 29;
constexpr uint64_t kCyclesPerUs = 180;

// Reports as the callback saw them; fixed storage, since the callback runs in the encoder interrupt.
struct Report {
    int16_t delta;
    uint64_t at;
};
constexpr size_t kMaxReports = 256;
Report g_reports[kMaxReports];
size_t g_report_count;
int g_context_tag;

void on_delta(int16_t delta, void* context) {
    EXPECT_EQ(context, &g_context_tag);
    if (g_report_count < kMaxReports) g_reports[g_report_count] = Report{delta, vcpu_cycles()};
    ++g_report_count;
}

std::vector<int> deltas() {
    std::vector<int> out;
    for (size_t i = 0; i < g_report_count && i < kMaxReports; ++i) out.push_back(g_reports[i].delta);
    return out;
}

int sum(const std::vector<int>& values) {
    int total = 0;
    for (int v : values) total += v;
    return total;
}

void board_start() {
    hal_board_reset();
    vorn_hal_resources_init_early();
    g_report_count = 0;
}

// Lets a movement end: two whole velocity periods without a step stop the encoder for certain.
void settle() {
    vorn_delay_ms(3 * kPeriodMs);
}

// The driver's state and the interrupt slot outlive a test run (the module keeps them for the life of the
// system), so each run leaves the encoder stopped and its slot empty for the next one.
struct Encoder {
    explicit Encoder(bool with_callback = true) {
        board_start();
        vorn_hal_qei_init();
        if (with_callback) vorn_hal_qei_set_delta_pos_callback(on_delta, &g_context_tag);
    }
    ~Encoder() {
        settle();
        vorn_hal_interrupt_set_isr(VornHalInterruptIdQEI, nullptr, nullptr);
    }
};

// Movements before the callback is set are decoded but not reported; once set, the next movement is. First
// in the file: once set, the callback stays for the life of the process.
TEST(VornHalQei, NoCallbackMeansNoReport) {
    vorn_test_run([] {
        Encoder encoder(false);
        sim_qei_turn(3, 1000);
        settle();
        EXPECT_EQ(sim_qei_position(), 0u);
        vorn_hal_qei_set_delta_pos_callback(on_delta, &g_context_tag);
        sim_qei_turn(2, 0);
        settle();
        EXPECT_EQ(deltas(), (std::vector<int>{2}));
    });
}

// Steps that land in one velocity period are reported together at its end; the first step of a movement
// is reported at once (a burst is applied before the interrupt is taken, so it comes as one report).
TEST(VornHalQei, StepsOfOnePeriodAreReportedTogether) {
    for (int sign : {1, -1}) {
        SCOPED_TRACE(sign);
        vorn_test_run([sign] {
            Encoder encoder;
            sim_qei_turn(3 * sign, 0);
            vorn_delay_ms(10);
            sim_qei_turn(2 * sign, 0);
            settle();
            EXPECT_EQ(deltas(), (std::vector<int>{3 * sign, 2 * sign}));
            // The +2 came at the end of the first period, about one period after the start.
            ASSERT_EQ(g_report_count, 2u);
            const uint64_t gap = g_reports[1].at - g_reports[0].at;
            EXPECT_GT(gap, kPeriodCycles - kPeriodCycles / 20);
            EXPECT_LT(gap, kPeriodCycles + kPeriodCycles / 20);
            // Stopped: the counter is back at 0 and the next movement is measured from there.
            EXPECT_EQ(sim_qei_position(), 0u);
            sim_qei_turn(4 * sign, 0);
            settle();
            EXPECT_EQ(deltas(), (std::vector<int>{3 * sign, 2 * sign, 4 * sign}));
            EXPECT_EQ(sim_qei_position(), 0u);
        });
    }
}

// At each speed, whatever the split between reports: every report has the movement's sign, the reports so
// far add up to the steps made by then (each velocity period's sum is its steps), the total is the whole
// movement, and the counter ends at 0.
TEST(VornHalQei, ReportsAddUpToTheStepsAtSeveralSpeeds) {
    static const uint32_t intervals_us[] = {0, 250, 1000, 7000, 20000, 40000};
    static const int32_t moves[] = {12, -12};
    for (uint32_t interval : intervals_us) {
        for (int32_t steps : moves) {
            SCOPED_TRACE(testing::Message() << steps << " steps, one every " << interval << " us");
            vorn_test_run([interval, steps] {
                Encoder encoder;
                const uint64_t t0 = vcpu_cycles();
                sim_qei_turn(steps, interval);
                vorn_delay_ms(uint32_t(interval / 1000u) * 12u + 4u * kPeriodMs);
                const int sign = steps > 0 ? 1 : -1;
                int reported = 0;
                for (size_t i = 0; i < g_report_count; ++i) {
                    const Report& r = g_reports[i];
                    EXPECT_EQ(r.delta > 0 ? 1 : -1, sign) << "report " << i;
                    reported += r.delta;
                    // Step k (from 0) happens at t0 + k x interval.
                    const uint64_t elapsed = r.at - t0;
                    int64_t made = interval == 0 ? 12 : int64_t(elapsed / (interval * kCyclesPerUs)) + 1;
                    if (made > 12) made = 12;
                    EXPECT_EQ(reported, sign * made) << "report " << i;
                }
                EXPECT_EQ(reported, steps);
                // No more than one report per velocity period, plus the first of each movement.
                const uint64_t span = uint64_t(interval) * kCyclesPerUs * 12u;
                EXPECT_LE(g_report_count, size_t(span / kPeriodCycles) + 2u + (interval > 28444 ? 12u : 0u));
                EXPECT_EQ(sim_qei_position(), 0u);
            });
        }
    }
}

// Backwards from 0 the counter wraps to 65,535 (the wrap starts the movement); going on forwards through
// 65,535 -> 0 -> 1 comes out as +2, not as a jump of the whole range.
TEST(VornHalQei, CounterWrapIsTheSmallSignedStep) {
    vorn_test_run([] {
        Encoder encoder;
        sim_qei_turn(-1, 0);
        vorn_delay_ms(5);
        EXPECT_EQ(sim_qei_position(), 0xFFFFu);
        sim_qei_turn(2, 0);
        vorn_delay_ms(5);
        EXPECT_EQ(sim_qei_position(), 1u);
        settle();
        EXPECT_EQ(deltas(), (std::vector<int>{-1, 2}));
    });
}

// The control socket turns the encoder from its own host thread, which is no context of the virtual CPU.
TEST(VornHalQei, TurnFromAHostThread) {
    vorn_test_run([] {
        Encoder encoder;
        std::thread host([] {
            sim_qei_turn(5, 2000);
            sim_qei_turn(-2, 2000);
        });
        host.join();
        settle();
        EXPECT_EQ(sum(deltas()), 3);
        EXPECT_EQ(sim_qei_position(), 0u);
    });
}

// More requests than the model queues: the same way at the same speed they join the last queued turn, so no
// step is lost.
TEST(VornHalQei, ABurstOfTurnsLosesNoStep) {
    vorn_test_run([] {
        Encoder encoder;
        for (int i = 0; i < 300; ++i) sim_qei_turn(1, 500);
        vorn_delay_ms(200);
        settle();
        EXPECT_EQ(sum(deltas()), 300);
    });
}

// The model's status bits as the firmware sees them, driven through the registers alone: a step onto
// POSITION_MATCH sets bit 4, a wrap either way bit 0, and each velocity period bit 5, with bit 3 when fewer
// steps than VELOCITY came in it. Masked sources keep their status but leave the line alone.
TEST(VornHalQei, ModelStatusBits) {
    struct Case {
        const char* what;
        uint32_t start;
        int32_t steps;
        uint32_t status;
    };
    static const Case cases[] = {
        {"onto the match", 0, 1, QEI_INTR_POSITION_MATCH},
        {"backwards from 0", 0, -1, QEI_INTR_POSITION_CNT_RESET},
        {"forwards through 0xFFFF", 0xFFFE, 3, QEI_INTR_POSITION_CNT_RESET | QEI_INTR_POSITION_MATCH},
        {"elsewhere", 100, 5, 0},
    };
    vorn_test_run([] {
        board_start();
        vorn_hal_bus_enable(VornHalBusQEI_PCLK);
        EXPECT_EQ(vorn_hal_reg_read32(QEI_INTR_MASK_REG), QEI_INTR_ALL);
        vorn_hal_reg_write32(QEI_POSITION_MATCH_REG, 1);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            vorn_hal_reg_write32(QEI_POSITION_CNT_REG, c.start);
            vorn_hal_reg_write32(QEI_INTR_ACK_REG, QEI_INTR_ALL);
            sim_qei_turn(c.steps, 0);
            vorn_delay_ms(1);
            EXPECT_EQ(vorn_hal_reg_read32(QEI_INTR_STS_REG), c.status);
            EXPECT_EQ(vorn_hal_reg_read32(QEI_POSITION_CNT_REG), (c.start + uint32_t(c.steps)) & 0xFFFFu);
        }
        EXPECT_FALSE(vcpu_nvic_is_pending(QEI_IRQN));  // all masked
        // Velocity periods: one step in the first, none in the second.
        vorn_hal_reg_write32(QEI_CLK_FREQ_REG, 511);
        vorn_hal_reg_write32(QEI_DELTA_TIME_REG, 10000);
        vorn_hal_reg_write32(QEI_VELOCITY_REG, 1);
        vorn_hal_reg_write32(QEI_INTR_ACK_REG, QEI_INTR_ALL);
        vorn_hal_reg_write32(QEI_CTRL_REG_SET, QEI_CTRL_START_VELOCITY_CNTR);
        sim_qei_turn(1, 0);
        vorn_delay_ms(kPeriodMs);
        EXPECT_EQ(vorn_hal_reg_read32(QEI_INTR_STS_REG) & 0x28u, QEI_INTR_VELOCITY_COMPUTATION);
        vorn_hal_reg_write32(QEI_INTR_ACK_REG, QEI_INTR_ALL);
        vorn_delay_ms(kPeriodMs);
        EXPECT_EQ(vorn_hal_reg_read32(QEI_INTR_STS_REG),
                  QEI_INTR_VELOCITY_COMPUTATION | QEI_INTR_VELOCITY_LESS);
        // Unmasked, the level pends line 49; stopping the velocity counter ends the periods.
        vorn_hal_reg_write32(QEI_CTRL_REG_RESET, QEI_CTRL_START_VELOCITY_CNTR);
        vorn_hal_reg_write32(QEI_INTR_UNMASK_REG, QEI_INTR_VELOCITY_LESS);
        vorn_delay_ms(1);
        EXPECT_TRUE(vcpu_nvic_is_pending(QEI_IRQN));
        vorn_hal_reg_write32(QEI_INTR_ACK_REG, QEI_INTR_ALL);
        vorn_delay_ms(2 * kPeriodMs);
        EXPECT_EQ(vorn_hal_reg_read32(QEI_INTR_STS_REG), 0u);
        vcpu_nvic_clear_pending(QEI_IRQN);
    });
}

TEST(VornHalQei, MisuseIsFatal) {
    struct Case {
        const char* what;
        void (*body)();
        const char* message;
    };
    static const Case cases[] = {
        {"null callback",
         [] {
             board_start();
             vorn_hal_qei_set_delta_pos_callback(nullptr, nullptr);
         },
         "VornHalQei callback pointer NULL"},
        {"init twice",
         [] {
             board_start();
             vorn_hal_qei_init();
             vorn_hal_qei_init();
         },
         "vorn_check failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VornTestDeath death = vorn_test_run_death(c.body);
        EXPECT_EQ(death.status, kCrashStatus);
        EXPECT_NE(death.log.find(c.message), std::string::npos) << death.log;
    }
}

}  // namespace

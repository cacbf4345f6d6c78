// The serial control: ownership of the ports and the log's port.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel.h"
#include "log.h"
#include "serial_board.h"
#include "sim_models/clocks.h"
#include "thread.h"
#include "vorn_hal_serial.h"
#include "vorn_hal_serial_control.h"
#include "vorn_test.h"

namespace {

// Checks that a serial port has at most one holder and that the log gives up its port to a holder
// and gets it back on release. Each case resets the simulated board and then initialises the
// control, in that order, inside a child process. The log case compares the bytes a simulated peer
// received with the log text the test harness kept, and reads clock gates to tell whether a port
// is open. The remaining cases cover refused and racing acquires, and misuse that must stop the
// system.
std::string received(const SerialPeer* peer) {
    return std::string(reinterpret_cast<const char*>(peer->received), peer->received_count);
}

// The control is initialised once per process, as on the chip: each case runs in a child, whose
// GoogleTest failures come back in its output.
void run_isolated(const std::function<void()>& body) {
    VornTestDeath child = vorn_test_run_death(body);
    EXPECT_EQ(child.status, 0);
    // A failed expectation in the child is recorded only in the child's memory, so the parent
    // searches the printed output for it.
    EXPECT_EQ(child.log.find("Failure"), std::string::npos) << child.log;
}

// Polls up to 200 times with a 1 ms delay and ends early once count bytes are in. True means at
// least count, so callers compare the contents too.
bool wait_received(const SerialPeer* peer, size_t count) {
    for (int i = 0; i < 200 && peer->received_count < count; ++i) vorn_delay_ms(1);
    return peer->received_count >= count;
}

// The log port carries exactly what the log writes from the attach on, and follows the port's ownership.
TEST(VornHalSerialControl, LogFollowsTheLogPort) {
    run_isolated([] {
        serial_board_reset();
        SerialPeer* log = serial_peer_attach(SimUartUlp, 230400, false);
        // Marked before the init, so the expected text also includes whatever the init itself
        // logs.
        const size_t mark = vorn_test_log().size();
        vorn_hal_serial_control_init();
        EXPECT_TRUE(sim_clocks_gate_is_on(4, 9));
        vorn_log_print_format(VornLogLevelInfo, "Test", "first line %d", 1);
        vorn_log_print_format(VornLogLevelWarn, "Test", "second line");
        const std::string expect = vorn_test_log().substr(mark);
        ASSERT_TRUE(wait_received(log, expect.size()));
        EXPECT_EQ(received(log), expect);

        // Taking the log port detaches the log and closes the port.
        VornHalSerialHandle* ulp = vorn_hal_serial_control_acquire(VornHalSerialIdUlpuart);
        ASSERT_NE(ulp, nullptr);
        // The handle was never opened here, so the gate going off comes from the acquire alone.
        EXPECT_FALSE(sim_clocks_gate_is_on(4, 9));
        EXPECT_TRUE(vorn_hal_serial_control_is_busy(VornHalSerialIdUlpuart));
        vorn_log_print_format(VornLogLevelInfo, "Test", "nowhere");
        // Released without opening it: nothing to close, and the log comes back at its rate.
        vorn_hal_serial_control_release(ulp);
        EXPECT_TRUE(sim_clocks_gate_is_on(4, 9));
        EXPECT_NEAR(double(sim_uart_baud(SimUartUlp)), 230400.0, 500.0);
        // The peer's count is cumulative and is taken after the release, so the comparison below
        // starts at the first byte sent from here on.
        const size_t before = log->received_count;
        const size_t mark2 = vorn_test_log().size();
        vorn_log_print_format(VornLogLevelInfo, "Test", "back");
        const std::string expect2 = vorn_test_log().substr(mark2);
        ASSERT_TRUE(wait_received(log, before + expect2.size()));
        EXPECT_EQ(received(log).substr(before), expect2);

        // No log port: nothing more reaches the line.
        vorn_hal_serial_control_set_logging_config(VornHalSerialIdMax, 230400);
        EXPECT_FALSE(sim_clocks_gate_is_on(4, 9));
        const size_t quiet = log->received_count;
        vorn_log_print_format(VornLogLevelInfo, "Test", "dropped");
        // Gives stray bytes time to arrive before the count is compared.
        vorn_delay_ms(5);
        EXPECT_EQ(log->received_count, quiet);

        // A configuration for a held port waits for its release.
        VornHalSerialHandle* uart1 = vorn_hal_serial_control_acquire(VornHalSerialIdUart1);
        ASSERT_NE(uart1, nullptr);
        vorn_hal_serial_control_set_logging_config(VornHalSerialIdUart1, 9600);
        // The test holds UART1 without opening it, so a gate that is on here would mean the log
        // had taken a held port.
        EXPECT_FALSE(sim_clocks_gate_is_on(1, 2));
        vorn_hal_serial_control_release(uart1);
        EXPECT_TRUE(sim_clocks_gate_is_on(1, 2));
        // The rate given while the port was held is the one applied at release.
        EXPECT_NEAR(double(sim_uart_baud(SimUartUart1)), 9600.0, 20.0);
        // Moving the log to another port must also close the one it leaves.
        vorn_hal_serial_control_set_logging_config(VornHalSerialIdUlpuart, 4000000);
        EXPECT_FALSE(sim_clocks_gate_is_on(1, 2));
    });
}

TEST(VornHalSerialControl, AcquireIsExclusive) {
    run_isolated([] {
        serial_board_reset();
        vorn_hal_serial_control_init();
        VornHalSerialHandle* first = vorn_hal_serial_control_acquire(VornHalSerialIdUsart0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->id, VornHalSerialIdUsart0);
        // A second acquire returns null at once instead of waiting for the holder.
        EXPECT_EQ(vorn_hal_serial_control_acquire(VornHalSerialIdUsart0), nullptr);
        // Opened this time, so the release has a port to close, unlike in the log case.
        vorn_hal_serial_init(first, 11250000);
        vorn_hal_serial_control_release(first);
        EXPECT_FALSE(vorn_hal_serial_is_open(first));
        EXPECT_FALSE(vorn_hal_serial_control_is_busy(VornHalSerialIdUsart0));
    });
}

// Two threads race for UART1; exactly one gets it.
TEST(VornHalSerialControl, RacingAcquirersOneWins) {
    run_isolated([] {
        serial_board_reset();
        vorn_hal_serial_control_init();
        // Static because the thread body captures nothing and so cannot reach ordinary locals.
        static VornHalSerialHandle* results[2];
        static volatile int done;
        done = 0;
        auto body = [](void* context) -> int32_t {
            // The context pointer carries the slot index, 0 or 1, so each thread writes its own
            // result.
            results[reinterpret_cast<uintptr_t>(context)] =
                vorn_hal_serial_control_acquire(VornHalSerialIdUart1);
            // Counted after the result is stored, so done == 2 means both slots are filled.
            done = done + 1;
            return 0;
        };
        VornThread* a = vorn_thread_alloc_ex("A", 4096, body, reinterpret_cast<void*>(uintptr_t(0)));
        VornThread* b = vorn_thread_alloc_ex("B", 4096, body, reinterpret_cast<void*>(uintptr_t(1)));
        vorn_thread_start(a);
        vorn_thread_start(b);
        for (int i = 0; i < 100 && done != 2; ++i) vorn_delay_ms(1);
        ASSERT_EQ(done, 2);
        // True when exactly one result is null; two winners or two losers both fail.
        EXPECT_TRUE((results[0] == nullptr) != (results[1] == nullptr));
        vorn_thread_join(a);
        vorn_thread_join(b);
        vorn_thread_free(a);
        vorn_thread_free(b);
    });
}

TEST(VornHalSerialControlDeath, Misuse) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    };
    // The two rates lie one step outside 9600 and 4000000, which the log case uses successfully.
    static const Case cases[] = {
        {"second init", [] { vorn_hal_serial_control_init(); }, "vorn_check failed"},
        {"acquire of id 3", [] { vorn_hal_serial_control_acquire(3); }, "vorn_check failed"},
        {"is_busy of id 7", [] { vorn_hal_serial_control_is_busy(7); }, "vorn_check failed"},
        {"log id 4", [] { vorn_hal_serial_control_set_logging_config(4, 230400); }, "vorn_check failed"},
        {"log rate 9599", [] { vorn_hal_serial_control_set_logging_config(2, 9599); }, "vorn_check failed"},
        {"log rate 4000001", [] { vorn_hal_serial_control_set_logging_config(2, 4000001); },
         "vorn_check failed"},
        {"release of a free port",
         [] {
             VornHalSerialHandle* h = vorn_hal_serial_control_acquire(VornHalSerialIdUart1);
             vorn_hal_serial_control_release(h);
             // The first release is valid; only this second one finds the port free, and it fails
             // an assert where the other cases fail a check.
             vorn_hal_serial_control_release(h);
         },
         "vorn_assert failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VornTestDeath death = vorn_test_run_death([&] {
            serial_board_reset();
            // Every case starts from an initialised control, which makes the init in the first
            // case's body the second one.
            vorn_hal_serial_control_init();
            c.body();
        });
        // The status shows that the system stopped, and the message shows which kind of failure
        // stopped it.
        EXPECT_EQ(death.status, 3);
        EXPECT_NE(death.log.find(c.message), std::string::npos) << death.log;
    }
}

}  // namespace

// The command path across a processor restart, as the driver's start does it while another thread's
// command is in flight: the stop lets that command (and one waiting for its turn) end before it deletes
// the command mutex, a command opened while it waits is answered "not initialised" without acting, and
// each command releases the mutex it took, so the restarted processor's commands stay one at a time.
// Every thread writes what it did to the log; the order of those lines is what is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip_sdk/sl_status.h"
#include "kernel.h"
#include "log.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;
const char kTag[] = "Order";

// A command on the calling thread: opened after `after_ms`, held for `hold_ms`, then ended.
struct Command {
    const char* name;
    uint32_t after_ms;
    uint32_t hold_ms;
};

void run_command(const Command& c) {
    vorn_delay_ms(c.after_ms);
    NetprocCall call;
    const bool acts = netproc_call_begin(&call, c.name, true, "%s", "");
    VORN_LOG_I(kTag, "%s begins command=%d acts=%d", c.name, call.command ? 1 : 0, acts ? 1 : 0);
    if (acts) vorn_delay_ms(c.hold_ms);
    const uint32_t status = netproc_call_end(&call, SL_STATUS_OK);
    VORN_LOG_I(kTag, "%s ends 0x%lx", c.name, (unsigned long)status);
}

int32_t command_thread(void* context) {
    run_command(*static_cast<const Command*>(context));
    return 0;
}

VornThread* start_command(const Command* c) {
    VornThread* t = vorn_thread_alloc_ex(c->name, 4096, command_thread, const_cast<Command*>(c));
    vorn_thread_start(t);
    return t;
}

// The log's lines under the tag, without their prefix, in order.
std::vector<std::string> order(const std::string& log) {
    std::vector<std::string> out;
    const std::string needle = std::string("][") + kTag + "] \x1b[0m";
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        const size_t from = at + needle.size();
        const size_t end = log.find_first_of("\r\n", from);
        out.push_back(log.substr(from, end - from));
    }
    return out;
}

// Index of the first line that starts with `prefix`. A line that is not there fails the test by its
// text (its -1 would pass any "before" comparison).
int line_of(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return int(i);
    ADD_FAILURE() << "no line \"" << prefix << "\"";
    return -1;
}

TEST(NetprocCommands, RestartWaitsForTheCommandInFlight) {
    struct Case {
        const char* name;
        bool waiter;  // a second command waits for the mutex when the stop comes
        bool late;    // a command opened while the stop waits
    };
    const Case cases[] = {
        {"one command in flight", false, false},
        {"and one waiting for its turn", true, false},
        {"and one opened during the stop", false, true},
        {"all three", true, true},
    };
    // The first command holds the processor from 0 to 100 ms; the restart comes at 20 ms. The restarted
    // processor's first command holds it for 200 ms, across the first one's end; the next one follows.
    static const Command first = {"first", 0, 100};
    static const Command waiter = {"waiter", 10, 5};
    static const Command late = {"late", 30, 5};
    static const Command second = {"second", 0, 200};
    static const Command third = {"third", 10, 5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        netproc_calls_reset();
        netproc_reset();
        const VornTestDeath run = vorn_test_run_death([&] {
            ASSERT_TRUE(netproc_start());
            std::vector<VornThread*> threads = {start_command(&first)};
            if (c.waiter) threads.push_back(start_command(&waiter));
            if (c.late) threads.push_back(start_command(&late));
            vorn_delay_ms(20);
            VORN_LOG_I(kTag, "stop");
            netproc_stop();
            VORN_LOG_I(kTag, "stopped");
            ASSERT_TRUE(netproc_start());
            VORN_LOG_I(kTag, "started");
            threads.push_back(start_command(&second));
            run_command(third);
            for (VornThread* t : threads) {
                vorn_thread_join(t);
                vorn_thread_free(t);
            }
            netproc_stop();
        });
        EXPECT_EQ(run.status, 0) << run.log;
        if (run.status != 0) continue;
        EXPECT_EQ(run.log.find("CRASH"), std::string::npos) << run.log;
        const std::vector<std::string> lines = order(run.log);
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        SCOPED_TRACE(all);
        const int stopped = line_of(lines, "stopped");
        ASSERT_GE(stopped, 0);
        EXPECT_EQ(line_of(lines, "first begins command=1 acts=1"), 0);
        // Nothing of this processor outlives its stop.
        EXPECT_LT(line_of(lines, "first ends 0x0"), stopped);
        if (c.waiter) {
            EXPECT_GE(line_of(lines, "waiter begins command=1 acts=1"), 0);
            EXPECT_LT(line_of(lines, "waiter ends 0x0"), stopped);
        }
        if (c.late) {
            EXPECT_GE(line_of(lines, "late begins command=0 acts=0"), 0);
            EXPECT_LT(line_of(lines, "late ends 0x11"), stopped);
        }
        // The restarted processor's commands, one at a time.
        const int second_begins = line_of(lines, "second begins command=1 acts=1");
        const int second_ends = line_of(lines, "second ends 0x0");
        const int third_begins = line_of(lines, "third begins command=1 acts=1");
        EXPECT_GT(second_begins, line_of(lines, "started"));
        EXPECT_GT(third_begins, second_ends);
        EXPECT_GE(line_of(lines, "third ends 0x0"), 0);
    }
}

}  // namespace

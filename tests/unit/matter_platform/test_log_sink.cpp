// The stack's log lines as firmware log records: level, tag, module, text.

#include <gtest/gtest.h>

#include <string>

#include "kernel.h"
#include "log.h"

#include <lib/support/Span.h>
#include <lib/support/logging/CHIPLogging.h>

#include "matter_test_support.h"

namespace {

// Sends messages through the stack's logging calls and checks the firmware log text they produce:
// level letter, colour, module name and message. Each test body runs inside matter_test_run, logs
// first, and then searches the text given by vorn_test_log. The table-driven test compares a whole
// line apart from its timestamp, while the others look for a fragment or for its absence. The
// filter and interrupt tests pair a line that must vanish with one that must appear, so an empty
// log cannot pass them.
struct SinkCase {
    uint8_t category;
    chip::Logging::LogModule module;
    const char* colour;
    const char* letter;
    const char* module_name;
};

/** The whole log line that ends in text, or "" when there is none. */
std::string line_ending_in(const std::string& log, const std::string& text) {
    // Finds the first match, so the text has to be unique in the log. The table test ensures this
    // with a different module name in each row.
    size_t end = log.find(text);
    if (end == std::string::npos) return "";
    // The backward search starts where the text begins, so it meets the newline that closes the
    // previous line, not the one at the end of the text itself. With no earlier newline the line
    // starts at 0.
    size_t start = log.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    // The result keeps the closing "\r\n", as it is part of the text. With start 10, end 40 and a
    // text of 14 characters, 44 characters are returned.
    return log.substr(start, end + text.size() - start);
}

TEST(MatterLogSink, EveryCategoryGivesItsLevelAndTheModuleFollowsTheHeader) {
    const SinkCase cases[] = {
        {chip::Logging::kLogCategory_Error, chip::Logging::kLogModule_SecureChannel, "31", "E", "SC"},
        {chip::Logging::kLogCategory_Progress, chip::Logging::kLogModule_DeviceLayer, "32", "I", "DL"},
        {chip::Logging::kLogCategory_Detail, chip::Logging::kLogModule_Crypto, "34", "D", "CR"},
        {chip::Logging::kLogCategory_Automation, chip::Logging::kLogModule_Zcl, "32", "I", "ZCL"},
        {chip::Logging::kLogCategory_Progress, chip::Logging::kLogModule_Inet, "32", "I", "IN"},
        {chip::Logging::kLogCategory_Error, chip::Logging::kLogModule_Discovery, "31", "E", "DIS"},
        {chip::Logging::kLogCategory_Detail, chip::Logging::kLogModule_InteractionModel, "34", "D", "IM"},
    };
    matter_test_run([&] {
        // Moves the clock on before anything is logged, which gives the timestamp check below a
        // known lower bound.
        vorn_delay_tick(4321);
        for (const SinkCase& c : cases) {
            // Log takes the module first and the category second, the reverse of the field order
            // in SinkCase.
            chip::Logging::Log(c.module, c.category, "line %d of %s", 7, c.module_name);
            // "<ms> <colour>[<L>][Matter] \e[0m\b[<MOD>] <message>\r\n": the backspace follows the reset.
            const std::string text = std::string("line 7 of ") + c.module_name + "\r\n";
            const std::string line = line_ending_in(vorn_test_log(), text);
            const std::string header = std::string(" \x1b[0;") + c.colour + "m[" + c.letter +
                                       "][Matter] \x1b[0m\b[" + c.module_name + "] " + text;
            // Index of the first character after the timestamp: 4 for "4321 ...". An empty line
            // gives npos, which has to be ruled out before substr is called with it.
            const size_t digits = line.find_first_not_of("0123456789");
            EXPECT_TRUE(digits > 0 && digits != std::string::npos && line.substr(digits) == header)
                << c.module_name << ": " << line;
            // stoul reads the leading digits and stops at the space. Only a lower bound is
            // checked, since time may have moved on since the delay.
            EXPECT_GE(std::stoul(line), 4321ul);
        }
    });
}

TEST(MatterLogSink, TheMacrosReachTheSinkWithTheirModule) {
    matter_test_run([] {
        // The macro takes the bare module name and builds the kLogModule_ constant from it.
        ChipLogError(SecureChannel, "boom %u", 3u);
        ChipLogProgress(DeviceLayer, "progress");
        ChipLogDetail(Discovery, "detail");
        ChipLogAutomation("automation");
        const std::string log = vorn_test_log();
        EXPECT_NE(log.find("[E][Matter] \x1b[0m\b[SC] boom 3\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[I][Matter] \x1b[0m\b[DL] progress\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[D][Matter] \x1b[0m\b[DIS] detail\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[I][Matter] \x1b[0m\b[ATM] automation\r\n"), std::string::npos) << log;
    });
}

TEST(MatterLogSink, PercentSignsInDataPrintAsTheyAre) {
    matter_test_run([] {
        // As a value and as a message of its own: neither is used as a format.
        ChipLogProgress(DeviceLayer, "%s", "name %s %n %d");
        chip::Logging::Log(chip::Logging::kLogModule_DeviceLayer, chip::Logging::kLogCategory_Progress, "%s",
                           "100%");
        const std::string log = vorn_test_log();
        // Had the value been used as a format again, its %s, %n and %d would have looked for
        // arguments that were not passed.
        EXPECT_NE(log.find("\b[DL] name %s %n %d\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("\b[DL] 100%\r\n"), std::string::npos) << log;
    });
}

TEST(MatterLogSink, TheFirmwareLevelFiltersMatterRecords) {
    matter_test_run([] {
        // The level must be set before the two calls, because the filter acts when a line is
        // logged.
        vorn_log_set_level(VornLogLevelInfo);
        ChipLogDetail(DeviceLayer, "hidden detail");
        ChipLogProgress(DeviceLayer, "shown progress");
        const std::string log = vorn_test_log();
        EXPECT_EQ(log.find("hidden detail"), std::string::npos) << log;
        EXPECT_NE(log.find("shown progress"), std::string::npos) << log;
    });
}

TEST(MatterLogSink, ALineFromAnInterruptIsDroppedWithoutTouchingTheHeap) {
    matter_test_run([] {
        vorn_test_run_in_interrupt([] { ChipLogError(DeviceLayer, "from an interrupt"); });
        // Logged from the thread afterwards, to show that the dropped line did not stop the sink
        // from working.
        ChipLogProgress(DeviceLayer, "from the thread");
        EXPECT_EQ(vorn_test_log().find("from an interrupt"), std::string::npos) << vorn_test_log();
        EXPECT_NE(vorn_test_log().find("from the thread"), std::string::npos) << vorn_test_log();
    });
}

TEST(MatterLogSink, AModuleOutsideTheTableIsNamedWithADash) {
    matter_test_run([] {
        chip::Logging::Log(200, chip::Logging::kLogCategory_Error, "stray");
        EXPECT_NE(vorn_test_log().find("\b[-] stray\r\n"), std::string::npos) << vorn_test_log();
    });
}

TEST(MatterLogSink, ByteSpansAreLoggedAsHex) {
    matter_test_run([] {
        const uint8_t bytes[] = {0x00, 0x7F, 0xFF};
        ChipLogByteSpan(Crypto, chip::ByteSpan(bytes));
        // The zero byte is printed like the others, and the separator also follows the last byte,
        // hence the ", " before the line end.
        EXPECT_NE(vorn_test_log().find("[D][Matter] \x1b[0m\b[CR] 0x00, 0x7F, 0xFF, \r\n"), std::string::npos)
            << vorn_test_log();
    });
}

}  // namespace

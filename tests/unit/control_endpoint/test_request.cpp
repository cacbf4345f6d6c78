// The simulator sockets' request rules on their own: how input is cut into lines (the one limit, where it is
// counted, blank lines, a line refused once however it arrives) and the readers' refusals.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim_endpoints/request.h"

namespace {

using json = nlohmann::json;

// What the cutter makes of input given in the pieces listed: each line, or "<too long>".
std::vector<std::string> cut(const std::vector<std::string>& pieces) {
    // One cutter state serves all the pieces, as it would for one client's successive reads. An
    // unfinished line, or the skipping of an over-long one, has to carry over from one piece to
    // the next.
    SimRequestLines lines;
    std::vector<std::string> out;
    std::string line;
    for (const std::string& piece : pieces) {
        lines.in += piece;
        SimRequestLineKind kind;
        // One piece may end several lines, so the cutter is asked again until it has none left.
        // What follows the last newline waits in the state for the next piece.
        while ((kind = sim_request_lines_next(&lines, &line)) != SimRequestLineNone)
            out.push_back(kind == SimRequestLineTooLong ? "<too long>" : line);
    }
    return out;
}

// The rows fix what counts as blank. One carriage return before the newline is dropped, and a line
// with only spaces and tabs left gives nothing. So "\r\r\n" still yields "\r", and " \r \n" is
// kept whole because its carriage return is not the last byte.
TEST(SimRequestLines, OneLimitCountedBeforeTheNewline) {
    // Exactly the limit without its newline, so a newline that was counted would turn the first
    // two rows into refusals. The next string is a single byte longer, which pins the limit from
    // both sides.
    const std::string at_limit(SimRequestLineMax, 'a');
    const std::string past = at_limit + "a";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"at the limit", {at_limit + "\n"}, {at_limit}},
        {"at the limit, a byte at a time at its end", {at_limit, "\n"}, {at_limit}},
        {"one past, newline in the same piece", {past + "\nnext\n"}, {"<too long>", "next"}},
        {"one past, newline later", {past, "more", "\nnext\n"}, {"<too long>", "next"}},
        {"a carriage return counts", {at_limit + "\r\n"}, {"<too long>"}},
        {"CR LF and blank lines", {"a\r\n\n \t\r\n\r\nb\n"}, {"a", "b"}},
        {"a carriage return inside is no blank", {"\r\r\n \r \n"}, {"\r", " \r "}},
        {"pieces of one line", {"{\"op\"", ": 1}", "\n"}, {"{\"op\": 1}"}},
        {"no newline yet", {"{\"op\": 1}"}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cut(c.pieces), c.lines) << c.name;
}

// Whether a line is open once the pieces are taken, and so bounded in time: an idle client is not, a client
// inside a line (an over-long one being skipped included) is, and a newline ends the bound of its line.
TEST(SimRequestLines, AnUnfinishedLineIsBoundedInTime) {
    // One byte too many and no newline: the line is refused, yet it stays unfinished until a later
    // piece ends it.
    const std::string past(SimRequestLineMax + 1, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool open;
    } cases[] = {
        {"nothing sent", {}, false},
        {"whole lines", {"{\"op\": 1}\n", "\n"}, false},
        {"a line begun", {"{\"op\""}, true},
        {"a line, then the start of the next", {"{\"op\": 1}\n{"}, true},
        {"a line in pieces, ended", {"{\"op\"", ": 1}", "\n"}, false},
        {"an over-long line being skipped", {past}, true},
        {"an over-long line, ended", {past, "\n"}, false},
    };
    for (const Case& c : cases) {
        SimRequestLines lines;
        std::string line;
        for (const std::string& piece : c.pieces) {
            lines.in += piece;
            // The lines themselves do not matter here, only the state they leave. The cutter must
            // be drained first, or the flag would not yet speak for the whole input.
            while (sim_request_lines_next(&lines, &line) != SimRequestLineNone) {
            }
        }
        EXPECT_EQ(lines.open, c.open) << c.name;
        // With no line open there is no time limit, told by -1. That is distinct from 0, which
        // means the time is up.
        if (!c.open) {
            EXPECT_EQ(sim_request_lines_left_ms(&lines, sim_request_now_ms()), -1) << c.name;
            continue;
        }
        // The bound is asked for, not written out, because the environment can change it. The
        // current time is an argument, so no sleep is needed. With a bound of 30000, a line opened
        // at T has 1 ms left at T+29999 and 0 at T+30000. At T+60000 it still has 0, so a late
        // line cannot be mistaken for the -1 of no line.
        const int64_t bound = sim_request_line_time_ms();
        EXPECT_EQ(sim_request_lines_left_ms(&lines, lines.opened_ms + bound - 1), 1) << c.name;
        EXPECT_EQ(sim_request_lines_left_ms(&lines, lines.opened_ms + bound), 0) << c.name;
        EXPECT_EQ(sim_request_lines_left_ms(&lines, lines.opened_ms + 2 * bound), 0) << c.name;
    }
}

// A line's time runs from its own first byte: more bytes of it do not renew it, the next line's start does.
TEST(SimRequestLines, TheBoundRunsFromTheLinesFirstByte) {
    SimRequestLines lines;
    std::string line;
    lines.in = "{";
    EXPECT_EQ(sim_request_lines_next(&lines, &line), SimRequestLineNone);
    lines.opened_ms -= 1000;  // as if it had begun a second ago
    // Taken after the shift back. If more bytes renewed the time, the start would jump about 1000
    // ms forward and the equality below would fail. The shift also makes the last check hold when
    // the whole test runs within one millisecond.
    const int64_t opened = lines.opened_ms;
    lines.in += "\"op\"";
    EXPECT_EQ(sim_request_lines_next(&lines, &line), SimRequestLineNone);
    EXPECT_EQ(lines.opened_ms, opened);
    // One piece ends the first line and begins the second. The first call below hands out the
    // finished request, and only the second call reaches the new brace and gives it a start time
    // of its own.
    lines.in += ": 1}\n{";
    EXPECT_EQ(sim_request_lines_next(&lines, &line), SimRequestLineRequest);
    EXPECT_EQ(sim_request_lines_next(&lines, &line), SimRequestLineNone);
    EXPECT_TRUE(lines.open);
    EXPECT_GT(lines.opened_ms, opened);
}

TEST(SimRequestLines, TheRefusalNamesTheBound) {
    // The default can be checked only when the environment does not override it. The text below is
    // built from the bound in force, so it is compared either way.
    if (getenv("KELU_LINE_TIMEOUT_MS") == nullptr) {
        EXPECT_EQ(sim_request_line_time_ms(), 30000);
    }
    char expected[96];
    // %g prints no trailing zeros: 30000 ms reads as "30 s" and 1500 ms would read as "1.5 s".
    snprintf(expected, sizeof expected, "{\"ok\":false,\"error\":\"no whole request line within %g s\"}",
             double(sim_request_line_time_ms()) / 1000.0);
    EXPECT_EQ(sim_request_line_unfinished(), expected);
}

TEST(SimRequestParse, NoJsonAfterTheObject) {
    static const char kOne[] = "{\"op\": \"x\"}\0";
    static const char kThree[] = "{\"op\": \"x\"}\0\0\0";
    static const char kInside[] = "{\"op\": \"x\"\0}";
    // The length is given because a string built from the pointer alone would stop at the first
    // zero byte, the very thing under test. Subtracting one drops just the literal's own
    // terminator, which leaves 12, 14 and 12 bytes.
    const std::string cases[] = {std::string(kOne, sizeof kOne - 1), std::string(kThree, sizeof kThree - 1),
                                 std::string(kInside, sizeof kInside - 1)};
    for (const std::string& line : cases) {
        SimRequest request;
        std::string error;
        EXPECT_FALSE(sim_request_parse(line.data(), line.size(), &request, &error)) << line.size();
        // Finding the text at position 0 is a prefix test; the wording after it is left open.
        EXPECT_EQ(error.rfind("bad JSON: ", 0), 0u) << error;
    }
}

// `depth` arrays inside one another around `inner`.
std::string nested(size_t depth, const std::string& inner = "7") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(SimRequestParse, NestingPastTheBoundIsRefusedFirstAndEchoesNoId) {
    // The outer object counts as a level. An object around max arrays is max + 1 deep and refused,
    // while one around max - 1 arrays is exactly at the bound and read. In the third row object,
    // array and object make three levels, and max - 2 more again give max + 1.
    const size_t max = SimRequestDepthMax;
    // The first byte is not valid UTF-8, so this line has two faults. Expecting the nesting
    // message shows that depth is judged before the encoding.
    static const char kBadUtf8[] = "\xff{\"id\": 7, \"x\": ";
    const struct {
        std::string line;
        bool refused;  // as nested too deeply, with no id; else read, with its id
    } cases[] = {
        {"{\"op\": \"x\", \"id\": " + nested(30000) + "}", true},
        {"{\"id\": 7, \"op\": \"x\", \"x\": " + nested(max) + "}", true},
        {"{\"id\": 7, \"op\": \"x\", \"x\": [{\"y\": " + nested(max - 2) + "}]}", true},
        {std::string(kBadUtf8) + nested(max) + "}", true},
        {std::string(max + 1, '{'), true},
        // An escaped backslash ends no string: the quote after it does.
        {"{\"id\": 7, \"x\": " + nested(max, "\"\\\\\"") + "}", true},
        {"{\"op\": \"x\", \"id\": " + nested(max - 1) + "}", false},
        // Brackets in strings, an escaped quote among them, are no nesting.
        {"{\"op\": \"x\", \"id\": \"" + std::string(max, '[') + "\", \"y\": \"\\\"" + std::string(max, '{') +
             "\"}",
         false},
    };
    for (const auto& c : cases) {
        SimRequest request;
        std::string error;
        const bool parsed = sim_request_parse(c.line.data(), c.line.size(), &request, &error);
        if (c.refused) {
            // Only the start of the line is printed, since the first row runs to more than 60000
            // characters.
            EXPECT_FALSE(parsed) << c.line.substr(0, 60);
            EXPECT_EQ(error, "bad JSON: nested too deeply") << c.line.substr(0, 60);
            // Several refused rows have a readable id ahead of the deep part. It must still not be
            // taken, and the reply is then built without one.
            EXPECT_FALSE(request.has_id) << c.line.substr(0, 60);
            EXPECT_EQ(sim_request_refusal(request, error),
                      "{\"ok\":false,\"error\":\"bad JSON: nested too deeply\"}");
        } else {
            EXPECT_TRUE(parsed) << error << " " << c.line.substr(0, 60);
            EXPECT_TRUE(request.has_id);
        }
    }
}

TEST(SimRequestReaders, EachRefusesAWrongValueByName) {
    // The value of "big" is the largest unsigned 64-bit number. Cast to a signed one it would
    // become -1, which lies inside the -2..3 asked for below, so a reader that converts before
    // checking the range would wrongly accept it.
    const json r = json::parse(
        R"({"i": -3, "u": 7, "b": true, "s": "x", "h": "0aFf", "big": 18446744073709551615, "f": 1.5})");
    std::string error;
    int64_t i = 0;
    uint64_t u = 0;
    bool b = false;
    std::string s;
    std::vector<uint8_t> h;
    // Starts outside the three choices, so finding 0 later shows that the reader stored it.
    size_t index = 9;
    // The null ends the list, as no length is passed. The same list serves as the keys allowed in
    // the last two cases.
    static const char* const kChoices[] = {"x", "y", "z", nullptr};
    // Values sit on the edges of their ranges here, since both ends are included. The value is
    // compared after the call because && runs left to right.
    EXPECT_TRUE(sim_request_int(r, "i", -3, 3, true, &i, &error) && i == -3);
    EXPECT_TRUE(sim_request_uint(r, "u", 7, 7, true, &u, &error) && u == 7);
    EXPECT_TRUE(sim_request_bool(r, "b", true, &b, &error) && b);
    EXPECT_TRUE(sim_request_string(r, "s", true, &s, &error) && s == "x");
    EXPECT_TRUE(sim_request_hex(r, "h", 2, 2, true, &h, &error) && h == (std::vector<uint8_t>{0x0a, 0xff}));
    EXPECT_TRUE(sim_request_choice(r, "s", kChoices, true, &index, &error) && index == 0);
    // Absent and not required: the value stays as it was.
    u = 42;
    // 42 lies outside 0..1, so the range is not applied to a value that was left alone.
    EXPECT_TRUE(sim_request_uint(r, "absent", 0, 1, false, &u, &error) && u == 42);

    using Read = std::function<bool(std::string*)>;
    // None of the object's keys is in the allowed list. The refusal names "b" although "i" is
    // written first, because the JSON library keeps object keys sorted.
    const std::pair<Read, const char*> cases[] = {
        {[&](std::string* e) { return sim_request_int(r, "i", -2, 3, true, &i, e); },
         "\"i\" must be an integer in -2..3"},
        {[&](std::string* e) { return sim_request_int(r, "big", -2, 3, true, &i, e); },
         "\"big\" must be an integer in -2..3"},
        {[&](std::string* e) { return sim_request_int(r, "f", -2, 3, true, &i, e); },
         "\"f\" must be an integer in -2..3"},
        {[&](std::string* e) { return sim_request_int(r, "u", -9, -1, true, &i, e); },
         "\"u\" must be an integer in -9..-1"},
        {[&](std::string* e) { return sim_request_uint(r, "i", 0, 9, true, &u, e); },
         "\"i\" must be an integer in 0..9"},
        {[&](std::string* e) { return sim_request_uint(r, "u", 8, 9, true, &u, e); },
         "\"u\" must be an integer in 8..9"},
        {[&](std::string* e) { return sim_request_uint(r, "absent", 0, 9, true, &u, e); },
         "missing argument \"absent\""},
        {[&](std::string* e) { return sim_request_bool(r, "s", true, &b, e); },
         "\"s\" must be true or false"},
        {[&](std::string* e) { return sim_request_string(r, "u", true, &s, e); }, "\"u\" must be a string"},
        {[&](std::string* e) { return sim_request_hex(r, "h", 3, 4, true, &h, e); },
         "\"h\" must be hex of 3..4 bytes"},
        {[&](std::string* e) { return sim_request_hex(r, "s", 0, 4, true, &h, e); },
         "\"s\" must be hex of 0..4 bytes"},
        {[&](std::string* e) { return sim_request_choice(r, "b", kChoices, true, &index, e); },
         "\"b\" must be \"x\", \"y\" or \"z\""},
        {[&](std::string* e) { return sim_request_only_keys(r, "it", kChoices, e); },
         "unexpected argument \"b\" for \"it\""},
        {[&](std::string* e) { return sim_request_only_keys(json(3), "it", kChoices, e); },
         "\"it\" must be an object"},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, so a message left by the one before cannot satisfy the
        // comparison.
        std::string text;
        EXPECT_FALSE(c.first(&text)) << c.second;
        EXPECT_EQ(text, c.second);
    }
}

}  // namespace

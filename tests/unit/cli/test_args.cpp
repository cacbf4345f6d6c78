/*
 * Checks the readers that take a word, a number or hex bytes off a command's arguments, the poll
 * by which a running command notices Ctrl+C or a broken pipe, and the usage texts. The reader
 * tests are tables: each row gets a fresh string, and what is left in it is compared as well as
 * the result. The pipe tests install one end as the thread's stdio and play the terminal at the
 * other. They take the stdio callbacks off again before that end is freed.
 */
#include <gtest/gtest.h>

#include <string>

#include "args.h"
#include "cli_command.h"
#include "kernel.h"
#include "pipe.h"
#include "test_thread.h"

namespace {

// Wraps the characters in a std::string so that EXPECT_EQ compares contents and not pointers.
std::string text(const VornString* s) {
    return vorn_string_get_cstr(s);
}

TEST(CliArgs, FirstWordLength) {
    // The length counts up to the first space, so a leading space makes the first word empty: " x"
    // gives 0, not 1.
    const std::pair<const char*, size_t> cases[] = {{"abc def", 3}, {"abc", 3}, {" x", 0}, {"", 0}};
    test_thread_run([&] {
        for (const auto& c : cases) {
            VornString* args = vorn_string_alloc_set_str(c.first);
            EXPECT_EQ(args_get_first_word_length(args), c.second) << c.first;
            vorn_string_free(args);
        }
    });
}

TEST(CliArgs, ReadIntTakesOnlyAWholeDecimalWord) {
    struct Case {
        const char* args;
        bool ok;
        int32_t value;
        const char* left;
    };
    // A refused row repeats its input as what is left, because a failed read consumes nothing. A
    // successful one also drops the spaces after the number and at the end: "+7   y  " leaves "y".
    // The range is that of int32_t: -2147483648 is read, while 2147483648, one past the maximum,
    // is refused.
    const Case cases[] = {
        {"-3 x", true, -3, "x"},
        {"42", true, 42, ""},
        {"+7   y  ", true, 7, "y"},
        {"-2147483648 z", true, INT32_MIN, "z"},
        {"  5", false, 0, "  5"},  // the first word is empty
        {"", false, 0, ""},
        {"abc", false, 0, "abc"},
        {"12abc 7", false, 0, "12abc 7"},  // a typing error, not 12
        {"5s", false, 0, "5s"},
        {"0x10", false, 0, "0x10"},  // not 10 (nor 16): no prefixes in a decimal word
        {"-", false, 0, "-"},
        {"--3", false, 0, "--3"},
        {"2147483648", false, 0, "2147483648"},
    };
    test_thread_run([&] {
        for (const Case& c : cases) {
            VornString* args = vorn_string_alloc_set_str(c.args);
            // No row expects 99, so finding it afterwards shows that a failed read did not write
            // its output.
            int32_t value = 99;
            EXPECT_EQ(args_read_int_and_trim(args, &value), c.ok) << c.args;
            EXPECT_EQ(value, c.ok ? c.value : 99) << c.args;
            EXPECT_EQ(text(args), c.left) << c.args;
            vorn_string_free(args);
        }
    });
}

TEST(CliArgs, ReadStringTakesTheFirstWordAndTrims) {
    struct Case {
        const char* args;
        bool ok;
        const char* word;
        const char* left;
    };
    // With an empty first word the call fails, the word stays empty and the arguments keep their
    // leading space.
    const Case cases[] = {
        {"one   two  ", true, "one", "two"},
        {"one", true, "one", ""},
        {"one\ttwo", true, "one\ttwo", ""},  // only a space ends a word
        {" x", false, "", " x"},
        {"", false, "", ""},
    };
    test_thread_run([&] {
        for (const Case& c : cases) {
            VornString* args = vorn_string_alloc_set_str(c.args);
            VornString* word = vorn_string_alloc();
            EXPECT_EQ(args_read_string_and_trim(args, word), c.ok) << c.args;
            EXPECT_EQ(text(word), c.word) << c.args;
            EXPECT_EQ(text(args), c.left) << c.args;
            vorn_string_free(word);
            vorn_string_free(args);
        }
    });
}

TEST(CliArgs, ReadHexBytesNeedsExactlyTwoDigitsPerByte) {
    struct Case {
        const char* args;
        size_t count;
        bool ok;
        std::string bytes;
    };
    // The first word must have exactly twice as many digits as bytes are wanted: for 2 bytes
    // "0aFF" fits, "0aF" is one short and "0aFFE" one too long. For 0 bytes the word must be
    // empty, so " x" passes and "ab" does not.
    const Case cases[] = {
        {"0aFF rest", 2, true, "\x0a\xff"},
        {"0aF", 2, false, ""},
        {"0aFFE", 2, false, ""},
        {"0aZZ", 2, false, ""},
        {" 0aFF", 2, false, ""},
        {"", 0, true, ""},
        {" x", 0, true, ""},
        {"ab", 0, false, ""},
    };
    test_thread_run([&] {
        for (const Case& c : cases) {
            VornString* args = vorn_string_alloc_set_str(c.args);
            uint8_t bytes[4] = {};
            EXPECT_EQ(args_read_hex_bytes(args, bytes, c.count), c.ok) << c.args;
            // The buffer is compared on success only; what it holds after a failure is left open.
            if (c.ok) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), c.count), c.bytes) << c.args;
            }
            EXPECT_EQ(text(args), c.args) << "args are not changed";
            vorn_string_free(args);
        }
    });
}

TEST(CliCommand, EtxPollNeverWaitsReadsOneCharacterAndKeepsOtherKeys) {
    struct Case {
        const char* name;
        std::string waiting;
        bool break_pipe;
        int polls;
        bool expected;  // of the last poll
        size_t left;    // in the pipe
        // What the polls took out of the pipe and set aside, in the order typed; a Ctrl+C is not
        // among it.
        std::string held;
    };
    // Each poll takes at most one character. In "ab", Ctrl+C, "cd" the first two polls set a and b
    // aside, the third meets Ctrl+C and answers true, and the 2 bytes of "cd" are not touched. On
    // a broken pipe the answer is true without a read, so the q is still counted as left.
    const Case cases[] = {
        {"q waiting", "q", false, 1, false, 0, "q"},
        {"Ctrl+C waiting", "\x03", false, 1, true, 0, ""},
        {"Ctrl+C behind q", "q\x03", false, 1, false, 1, "q"},
        {"Ctrl+C behind q, second poll", "q\x03", false, 2, true, 0, "q"},
        {"keys behind Ctrl+C stay in the pipe", std::string("ab\x03") + "cd", false, 3, true, 2, "ab"},
        {"keys kept in order", "echo", false, 4, false, 0, "echo"},
        {"nothing waiting", "", false, 1, false, 0, ""},
        {"broken pipe", "q", true, 1, true, 1, ""},
    };
    for (const Case& c : cases) {
        test_thread_run([&] {
            PipeSideBundle pipe = pipe_alloc(64, 1);
            pipe_install_as_stdio(pipe.bobs_side);
            pipe_send(pipe.alices_side, c.waiting.data(), c.waiting.size());
            // Freeing the far end is what breaks the pipe, so the bytes have to be sent before it.
            // The clean-up below skips this end in that case, or it would be freed twice.
            if (c.break_pipe) pipe_free(pipe.alices_side);
            uint32_t start = vorn_get_tick();
            bool got = false;
            for (int i = 0; i < c.polls; i++) got = cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side);
            EXPECT_EQ(got, c.expected) << c.name;
            // Not even one tick may pass, also when the pipe is empty.
            EXPECT_EQ(vorn_get_tick() - start, 0u) << c.name;
            EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), c.left) << c.name;
            // Asked before the loop below, which empties the store.
            EXPECT_EQ(cli_command_has_held_keys(pipe.bobs_side), !c.held.empty()) << c.name;
            std::string held;
            char key = 0;
            while (cli_command_take_held_key(pipe.bobs_side, &key)) held += key;
            EXPECT_EQ(held, c.held) << c.name;
            vorn_thread_set_stdout_callback(nullptr, nullptr);
            vorn_thread_set_stdin_callback(nullptr, nullptr);
            if (!c.break_pipe) pipe_free(pipe.alices_side);
            pipe_free(pipe.bobs_side);
        });
    }
}

// A pipe end keeps only so many keys; Ctrl+C behind them still ends the command; each end keeps its own.
TEST(CliCommand, KeptKeysAreBoundedPerPipeEnd) {
    test_thread_run([] {
        PipeSideBundle one = pipe_alloc(256, 1);
        PipeSideBundle two = pipe_alloc(256, 1);
        pipe_install_as_stdio(one.bobs_side);
        // Ten keys more than an end keeps. The surplus must still be read from the pipe, otherwise
        // the Ctrl+C behind it would never be reached.
        const std::string typed(CLI_COMMAND_HELD_KEYS_MAX + 10, 'x');
        pipe_send(one.alices_side, typed.data(), typed.size());
        pipe_send(one.alices_side, "\x03", 1);
        size_t polls = 0;
        while (!cli_is_pipe_broken_or_is_etx_next_char(one.bobs_side)) polls++;
        // Only polls that answered false are counted, one for each x; the one that met Ctrl+C is
        // not.
        EXPECT_EQ(polls, typed.size());

        pipe_install_as_stdio(two.bobs_side);
        pipe_send(two.alices_side, "yz", 2);
        // The first end still holds its keys at this point, so a store shared by both ends would
        // mix x with y and z.
        for (int i = 0; i < 2; i++) EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(two.bobs_side));
        std::string kept;
        char key = 0;
        while (cli_command_take_held_key(one.bobs_side, &key)) kept += key;
        EXPECT_EQ(kept, std::string(CLI_COMMAND_HELD_KEYS_MAX, 'x'));
        kept.clear();
        while (cli_command_take_held_key(two.bobs_side, &key)) kept += key;
        EXPECT_EQ(kept, "yz");
        vorn_thread_set_stdout_callback(nullptr, nullptr);
        vorn_thread_set_stdin_callback(nullptr, nullptr);
        for (PipeSideBundle* p : {&one, &two}) {
            pipe_free(p->alices_side);
            pipe_free(p->bobs_side);
        }
    });
}

TEST(CliCommand, UsageTexts) {
    test_thread_run([] {
        PipeSideBundle pipe = pipe_alloc(256, 1);
        pipe_install_as_stdio(pipe.bobs_side);
        cli_print_usage("top", "[interval]", nullptr);
        // The text may still sit in the stdout buffer; it has to be flushed into the pipe before
        // the other end is read.
        fflush(stdout);
        cli_print_usage("netstat", "[-c]", "x");
        fflush(stdout);
        char buffer[256];
        // Asks for no more than is waiting, so the read has nothing to wait for.
        size_t n = pipe_receive(pipe.alices_side, buffer, pipe_bytes_available(pipe.alices_side));
        // A null option leaves out the complaint line. Neither usage text ends in a line break,
        // which is why the second call's output follows "[interval]" directly.
        EXPECT_EQ(std::string(buffer, n),
                  "usage: top [interval]"
                  "netstat: illegal option -- x\r\nusage: netstat [-c]");
        vorn_thread_set_stdout_callback(nullptr, nullptr);
        vorn_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

}  // namespace

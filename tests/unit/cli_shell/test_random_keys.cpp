#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "memmgr.h"
#include "shell_fixture.h"
#include "test_thread.h"

// Random key strings against a live shell: whatever a terminal sends, the
// shell writes only text and well-formed control sequences and still answers
// Ctrl+C with a fresh prompt. Seeded, so a failure replays. By hand:
//   KELU_CLI_RANDOM_STRINGS=1000000 KELU_CLI_RANDOM_BUDGET_S=0 test_cli_shell --gtest_filter='*Random*'
// (budget 0: no limit). In CI the run stops after its budget of host time.

namespace {

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = getenv(name);
    return text != nullptr ? strtoull(text, nullptr, 10) : fallback;
}

const char* const kTokens[] = {
    "\e[A", "\e[B", "\e[C", "\e[D",  "\e[H",  "\e[F",    "\e[1;5D", "\e[1;5C", "\e[1;3A", "\e\e",
    "\e",   "\e[",  "\e[1", "\e[1;", "\e[3~", "\e[200~", "\eO",     "\eOA",    "\r",      "\t",
    "\x08", "\x7f", "\x03", "\x17",  "\x0c",  "\n",      "e",       "ec",      "echo ",   "h",
    "he",   "help", "?",    "x",     " ",     "  ",      "a b",
};

std::string random_keys(std::mt19937& random) {
    std::string keys;
    size_t count = 1 + random() % 16;
    for (size_t i = 0; i < count; i++) {
        uint32_t pick = random() % 10;
        if (pick < 2) {
            keys += static_cast<char>(random() % 256);  // any byte at all
        } else if (pick < 4) {
            keys += static_cast<char>(0x20 + random() % 0x5F);
        } else {
            keys += kTokens[random() % (sizeof kTokens / sizeof kTokens[0])];
        }
    }
    return keys;
}

// Text, CR, LF, bell, and ESC only as the start of "ESC [ params final".
std::string first_bad_byte(const std::string& out) {
    for (size_t i = 0; i < out.size(); i++) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == 0x1b) {
            size_t j = i + 1;
            if (j >= out.size() || out[j] != '[') return "ESC without [ at " + std::to_string(i);
            j++;
            while (j < out.size() && out[j] >= 0x30 && out[j] <= 0x3f) j++;
            if (j >= out.size() || out[j] < 0x40 || out[j] > 0x7e)
                return "unfinished sequence at " + std::to_string(i);
            i = j;
        } else if (!(c >= 0x20 && c <= 0x7e) && c != '\r' && c != '\n' && c != '\a') {
            return "byte " + std::to_string(c) + " at " + std::to_string(i);
        }
    }
    return "";
}

TEST(CliShellRandomKeys, TheShellSurvivesAnyKeys) {
    const uint64_t strings = env_number("KELU_CLI_RANDOM_STRINGS", 200000);
    const uint64_t budget_s = env_number("KELU_CLI_RANDOM_BUDGET_S", 20);
    const uint32_t seed = static_cast<uint32_t>(env_number("KELU_CLI_RANDOM_SEED", 17));
    uint64_t done = 0, restarts = 0;
    auto begin = std::chrono::steady_clock::now();
    test_thread_run([&] {
        ScopedRegistry registry(cli_registry_alloc());
        cli_registry_add_command(registry, "echo", CliCommandFlagDefault, shell_commands::echo, nullptr);
        std::mt19937 random(seed);
        size_t heap_before = memmgr_get_free_heap();
        auto shell = std::make_unique<ShellFixture>(registry);
        for (; done < strings; done++) {
            if (budget_s != 0 && std::chrono::steady_clock::now() - begin > std::chrono::seconds(budget_s))
                break;
            std::string keys = random_keys(random);
            // 15 ms of quiet: past the escape time-out, so every string ends decoded.
            shell->type(keys);
            std::string out = shell->read(15);
            shell->type("\x03");
            out += shell->read(15);
            std::string bad = first_bad_byte(out);
            ASSERT_EQ(bad, "") << "string " << done << ": " << shell_visible(keys) << " gave "
                               << shell_visible(out);
            if (pipe_state(shell->terminal()) == PipeStateBroken) {
                // exit or Ctrl+D: a fresh shell for the next string.
                shell.reset();
                shell = std::make_unique<ShellFixture>(registry);
                restarts++;
                continue;
            }
            const std::string prompt = "^C\r\n917>: ";
            ASSERT_TRUE(out.size() >= prompt.size() &&
                        out.compare(out.size() - prompt.size(), prompt.size(), prompt) == 0)
                << "string " << done << ": " << shell_visible(keys) << " gave " << shell_visible(out);
        }
        shell.reset();
        EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    });
    std::cout << "random key strings: " << done << " (seed " << seed << ", " << restarts
              << " shells ended by exit)" << std::endl;
}

}  // namespace

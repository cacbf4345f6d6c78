#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_fixture.h"
#include "test_thread.h"

namespace {

using Names = std::vector<std::string>;

std::string padded(const std::string& name) {
    return name + std::string(name.size() < 30 ? 30 - name.size() : 0, ' ');
}

std::string column_move(size_t column) {
    return "\e[" + std::to_string(column) + "G";
}

// The list as Tab opens it, the first name highlighted, the cursor back at column.
std::string list_bytes(const Names& names, size_t column) {
    std::string out = "\n\r";
    for (size_t i = 0; i < names.size(); i++) {
        out += i == 0 ? "\e[7m" + padded(names[i]) + "\e[0m" : padded(names[i]);
        if (i % 3 == 2) out += "\r\n";
    }
    if (names.empty()) out += "\e[31mno completions\e[0m";
    return out + "\e[0J\e[" + std::to_string(names.size() / 3 + 1) + "A" + column_move(column);
}

std::string rows(const char* direction, size_t index) {
    return index > 2 ? "\e[" + std::to_string(index / 3) + direction : "";
}

// The highlight moving from old to next, the cursor back at column.
std::string move_bytes(const Names& names, size_t old, size_t next, size_t column) {
    return "\n\r" + rows("B", old) + column_move(old % 3 * 30 + 1) + padded(names[old]) + rows("A", old) +
           "\e[1G" + rows("B", next) + column_move(next % 3 * 30 + 1) + "\e[7m" + padded(names[next]) +
           "\e[0m" + "\e[" + std::to_string(next / 3 + 1) + "A" + column_move(column);
}

TEST(CliShellCompletions, MainShellCandidates) {
    struct Case {
        const char* typed;
        Names candidates;
    };
    const Names all = {"ble_ibeacon",
                       "ble_per_test",
                       "ble_test",
                       "ble_usart_echo",
                       "crash",
                       "crypto",
                       "crypto_test",
                       "device_info",
                       "echo",
                       "free",
                       "free_blocks",
                       "log",
                       "netstat",
                       "nvm_test",
                       "top",
                       "uptime",
                       "wifi_calibration",
                       "wifi_cli_test",
                       "wifi_rf_test",
                       "?",
                       "exit",
                       "help"};
    const Case cases[] = {
        {"he", {"help"}},
        {"l", {"log"}},
        {"t", {"top"}},
        {"u", {"uptime"}},
        {"d", {"device_info"}},
        {"?", {"?"}},
        {"  to", {"top"}},
        {"fr", {"free", "free_blocks"}},
        {"e", {"echo", "exit"}},
        {"n", {"netstat", "nvm_test"}},
        {"c", {"crash", "crypto", "crypto_test"}},
        {"wifi", {"wifi_calibration", "wifi_cli_test", "wifi_rf_test"}},
        {"ble", {"ble_ibeacon", "ble_per_test", "ble_test", "ble_usart_echo"}},
        {"", all},
        {"x", {}},
        {"a b", {}},  // the cursor is in the arguments
        {"free ", {}},
        {"Free", {}},
    };
    test_thread_run([&] {
        ScopedRegistry registry(main_shell_registry());
        for (const Case& c : cases) {
            ShellFixture shell(registry);
            std::string typed = c.typed;
            std::string out = shell.session(typed + "\t");
            std::string expected;
            if (c.candidates.size() == 1) {
                size_t start = typed.find_first_not_of(' ');
                expected = typed + "\e[7G" + typed.substr(0, start) + c.candidates[0] + "\e[0K";
            } else {
                expected = typed + list_bytes(c.candidates, 6 + typed.size() + 1);
            }
            EXPECT_EQ(shell_visible(out), shell_visible(expected)) << c.typed;
        }
    });
}

TEST(CliShellCompletions, ExactBytesOfTheMainShell) {
    struct Case {
        const char* keys;
        const char* output;
    };
    const Case cases[] = {
        {"he\t", "he\e[7Ghelp\e[0K"},
        {"he\tx", "he\e[7Ghelp\e[0Kx"},  // completed at once: no list to close
        {"free \t\e\e", "free \n\r\e[31mno completions\e[0m\e[0J\e[1A\e[12G\e[12G\e[0J\e[12G"},
        {"fr\t",
         "fr\n\r\e[7mfree                          \e[0mfree_blocks                   \e[0J\e[1A\e[9G"},
        {"x\t\t", "x\n\r\e[31mno completions\e[0m\e[0J\e[1A\e[8G"},  // Tab moves in an empty list: nothing
    };
    test_thread_run([&] {
        ScopedRegistry registry(main_shell_registry());
        for (const Case& c : cases) {
            ShellFixture shell(registry);
            EXPECT_EQ(shell_visible(shell.session(c.keys)), shell_visible(c.output)) << c.keys;
        }
    });
}

TEST(CliShellCompletions, TheHighlightMovesThroughColumnsAndWraps) {
    struct Step {
        const char* key;
        size_t selected;
    };
    // Five names: rows of 3 and 2.
    const Step steps[] = {
        {"\e[D", 4},  // Left on the first wraps to the last
        {"\e[C", 0},  // Right on the last wraps to the first
        {"\e[A", 2},  // Up from the first row: the last row of the previous column (the last column)
        {"\e[B", 0},  // Down past the last column's last row: the top of column 0
        {"\t", 1},    // Tab is Right
        {"\e[B", 4}, {"\e[B", 2},  // Down from 4: the top of the next column
        {"\e[C", 3}, {"\e[A", 0}, {"\e[A", 2},
    };
    test_thread_run([&] {
        ScopedRegistry registry(cli_registry_alloc());
        const Names names = {"aa", "ab", "ac", "ad", "ae"};
        for (const std::string& name : names) {
            cli_registry_add_command(registry, name.c_str(), CliCommandFlagDefault, shell_commands::echo,
                                     nullptr);
        }
        ShellFixture shell(registry);
        EXPECT_EQ(shell_visible(shell.session("a\t")), shell_visible("a" + list_bytes(names, 8)));
        size_t selected = 0;
        for (const Step& step : steps) {
            EXPECT_EQ(shell_visible(shell.session(step.key)),
                      shell_visible(move_bytes(names, selected, step.selected, 8)))
                << shell_visible(step.key) << " from " << selected;
            selected = step.selected;
        }
        // Enter takes the highlighted name without running it; the next Enter runs it.
        EXPECT_EQ(shell_visible(shell.session("\r")), shell_visible("\e[7Gac\e[0K\e[9G\e[0J\e[9G"));
        EXPECT_EQ(shell_visible(shell.session("\r")), shell_visible("\r\n\r\n\r\n917>: "));
        // Any other key closes the list and is handled as usual.
        shell.session("a\t");
        EXPECT_EQ(shell_visible(shell.session("x")), shell_visible("\e[8G\e[0J\e[8Gx"));
        EXPECT_EQ(shell_visible(shell.session("\x7f\t\e")),
                  shell_visible("\e[1D\e[0K" + list_bytes(names, 8) + "\e[8G\e[0J\e[8G"));
    });
}

TEST(CliShellCompletions, CompletingInsideAWordReplacesTheWholeWord) {
    test_thread_run([] {
        ScopedRegistry registry(main_shell_registry());
        ShellFixture shell(registry);
        const Names names = {"free", "free_blocks"};
        // "fr|ee": the list is of what stands before the cursor, and the
        // moves end at the cursor, not at the line's end.
        EXPECT_EQ(shell_visible(shell.session("free -x\e[H\e[C\e[C\t")),
                  shell_visible("free -x\e[7G\e[1C\e[1C" + list_bytes(names, 9)));
        EXPECT_EQ(shell_visible(shell.session("\e[C")), shell_visible(move_bytes(names, 0, 1, 9)));
        EXPECT_EQ(shell_visible(shell.session("\r")),
                  shell_visible("\e[7Gfree_blocks -x\e[0K\e[21G\e[0J\e[18G"));
        EXPECT_EQ(shell.redraw(), "917>: free_blocks -x\e[18G");
    });
}

TEST(CliShellCompletions, CompletingARecalledLineLeavesHistoryAlone) {
    test_thread_run([] {
        ScopedRegistry registry(main_shell_registry());
        ShellFixture shell(registry);
        shell.session("free\r");
        shell.session("echo\r");
        EXPECT_EQ(shell_visible(shell.session("\e[A\e[A\t")),
                  shell_visible("\e[1G917>: echo\e[0K\e[1G917>: free\e[0K" +
                                list_bytes({"free", "free_blocks"}, 11)));
        EXPECT_EQ(shell_visible(shell.session("\e[C\r")),
                  shell_visible(move_bytes({"free", "free_blocks"}, 0, 1, 11) +
                                "\e[7Gfree_blocks\e[0K\e[18G\e[0J\e[18G"));
        // The stored entries are as they were.
        EXPECT_EQ(shell_visible(shell.session("\x03\e[A\e[A")),
                  shell_visible("^C\r\n917>: \e[1G917>: echo\e[0K\e[1G917>: free\e[0K"));
    });
}

}  // namespace

/*
 * Checks what becomes of text that other threads ask a shell to print: how it looks on the
 * terminal, and which status and waiting time the caller gets back. Each test sets up a registry
 * and a shell on a test thread, starts its notifiers through notify_later and joins them before it
 * looks at their results, since only the join orders those reads after the writes. The shell is
 * met idle, busy with a command, ending, ended and not yet started.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel.h"
#include "shell_fixture.h"
#include "test_thread.h"

namespace {

// A fresh prompt begins with a line break; the one redrawn after a notification starts with
// "\e[1G" instead and rewrites its line in place.
const char kPrompt[] = "\r\n917>: ";

// The status starts as an error, so a notifier that never ran cannot pass for one that printed.
struct Notified {
    VornStatus status = VornStatusError;
    uint32_t ticks = 0;
};

// Notifies from a thread of its own, as the tools' status threads do.
std::unique_ptr<TestThread> notify_later(CliShell* shell, const char* text, Notified* result) {
    // The thread keeps bare pointers, so shell and result must outlive it; callers join before
    // either goes away. The string stays the notifier's own and is freed here whatever status came
    // back.
    return std::make_unique<TestThread>("Notifier", [shell, text, result] {
        VornString* string = vorn_string_alloc_set_str(text);
        uint32_t start = vorn_get_tick();
        result->status = cli_shell_notification_print(shell, string);
        result->ticks = vorn_get_tick() - start;
        vorn_string_free(string);
    });
}

std::string tagged(const char* tag, const char* text) {
    return std::string("\e[96m[") + tag + "]\e[0m " + text + "\e[0m\e[0K\r\n";
}

TEST(CliShellNotification, PrintsTaggedLinesAboveTheInputLine) {
    struct Case {
        const char* text;
        const char* prompt;
        std::string output;
    };
    // Only "\r\n" splits lines, and a trailing one yields an empty tagged line. The last number is
    // the cursor column: "917>: " is 6 wide plus 2 for "ab", hence 9; without a prompt ">: " gives
    // 3 + 2, hence 6.
    const Case cases[] = {
        {"a\r\nb", "917", "\e[1G" + tagged("917", "a") + tagged("917", "b") + "\e[1G917>: ab\e[0K\e[9G"},
        {"a\r\n", "917", "\e[1G" + tagged("917", "a") + tagged("917", "") + "\e[1G917>: ab\e[0K\e[9G"},
        {"one line", nullptr, "\e[1G" + tagged("notification", "one line") + "\e[1G>: ab\e[0K\e[6G"},
        {"a\nb\r", "917", "\e[1G" + tagged("917", "a\nb\r") + "\e[1G917>: ab\e[0K\e[9G"},
    };
    test_thread_run([&] {
        ScopedRegistry registry(cli_registry_alloc());
        for (const Case& c : cases) {
            ShellFixture shell(registry, c.prompt);
            shell.session("ab");
            Notified result;
            auto notifier = notify_later(shell.shell(), c.text, &result);
            notifier->join();
            EXPECT_EQ(result.status, VornStatusOk) << c.text;
            EXPECT_EQ(shell_visible(shell.read()), shell_visible(c.output)) << c.text;
        }
    });
}

TEST(CliShellNotification, AShownCompletionListIsRedrawnToo) {
    test_thread_run([] {
        ScopedRegistry registry(cli_registry_alloc());
        cli_registry_add_command(registry, "aa", CliCommandFlagDefault, shell_commands::nothing, nullptr);
        cli_registry_add_command(registry, "ab", CliCommandFlagDefault, shell_commands::nothing, nullptr);
        ShellFixture shell(registry);
        // "917>: a" fills 7 columns, so after drawing the list the cursor goes up one line and to
        // column 8.
        std::string list =
            "\n\r\e[7maa                            \e[0mab                            \e[0J\e[1A\e[8G";
        EXPECT_EQ(shell_visible(shell.session("a\t")), shell_visible("a" + list));
        Notified result;
        notify_later(shell.shell(), "n", &result)->join();
        EXPECT_EQ(result.status, VornStatusOk);
        EXPECT_EQ(shell_visible(shell.read()),
                  shell_visible("\e[1G" + tagged("917", "n") + "\e[1G917>: a\e[0K\e[8G" + list));
    });
}

TEST(CliShellNotification, ABusyShellLetsTheNotifierGoAfterOneSecond) {
    test_thread_run([] {
        ScopedRegistry registry(cli_registry_alloc());
        cli_registry_add_command(registry, "spin", CliCommandFlagDefault, shell_commands::spin, nullptr);
        ShellFixture shell(registry);
        shell.session("spin\r");
        // More notifiers than the request queue holds: none stops the system,
        // each is told after 1000 ms that its text was not printed.
        Notified results[6];
        std::vector<std::unique_ptr<TestThread>> notifiers;
        for (Notified& result : results) notifiers.push_back(notify_later(shell.shell(), "late", &result));
        for (auto& notifier : notifiers) notifier->join();
        // Six waits served in turn would add up to 6000 ticks; the upper bound shows that they run
        // side by side.
        for (const Notified& result : results) {
            EXPECT_EQ(result.status, VornStatusErrorTimeout);
            EXPECT_GE(result.ticks, 1000u);
            EXPECT_LE(result.ticks, 1010u);
        }
        // Given up, they are not printed later either.
        EXPECT_EQ(shell_visible(shell.session("\x03")), shell_visible(std::string("stopped\r\n") + kPrompt));
    });
}

TEST(CliShellNotification, AnEndingShellReleasesItsNotifiersAtOnce) {
    test_thread_run([] {
        ScopedRegistry registry(cli_registry_alloc());
        cli_registry_add_command(registry, "spin", CliCommandFlagDefault, shell_commands::spin, nullptr);
        ShellFixture shell(registry);
        shell.session("spin\r");
        Notified results[3];
        std::vector<std::unique_ptr<TestThread>> notifiers;
        for (Notified& result : results) notifiers.push_back(notify_later(shell.shell(), "bye", &result));
        // Long enough for the notifiers to be waiting, yet far short of their 1000 ms limit, so a
        // return within 200 ticks comes from the shell's end and not from the time-out.
        vorn_delay_ms(100);
        shell.hang_up();
        for (auto& notifier : notifiers) notifier->join();
        for (const Notified& result : results) {
            EXPECT_EQ(result.status, VornStatusErrorResource);
            EXPECT_LE(result.ticks, 200u);
        }
        shell.join();
        // A shell that has ended refuses at once.
        Notified after;
        notify_later(shell.shell(), "gone", &after)->join();
        EXPECT_EQ(after.status, VornStatusErrorResource);
        EXPECT_EQ(after.ticks, 0u);
    });
}

TEST(CliShellNotification, ANotificationBeforeTheShellRunsWaitsForIt) {
    test_thread_run([] {
        ScopedRegistry registry(cli_registry_alloc());
        ShellFixture shell(registry, "917", false);
        Notified result;
        auto notifier = notify_later(shell.shell(), "early", &result);
        // Gives the notifier time to ask before start(); the text must still come out after the
        // banner and the first prompt.
        vorn_delay_ms(20);
        shell.start();
        notifier->join();
        EXPECT_EQ(result.status, VornStatusOk);
        EXPECT_EQ(shell_visible(shell.banner()),
                  shell_visible(std::string(kShellFixtureMotd) + kPrompt + "\e[1G" + tagged("917", "early") +
                                "\e[1G917>: \e[0K\e[7G"));
    });
}

}  // namespace

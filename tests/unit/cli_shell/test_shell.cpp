/*
 * Drives whole shells through a pipe, typing keys at the terminal end and comparing the bytes that
 * come back, echo and prompts included. The tests follow a shell from banner to exit, the threads
 * its commands run on, and who gets the keys typed while a command runs. Others cover held input,
 * the help list, exclusive commands and calls that must stop the system. The order of steps
 * matters: a command that is still running keeps later keys from the editor until it returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "FreeRTOS.h"
#include "task.h"

#include "cli_command.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"
#include "shell_fixture.h"
#include "test_thread.h"

namespace {

// The prompt brings its own line break, so a command's output needs none at its end: print_mine
// shows up as "mine" followed directly by this string.
const char kPrompt[] = "\r\n917>: ";

// Written on whichever thread runs the command and read by the test after session() has returned;
// there is no lock.
std::string g_thread_name;
// A null handle asks FreeRTOS for the calling task's own name, which tells the test where the
// command was run.
void record_thread(PipeSide*, VornString*, void*) {
    g_thread_name = pcTaskGetName(nullptr);
}

void print_mine(PipeSide*, VornString*, void*) {
    printf("mine");
}

void print_hidden(PipeSide*, VornString*, void*) {
    printf("hidden\r\n");
}

// "where" and "here" share one function and differ only in their flag, so a difference in the
// recorded thread name is the flag's doing. The caller takes over the registry; the tests hand it
// to a ScopedRegistry.
CliRegistry* test_registry() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "echo", CliCommandFlagDefault, shell_commands::echo, nullptr);
    cli_registry_add_command(registry, "ask", CliCommandFlagDefault, shell_commands::ask, nullptr);
    cli_registry_add_command(registry, "spin", CliCommandFlagDefault, shell_commands::spin, nullptr);
    cli_registry_add_command(registry, "flood", CliCommandFlagDefault, shell_commands::flood, nullptr);
    cli_registry_add_command(registry, "nap", CliCommandFlagDefault, shell_commands::nap, nullptr);
    cli_registry_add_command(registry, "where", CliCommandFlagDefault, record_thread, nullptr);
    cli_registry_add_command(registry, "here", CliCommandFlagUseShellThread, record_thread, nullptr);
    cli_registry_add_command(registry, "quiet", CliCommandFlagDontAttachStdio, print_hidden, nullptr);
    return registry;
}

TEST(CliShell, StartsWithBannerAndPromptAndEndsOnExit) {
    test_thread_run(
        [] {
            // The Started and Stopped lines looked for below are logged at debug level, marked
            // [D], so the level has to admit them before the first shell starts.
            vorn_log_set_level(VornLogLevelDebug);
            ScopedRegistry registry(test_registry());
            {
                ShellFixture shell(registry);
                EXPECT_EQ(shell_visible(shell.banner()),
                          shell_visible(std::string(kShellFixtureMotd) + kPrompt));
                // No prompt after exit; the shell ends by itself and frees its end.
                EXPECT_EQ(shell_visible(shell.session("exit\r")), shell_visible("exit\r\n"));
                shell.join();
                // The test still holds the terminal end, so it can ask for the state after the
                // shell is gone; broken means that the shell has freed its own end.
                EXPECT_EQ(pipe_state(shell.terminal()), PipeStateBroken);
            }
            std::string log = vorn_test_log();
            size_t started = log.find("[D][CliShell] \e[0mStarted\r\n");
            size_t stopped = log.find("[D][CliShell] \e[0mStopped\r\n");
            EXPECT_NE(started, std::string::npos) << log;
            EXPECT_NE(stopped, std::string::npos) << log;
            // Positions in the log stand for time here: the start must have been logged before the
            // stop.
            EXPECT_LT(started, stopped);
            {
                ShellFixture shell(registry);
                // Ctrl+D ends the shell even with "ab" unfinished on the line, and no new prompt
                // follows.
                EXPECT_EQ(shell_visible(shell.session("ab\x04")), shell_visible("ab^D"));
                shell.join();
                EXPECT_EQ(pipe_state(shell.terminal()), PipeStateBroken);
            }
            {
                // The shell of the given prompt-less kind.
                ShellFixture shell(registry, nullptr);
                EXPECT_EQ(shell_visible(shell.banner()),
                          shell_visible(std::string(kShellFixtureMotd) + "\r\n>: "));
                // Ctrl+L clears the screen and the scrollback, goes to the top left corner and
                // redraws the line. ">: ab" is 5 wide, so the cursor ends in column 6.
                EXPECT_EQ(shell_visible(shell.session("ab\x0c")),
                          shell_visible("ab\e[2J\e[3J\e[1;1H>: ab\e[6G"));
            }
        },
        32768);
}

TEST(CliShell, EndsWhenTheOtherEndGoesAfterTypedKeysAreProcessed) {
    test_thread_run([] {
        // The command gets the address of this counter, so it is declared ahead of the shell and
        // outlives it.
        int runs = 0;
        ScopedRegistry registry(cli_registry_alloc());
        cli_registry_add_command(registry, "count", CliCommandFlagDefault, shell_commands::count, &runs);
        {
            ShellFixture shell(registry);
            // Nothing waits between typing and hanging up, so the shell can meet the break with
            // both lines still in the pipe. It must run them first, which the count of 2 proves.
            shell.type("count\rcount\r");
            shell.hang_up();
            shell.join();
        }
        EXPECT_EQ(runs, 2);
    });
}

TEST(CliShell, ABrokenPipeBeforeStartEndsAtOnceQuietly) {
    test_thread_run([] {
        ScopedRegistry registry(cli_registry_alloc());
        // Measured after the registry exists, so the comparison at the end covers only the shell
        // and the two pipe ends.
        size_t before = memmgr_get_free_heap();
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        CliShell* shell = cli_shell_alloc([](void*) { ADD_FAILURE() << "no banner"; }, nullptr,
                                          pipe.bobs_side, registry, nullptr);
        // From here the shell's end of the pipe belongs to the shell, and the test frees only the
        // other one. This has to come before the start, as the call stops the system on a running
        // shell.
        cli_shell_free_pipe_on_exit(shell);
        pipe_free(pipe.alices_side);
        cli_shell_start(shell);
        cli_shell_join(shell);
        cli_shell_free(shell);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

TEST(CliShell, CommandsRunInTheirOwnThreadUnlessTheyAskForTheShells) {
    test_thread_run([] {
        ScopedRegistry registry(test_registry());
        ShellFixture shell(registry);
        shell.session("where\r");
        EXPECT_EQ(g_thread_name, "where");
        shell.session("here\r");
        EXPECT_EQ(g_thread_name, "CliShell");
        // Without the pipe as its stdio, a command's output goes to the log.
        EXPECT_EQ(shell_visible(shell.session("quiet\r")), shell_visible(std::string("quiet\r\n") + kPrompt));
        EXPECT_NE(vorn_test_log().find("hidden\r\n"), std::string::npos);
    });
}

TEST(CliShell, CommandsReadTheirInputAndStopOnCtrlC) {
    test_thread_run([] {
        ScopedRegistry registry(test_registry());
        ShellFixture shell(registry);
        // No prompt yet: the command is still waiting for its input. The "hello" typed next is not
        // echoed either, because the editor does not see those keys.
        EXPECT_EQ(shell.session("ask\r"), "ask\r\n");
        EXPECT_EQ(shell_visible(shell.session("hello\r")),
                  shell_visible(std::string("got hello\r\n") + kPrompt));

        EXPECT_EQ(shell.session("spin\r"), "spin\r\n");
        // Keys typed while it runs reach the editor only once it has stopped; Ctrl+C was the command's.
        EXPECT_EQ(shell.session("xyz"), "");
        EXPECT_EQ(shell_visible(shell.session("\x03")),
                  shell_visible(std::string("stopped\r\n") + kPrompt + "xyz"));
        // The redraw shows that the keys are really in the editor's line and were not just echoed:
        // 6 columns of prompt plus 3 typed put the cursor in column 10.
        EXPECT_EQ(shell_visible(shell.redraw()), shell_visible("917>: xyz\e[10G"));
    });
}

TEST(CliShell, KeysTypedWhileACommandRunsWaitForTheShell) {
    test_thread_run([] {
        ScopedRegistry registry(test_registry());
        ShellFixture shell(registry);
        shell.type("nap\r");
        // Lets the command start, so that the next line is typed while it runs and not ahead of
        // it.
        vorn_delay_ms(20);
        shell.type("echo z\r");
        EXPECT_EQ(shell_visible(shell.read(150)),
                  shell_visible(std::string("nap\r\nslept\r\n") + kPrompt + "echo z\r\nz\r\n" + kPrompt));
    });
}

// A command that looks for Ctrl+C once and returns, as `top 0` does.
void glance(PipeSide* pipe, VornString*, void*) {
    // The check has to take a key from the pipe to look at it. If that key is not Ctrl+C it still
    // belongs to the shell, which must get it back ahead of the keys behind it.
    printf(cli_is_pipe_broken_or_is_etx_next_char(pipe) ? "stop\r\n" : "looked\r\n");
}

TEST(CliShell, KeysACommandReadWhileLookingForCtrlCReachTheShellInOrder) {
    test_thread_run([] {
        ScopedRegistry registry(test_registry());
        cli_registry_add_command(registry, "glance", CliCommandFlagDefault, glance, nullptr);
        ShellFixture shell(registry);
        // Typed ahead in one piece: the command reads the 'e' of echo, the shell gets it back first.
        EXPECT_EQ(
            shell_visible(shell.session("glance\recho abc\r")),
            shell_visible(std::string("glance\r\nlooked\r\n") + kPrompt + "echo abc\r\nabc\r\n" + kPrompt));
        // A kept key that runs a command, and keys behind it still in the pipe.
        EXPECT_EQ(shell_visible(shell.session("glance\r\rglance\rx")),
                  shell_visible(std::string("glance\r\nlooked\r\n") + kPrompt + kPrompt +
                                "glance\r\nlooked\r\n" + kPrompt + "x"));
        // What a polling command read before its Ctrl+C, a whole command line among it.
        EXPECT_EQ(shell_visible(shell.session("\x03spin\r")),
                  shell_visible("^C" + std::string(kPrompt) + "spin\r\n"));
        // spin reads one key per 10 ms poll: the output starts after the ninth.
        shell.type("echo z\rab\x03");
        // Nine keys precede the Ctrl+C, and at one per 10 ms poll that means about 90 ms without
        // output, so the read must sit through a longer silence than that.
        EXPECT_EQ(shell_visible(shell.read(150)),
                  shell_visible(std::string("stopped\r\n") + kPrompt + "echo z\r\nz\r\n" + kPrompt + "ab"));
        EXPECT_EQ(shell_visible(shell.redraw()), shell_visible("917>: ab\e[9G"));
    });
}

TEST(CliShell, HeldInputWaitsForTheRelease) {
    test_thread_run([] {
        ScopedRegistry registry(test_registry());
        ShellFixture shell(registry, "917", false);
        // Held before the start, so that no key can slip through to the editor first.
        cli_shell_hold_input(shell.shell());
        shell.start();
        EXPECT_EQ(shell.banner(), std::string(kShellFixtureMotd) + kPrompt);
        shell.type("late\r");
        // The line stays unprocessed and is not even echoed.
        EXPECT_EQ(shell.read(), "");
        // What the shell still does meanwhile: notifications.
        VornString* text = vorn_string_alloc_set_str("starting");
        EXPECT_EQ(cli_shell_notification_print(shell.shell(), text), VornStatusOk);
        vorn_string_free(text);
        EXPECT_EQ(shell_visible(shell.read()),
                  shell_visible("\e[1G\e[96m[917]\e[0m starting\e[0m\e[0K\r\n\e[1G917>: \e[0K\e[7G"));
        // Added only after "late" was typed, yet it is found: a held line is looked up when it is
        // processed and not when its keys arrive.
        cli_registry_add_command(registry, "late", CliCommandFlagDefault, print_mine, nullptr);
        cli_shell_release_input(shell.shell());
        EXPECT_EQ(shell_visible(shell.read()), shell_visible(std::string("late\r\nmine") + kPrompt));
    });
}

TEST(CliShell, OutputLargerThanThePipeArrivesWhole) {
    test_thread_run([] {
        ScopedRegistry registry(test_registry());
        ShellFixture shell(registry);
        EXPECT_EQ(shell.session("flood\r"), "flood\r\n" + shell_commands::flood_text() + kPrompt);
    });
}

TEST(CliShell, TheOtherEndGoneDuringACommandEndsTheShellAfterIt) {
    test_thread_run([] {
        ScopedRegistry registry(test_registry());
        ShellFixture shell(registry);
        shell.session("spin\r");
        // The time covers the command's return as well as the shell's end, since join() waits for
        // both.
        uint32_t start = vorn_get_tick();
        shell.hang_up();
        shell.join();
        // The command polls every 10 ms; the shell then sees the break at once.
        EXPECT_LE(vorn_get_tick() - start, 50u);
    });
}

TEST(CliShell, HelpListsTheGivenCommandsThenTheBuiltins) {
    test_thread_run([] {
        ScopedRegistry registry(cli_registry_alloc());
        for (const char* name : {"top", "echo", "free", "log"}) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault, shell_commands::nothing, nullptr);
        }
        ShellFixture shell(registry);
        auto column = [](const char* name) {
            // Pads to a column of 30, so "echo" gets 26 spaces. A name longer than 30 would make
            // the unsigned subtraction wrap around.
            return std::string(name) + std::string(30 - strlen(name), ' ');
        };
        // Three names to a row, filled from left to right: the given commands come first in
        // alphabetical order although they were added as top, echo, free, log, then the built-ins
        // ?, exit and help.
        std::string list = "Available commands:\r\n\e[32m" + column("echo") + column("free") + column("log") +
                           "\r\n" + column("top") + column("?") + column("exit") + "\r\n" + column("help") +
                           "\e[0m\r\nFind out more: docs/shell.md";
        EXPECT_EQ(shell_visible(shell.session("help\r")), shell_visible("help\r\n" + list + kPrompt));
        EXPECT_EQ(shell_visible(shell.session("?\r")), shell_visible("?\r\n" + list + kPrompt));

        // A given command hides the built-in of its name.
        cli_registry_add_command(registry, "help", CliCommandFlagDefault, print_mine, nullptr);
        EXPECT_EQ(shell_visible(shell.session("help\r")),
                  shell_visible(std::string("help\r\nmine") + kPrompt));
    });
}

TEST(CliShell, AnExclusiveCommandRunsOnceAcrossShells) {
    test_thread_run([] {
        ScopedRegistry registry(cli_registry_alloc());
        cli_registry_add_command(registry, "once", CliCommandFlagExclusive, shell_commands::spin, nullptr);
        // Both shells use the same registry. The second is refused while the first runs the
        // command, and gets it as soon as the first has stopped.
        ShellFixture first(registry);
        ShellFixture second(registry);
        EXPECT_EQ(first.session("once\r"), "once\r\n");
        EXPECT_EQ(
            shell_visible(second.session("once\r")),
            shell_visible(std::string("once\r\n\e[31mcommand `once` can only be run once, try closing other "
                                      "instances of the CLI shell\e[0m") +
                          kPrompt));
        EXPECT_EQ(shell_visible(first.session("\x03")), shell_visible(std::string("stopped\r\n") + kPrompt));
        EXPECT_EQ(second.session("once\r"), "once\r\n");
        EXPECT_EQ(shell_visible(second.session("\x03")), shell_visible(std::string("stopped\r\n") + kPrompt));
    });
}

TEST(CliShell, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        std::function<void(CliShell*)> misuse;
    };
    const Case cases[] = {
        {"prompt while running", [](CliShell* shell) { cli_shell_set_prompt(shell, "x"); }},
        {"pipe ownership while running", [](CliShell* shell) { cli_shell_free_pipe_on_exit(shell); }},
        {"free while running", [](CliShell* shell) { cli_shell_free(shell); }},
        {"null shell", [](CliShell*) { cli_shell_start(nullptr); }},
    };
    for (const Case& c : cases) {
        // The misuse ends the run inside this call, so the shell, its thread and both pipe ends
        // are left as they are. What remains to compare is the exit status and the log.
        VornTestDeath death = test_thread_run_death([&] {
            ScopedRegistry registry(cli_registry_alloc());
            PipeSideBundle pipe = pipe_alloc(1024, 1);
            CliShell* shell = cli_shell_alloc([](void*) {}, nullptr, pipe.bobs_side, registry, nullptr);
            cli_shell_start(shell);
            // Gives the shell's thread time to run. The other pipe end is kept open, since a break
            // would end the shell and "while running" would no longer hold.
            vorn_delay_ms(10);
            c.misuse(shell);
        });
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << c.name << ": " << death.log;
    }
}

}  // namespace

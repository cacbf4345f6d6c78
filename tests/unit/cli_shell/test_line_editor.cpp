/*
 * Checks the shell's line editor byte by byte: editing keys, Enter, history, escape timing, long
 * prompts and the length limit. Table tests go through run_cases, which gives each row a new
 * shell, compares the output and then, if asked, the line that Ctrl+L redraws. The other tests
 * send keys to one shell in steps, so each expectation depends on the line and history left by the
 * steps before it. Reordering those steps changes the expected bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli_shell_line.h"
#include "shell_fixture.h"
#include "test_thread.h"

namespace {

// The caller owns the result and wraps it in ScopedRegistry. echo prints its arguments unchanged,
// so the output shows exactly what the shell passed on.
CliRegistry* echo_registry() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "echo", CliCommandFlagDefault, shell_commands::echo, nullptr);
    return registry;
}

struct KeysCase {
    const char* name;
    // A std::string rather than a C string, because one case holds a zero byte and gives its
    // length, 7, explicitly. Literals are split before a "b" that follows a hex escape, since b is
    // a hex digit and would join the escape.
    std::string keys;
    std::string output;
    std::string
        line;  // the prompt, the line and the cursor column as Ctrl+L redraws them; empty: not checked
};

void run_cases(const std::vector<KeysCase>& cases) {
    test_thread_run([&] {
        ScopedRegistry registry(echo_registry());
        for (const KeysCase& c : cases) {
            // A new shell for each row keeps the line and history of one case out of the next. It
            // is destroyed at the end of the iteration, before the registry it uses.
            ShellFixture shell(registry);
            std::string out = shell.session(c.keys);
            EXPECT_EQ(shell_visible(out), shell_visible(c.output)) << c.name;
            if (!c.line.empty()) {
                // This sends another key, so it must come after the session's output has been
                // read. redraw strips the clear-screen bytes, which is why the expected text
                // begins at the prompt.
                EXPECT_EQ(shell_visible(shell.redraw()), shell_visible(c.line)) << c.name;
            }
        }
    });
}

// The prompt is "917>: ", 6 columns: the typed text starts in column 7.
TEST(CliShellLine, EditingKeys) {
    // A cursor at index i stands in column 7 + i. For the insert in the middle, "abc" and two
    // Lefts put the cursor at index 1; X is written between insert mode on and off, giving "aXbc"
    // with the cursor at index 2, column 9. Backspace in the middle steps left, rewrites the tail,
    // erases one stale cell and steps back over the tail. Word moves treat spaces as a run of
    // their own: from the end of "abc  def", Ctrl+Left stops at columns 12, 10 and 7.
    run_cases({
        {"printable at the end", "abc", "abc", "917>: abc\e[10G"},
        {"insert in the middle", "abc\e[D\e[DX", "abc\e[1D\e[1D\e[4hX\e[4l", "917>: aXbc\e[9G"},
        {"insert at the start", "bc\e[Ha", "bc\e[7G\e[4ha\e[4l", "917>: abc\e[8G"},
        {"backspace at the start rings", "\x08", "\a", "917>: \e[7G"},
        {"backspace at the end", "abc\x7f", "abc\e[1D\e[0K", "917>: ab\e[9G"},
        {"backspace in the middle", "abc\e[D\x7f", "abc\e[1D\e[1Dc\e[0K\e[1D", "917>: ac\e[8G"},
        {"backspace with two after", "abcd\e[D\e[D\x08", "abcd\e[1D\e[1D\e[1Dcd\e[0K\e[2D", "917>: acd\e[8G"},
        {"backspace in the middle, then at the start", "ab\e[H\e[C\x7f\x7f", "ab\e[7G\e[1C\e[1Db\e[0K\e[1D\a",
         "917>: b\e[7G"},
        {"Ctrl+W deletes the word", "abc def\x17", "abc def\e[11G\e[0K\e[11G", "917>: abc \e[11G"},
        {"Ctrl+W deletes the spaces", "abc  \x17", "abc  \e[10G\e[0K\e[10G", "917>: abc\e[10G"},
        {"Ctrl+W in the middle", "abc def\e[D\e[D\x17", "abc def\e[1D\e[1D\e[11Gef\e[0K\e[11G",
         "917>: abc ef\e[11G"},
        {"Ctrl+W at the start", "ab\e[H\x17", "ab\e[7G\e[7Gab\e[0K\e[7G", "917>: ab\e[7G"},
        {"Home and End", "abcd\e[H\e[F", "abcd\e[7G\e[11G", "917>: abcd\e[11G"},
        {"Left at the start, Right at the end", "\e[Da\e[C", "a", "917>: a\e[8G"},
        {"Ctrl+Left by runs", "abc  def\e[1;5D\e[1;5D\e[1;5D\e[1;5D", "abc  def\e[12G\e[10G\e[7G\e[7G",
         "917>: abc  def\e[7G"},
        {"Ctrl+Right by runs", "abc  def\e[H\e[1;5C\e[1;5C\e[1;5C\e[1;5C",
         "abc  def\e[7G\e[10G\e[12G\e[15G\e[15G", "917>: abc  def\e[15G"},
        {"Ctrl+Left inside the first word", "abc\e[D\e[1;5D", "abc\e[1D\e[7G", "917>: abc\e[7G"},
        {"Ctrl+Left on symbols", "a.-b\e[1;5D\e[1;5D", "a.-b\e[10G\e[8G", ""},
        {"Ctrl+L", "ab\x0c", "ab\e[2J\e[3J\e[1;1H917>: ab\e[9G", ""},
        {"Ctrl+C empties the line", "ab\x03", "ab^C\r\n917>: ", "917>: \e[7G"},
        {"line feed does nothing", "a\nb", "ab", "917>: ab\e[9G"},
        {"Alt combinations do nothing", "\exa\e[1;3Cb", "ab", "917>: ab\e[9G"},
        {"Shift+Left does nothing", "ab\e[1;2D", "ab", ""},
        {"raw bytes 0x81-0x86 do nothing", "ab\x81\x82\x83\x84\x85\x86", "ab", "917>: ab\e[9G"},
        {"UTF-8 text is dropped, not taken as keys",
         "a\xc4\x81\xc4\x84"
         "b",
         "ab", "917>: ab\e[9G"},
        {"other control bytes do nothing",
         std::string("a\x01\x02\x05\x1f\x00"
                     "b",
                     7),
         "ab", ""},
        {"SS3 arrows: the letter is typed", "\eOA", "A", "917>: A\e[8G"},
        {"Delete, PgUp, PgDn, Home and End with ~ are dropped whole", "ab\e[3~\e[5~\e[6~\e[1~\e[4~", "ab",
         "917>: ab\e[9G"},
        {"Esc Esc with no list does nothing", "a\e\eb", "ab", ""},
    });
}

TEST(CliShellLine, EnterRunsTheTrimmedLine) {
    // After a command the shell adds an empty line before the prompt, so a bare echo shows three
    // line ends: Enter's, echo's own and the shell's. Blank lines and unknown names get no such
    // extra line. Only one space after the name is removed, so "echo  a b" passes " a b".
    run_cases({
        {"command", "echo hi\r", "echo hi\r\nhi\r\n\r\n917>: ", "917>: \e[7G"},
        {"one space eaten", "echo  a b\r", "echo  a b\r\n a b\r\n\r\n917>: ", ""},
        {"no arguments", "echo\r", "echo\r\n\r\n\r\n917>: ", ""},
        {"trimmed", "  echo x  \r", "  echo x  \r\nx\r\n\r\n917>: ", ""},
        {"unknown", "nosuch\r",
         "nosuch\r\n\e[31mcould not find command `nosuch`, try `help`\e[0m\r\n917>: ", ""},
        {"empty line", "\r", "\r\n917>: ", "917>: \e[7G"},
        {"blank line", "   \r", "   \r\n917>: ", "917>: \e[7G"},
        {"Enter in the middle runs the whole line", "echo ab\e[D\r", "echo ab\e[1D\r\nab\r\n\r\n917>: ", ""},
    });
}

TEST(CliShellLine, HistoryRecallsCommandsNewestFirst) {
    test_thread_run([] {
        // One registry serves every block below, while each block has its own shell and so starts
        // with empty history.
        ScopedRegistry registry(echo_registry());
        {
            ShellFixture shell(registry);
            shell.session("echo 1\r");
            // A recall repaints the row: column 1, prompt, stored line, then erase to the end so a
            // longer old line leaves nothing behind.
            EXPECT_EQ(shell_visible(shell.session("\e[A")), shell_visible("\e[1G917>: echo 1\e[0K"));
            EXPECT_EQ(shell.redraw(), "917>: echo 1\e[13G");
            // Up past the oldest and Down below the edited line print nothing.
            EXPECT_EQ(shell.session("\e[A"), "");
            EXPECT_EQ(shell_visible(shell.session("\e[B")), shell_visible("\e[1G917>: \e[0K"));
            EXPECT_EQ(shell.session("\e[B"), "");
        }
        {
            // The same command twice is stored once.
            ShellFixture shell(registry);
            shell.session("echo 1\r");
            shell.session("echo 2\r");
            shell.session("echo 1\r");
            // Running "echo 1" again moved it ahead of "echo 2". The third Up below prints
            // nothing, which shows that no second copy remains.
            EXPECT_EQ(shell_visible(shell.session("\e[A\e[A")),
                      shell_visible("\e[1G917>: echo 1\e[0K\e[1G917>: echo 2\e[0K"));
            EXPECT_EQ(shell.session("\e[A"), "");
        }
        {
            // After ten commands the nine newest are reachable.
            ShellFixture shell(registry);
            for (int i = 0; i < 10; i++) shell.session("echo " + std::to_string(i) + "\r");
            std::string ups, expected;
            // Expects "echo 9" down to "echo 1", one per Up. "echo 0" is no longer reachable, so a
            // tenth Up must print nothing.
            for (int i = 9; i >= 1; i--) {
                ups += "\e[A";
                expected += "\e[1G917>: echo " + std::to_string(i) + "\e[0K";
            }
            EXPECT_EQ(shell_visible(shell.session(ups)), shell_visible(expected));
            EXPECT_EQ(shell.session("\e[A"), "");
        }
        {
            // An edited recall is a new command; the stored one stays as it was.
            ShellFixture shell(registry);
            shell.session("echo a\r");
            EXPECT_EQ(shell_visible(shell.session("\e[Ab\r")),
                      shell_visible("\e[1G917>: echo a\e[0Kb\r\nab\r\n\r\n917>: "));
            EXPECT_EQ(shell_visible(shell.session("\e[A\e[A")),
                      shell_visible("\e[1G917>: echo ab\e[0K\e[1G917>: echo a\e[0K"));
            // A recall run unchanged moves to the front.
            shell.session("\r");
            // The Enter above ran "echo a", still on the line from the two Ups, so the two entries
            // have changed places.
            EXPECT_EQ(shell_visible(shell.session("\e[A\e[A")),
                      shell_visible("\e[1G917>: echo a\e[0K\e[1G917>: echo ab\e[0K"));
            EXPECT_EQ(shell.session("\e[A"), "");
        }
        {
            // The line being typed waits in slot 0 while history is shown;
            // Ctrl+C empties it and leaves history alone.
            ShellFixture shell(registry);
            shell.session("echo a\r");
            shell.session("xy");
            EXPECT_EQ(shell_visible(shell.session("\e[A\e[B")),
                      shell_visible("\e[1G917>: echo a\e[0K\e[1G917>: xy\e[0K"));
            EXPECT_EQ(shell_visible(shell.session("\e[A\x03")),
                      shell_visible("\e[1G917>: echo a\e[0K^C\r\n917>: "));
            // A single Up reaches "echo a", so Ctrl+C also left history browsing and returned to
            // the edited line.
            EXPECT_EQ(shell_visible(shell.session("\e[A")), shell_visible("\e[1G917>: echo a\e[0K"));
        }
    });
}

TEST(CliShellLine, EscapeSequencesNeedTheirBytesWithin10ms) {
    test_thread_run([] {
        ScopedRegistry registry(echo_registry());
        ShellFixture shell(registry);
        shell.session("echo 1\r");
        // 5 ms between the bytes: one key, Up.
        shell.type("\e[A", 5);
        EXPECT_EQ(shell_visible(shell.read()), shell_visible("\e[1G917>: echo 1\e[0K"));
        // Clears the recalled "echo 1" and consumes the reply, so the next read sees only what the
        // slow keys produce.
        shell.session("\x03");
        // 15 ms: the lone ESC is Esc (nothing bound), then "[A" is typed text.
        shell.type("\e[A", 15);
        EXPECT_EQ(shell.read(), "[A");
        // A sequence cut off by silence is dropped; the next byte is plain.
        shell.type("\e[1;");
        // The 50 ms of silence that read waits for is what outlasts the 10 ms limit. Without this
        // read, D would arrive in time to count as part of the sequence.
        EXPECT_EQ(shell.read(), "");
        EXPECT_EQ(shell.session("D"), "D");
    });
}

TEST(CliShellLine, ColumnsFollowTheWholePromptWhateverItsLength) {
    test_thread_run([] {
        ScopedRegistry registry(echo_registry());
        const std::string prompt = "a_prompt_of_more_than_thirty_characters";
        ShellFixture shell(registry, prompt.c_str());
        // The banner was read when the fixture started the shell, and it ends with the first
        // prompt.
        EXPECT_EQ(shell.banner(), std::string(kShellFixtureMotd) + "\r\n" + prompt + ">: ");
        // 42 columns of prompt: the text starts in column 43.
        EXPECT_EQ(shell_visible(shell.session("abc\e[H\e[F\x0c")),
                  shell_visible("abc\e[43G\e[46G\e[2J\e[3J\e[1;1H" + prompt + ">: abc\e[46G"));
    });
}

TEST(CliShellLine, NoKeySequenceGrowsTheLinePastItsLimit) {
    test_thread_run([] {
        ScopedRegistry registry(echo_registry());
        ShellFixture shell(registry);
        // Filling the line exactly to the limit must echo every byte without a bell.
        std::string keys(CLI_SHELL_LINE_MAX_LENGTH, 'x');
        shell.type(keys);
        EXPECT_EQ(shell.read(), keys);
        // y and z each ring at the end of the full line. After Home, w rings too, so inserting in
        // the middle obeys the same limit.
        EXPECT_EQ(shell_visible(shell.session("yz\e[Hw")), shell_visible("\a\a\e[7G\a"));
        // End goes to column 1031, which is 6 prompt columns plus 1024 characters plus 1, so this
        // literal must change if the limit does. Backspace frees one place and v is accepted
        // again.
        EXPECT_EQ(shell_visible(shell.session("\e[F\x7fv")), shell_visible("\e[1031G\e[1D\e[0Kv"));
    });
}

}  // namespace

/*
 * Edits one command line and keeps the history of earlier ones, echoing each change to the
 * terminal by escape sequences. Slot 0 of the history array is the line being typed and higher
 * slots hold older commands, newest first; history_position says which is shown. Moving the cursor
 * or browsing leaves the stored text alone, while typing or deleting first copies a recalled entry
 * into slot 0. Enter files the line in the history, hands a copy to the shell for execution and
 * prints the next prompt unless the shell is about to exit.
 */
#include "cli_shell_line.h"

#include <stdio.h>

#include "check.h"
#include "cli_shell.h"
#include "memmgr.h"

struct CliShellLine {
    // Always below history_entries, so the slot it names holds a string.
    size_t history_position;  // the slot shown; 0 = the line being edited
    size_t line_position;     // cursor index in the shown line
    // Owned strings; slots from history_entries on are not in use and are not freed.
    VornString* history[CLI_SHELL_LINE_HISTORY_SIZE];
    size_t history_entries;  // slots in use, 1 to CLI_SHELL_LINE_HISTORY_SIZE
    CliShell* shell;
    // Set by Ctrl+D or through the setter, and never cleared here. It keeps Enter from printing
    // another prompt after the command that ends the shell.
    bool about_to_exit;
};

namespace {

const char kTrimSet[] = " \n\r\t";

CliShellLine* line_of(void* context) {
    vorn_check(context != nullptr);
    return static_cast<CliShellLine*>(context);
}

VornString* shown(CliShellLine* line) {
    return line->history[line->history_position];
}

// Brings the cursor index back into the shown text. Enter on a line of spaces trims it to nothing
// but leaves line_position, so the editing keys call this before using the index.
void clamp(CliShellLine* line) {
    size_t length = vorn_string_size(shown(line));
    if (line->line_position > length) line->line_position = length;
}

// The prompt is built whole each time, so its printed form and the column
// arithmetic always agree, whatever its length.
VornString* prompt_alloc(CliShellLine* line) {
    VornString* prompt = vorn_string_alloc();
    cli_shell_line_format_prompt(line, prompt);
    return prompt;
}

// Sorts characters into letters, digits and underscore, spaces, and everything else. Moving or
// deleting by word stops where the class changes.
CliCharClass char_class(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
        return CliCharClassWord;
    }
    return c == ' ' ? CliCharClassSpace : CliCharClassOther;
}

// Pushes buffered output to the terminal; an echo without a line feed could otherwise stay in the
// stdout buffer.
void finish_action() {
    fflush(stdout);
}

// Removes slot index; the older slots behind it move up one place.
void history_remove(CliShellLine* line, size_t index) {
    for (size_t i = index; i + 1 < line->history_entries; i++) line->history[i] = line->history[i + 1];
    line->history_entries--;
    line->history[line->history_entries] = nullptr;
}

}  // namespace

extern "C" CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    vorn_check(shell != nullptr);
    CliShellLine* line = static_cast<CliShellLine*>(memmgr_calloc(1, sizeof(CliShellLine)));
    line->shell = shell;
    line->history[0] = vorn_string_alloc();
    // Slot 0 exists from the start and is never removed, so the shown and edited lines can be used
    // without a null test.
    line->history_entries = 1;
    return line;
}

extern "C" void cli_shell_line_free(CliShellLine* line) {
    vorn_check(line != nullptr);
    for (size_t i = 0; i < line->history_entries; i++) vorn_string_free(line->history[i]);
    memmgr_free(line);
}

extern "C" void cli_shell_line_format_prompt(CliShellLine* line, VornString* out) {
    vorn_check(line != nullptr);
    vorn_check(out != nullptr);
    const char* prompt = cli_shell_get_prompt(line->shell);
    // A null prompt prints as ">: ". The three added characters count towards the length, so the
    // prompt "abcd" is 7 wide and the text starts in column 8.
    vorn_string_printf(out, "%s>: ", prompt != nullptr ? prompt : "");
}

extern "C" size_t cli_shell_line_prompt_length(CliShellLine* line) {
    VornString* prompt = prompt_alloc(line);
    size_t length = vorn_string_size(prompt);
    vorn_string_free(prompt);
    return length;
}

// Starts a new row and prints the prompt alone, without the text of the line.
extern "C" void cli_shell_line_prompt(CliShellLine* line) {
    VornString* prompt = prompt_alloc(line);
    printf("\r\n%s", vorn_string_get_cstr(prompt));
    vorn_string_free(prompt);
    finish_action();
}

extern "C" void cli_shell_line_full_rerender(CliShellLine* line) {
    VornString* prompt = prompt_alloc(line);
    // Overwrites the row from column 1, clears what a longer line left behind, then puts the
    // cursor at its index; the final 1 is there because columns count from 1.
    printf("\e[1G%s%s\e[0K\e[%zuG", vorn_string_get_cstr(prompt), vorn_string_get_cstr(shown(line)),
           vorn_string_size(prompt) + line->line_position + 1);
    vorn_string_free(prompt);
    finish_action();
}

extern "C" void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    vorn_check(line != nullptr);
    line->about_to_exit = true;
}

extern "C" VornString* cli_shell_line_get_editing(CliShellLine* line) {
    vorn_check(line != nullptr);
    return line->history[0];
}

extern "C" VornString* cli_shell_line_get_selected(CliShellLine* line) {
    vorn_check(line != nullptr);
    return shown(line);
}

extern "C" void cli_shell_line_make_editable(CliShellLine* line) {
    vorn_check(line != nullptr);
    if (line->history_position == 0) return;
    // The copy must come before history_position is reset, since shown() depends on it. It
    // replaces the line typed before browsing, and the cursor index stays as it was.
    vorn_string_set(line->history[0], shown(line));
    line->history_position = 0;
}

extern "C" size_t cli_shell_line_get_line_position(CliShellLine* line) {
    vorn_check(line != nullptr);
    return line->line_position;
}

extern "C" void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    vorn_check(line != nullptr);
    line->line_position = position;
    // Clamps against the shown text as it is now, so a caller that lengthens the text must do that
    // first.
    clamp(line);
}

// Returns the index after passing one run of characters of the same class. In "foo.bar" going
// right from 0 gives 3, then 4, then 7. A negative direction goes left, any other goes right.
extern "C" size_t cli_shell_line_skip_run(const char* text, size_t length, size_t position, int direction) {
    vorn_check(text != nullptr);
    if (position > length) position = length;
    if (length == 0) return position;
    if (direction < 0) {
        if (position == 0) return 0;
        // Going left, the character before the cursor sets the class; going right, it is the one
        // under the cursor.
        CliCharClass run = char_class(text[position - 1]);
        while (position > 0 && char_class(text[position - 1]) == run) position--;
    } else {
        if (position == length) return length;
        CliCharClass run = char_class(text[position]);
        while (position < length && char_class(text[position]) == run) position++;
    }
    return position;
}

extern "C" bool cli_shell_line_input_normal(CliKeyCombo combo, void* context) {
    CliShellLine* line = line_of(context);
    // Takes printable ASCII without modifiers, space to tilde. Anything else is reported as not
    // handled.
    if (combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) return false;
    cli_shell_line_make_editable(line);
    clamp(line);
    VornString* text = line->history[0];
    char c = static_cast<char>(combo.key);
    // A full line rings the bell and drops the character, but the key still counts as handled.
    if (vorn_string_size(text) >= CLI_SHELL_LINE_MAX_LENGTH) {
        printf("\a");
    } else if (line->line_position == vorn_string_size(text)) {
        vorn_string_push_back(text, c);
        printf("%c", c);
        line->line_position++;
    } else {
        char insert[2] = {c, '\0'};
        vorn_string_replace_at(text, line->line_position, 0, insert);
        // Insert mode makes the terminal push the rest of the row right, so the tail need not be
        // printed again. It is switched off at once, because the other redraws here overwrite.
        printf("\e[4h%c\e[4l", c);
        line->line_position++;
    }
    finish_action();
    return true;
}

extern "C" bool cli_shell_line_input_bksp(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = line_of(context);
    cli_shell_line_make_editable(line);
    clamp(line);
    VornString* text = line->history[0];
    if (line->line_position == 0) {
        printf("\a");
    } else {
        line->line_position--;
        vorn_string_replace_at(text, line->line_position, 1, "");
        // Steps back, prints the tail over the old one and erases the last, now doubled,
        // character. For "abcd" with the cursor at 2 the text becomes "acd", "cd" is printed and
        // the cursor goes back 2 places to index 1.
        printf("\e[1D%s\e[0K", vorn_string_get_cstr(text) + line->line_position);
        size_t after = vorn_string_size(text) - line->line_position;
        // Skipped at the end of the line, because terminals treat a move by 0 as a move by 1.
        if (after != 0) printf("\e[%zuD", after);
    }
    finish_action();
    return true;
}

extern "C" bool cli_shell_line_input_ctrl_bksp(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = line_of(context);
    cli_shell_line_make_editable(line);
    clamp(line);
    VornString* text = line->history[0];
    // Deletes back to the start of one run, so spaces are a run of their own. "load file" with the
    // cursor at 9 becomes "load ", and a second press removes just the space.
    size_t start =
        cli_shell_line_skip_run(vorn_string_get_cstr(text), vorn_string_size(text), line->line_position, -1);
    vorn_string_replace_at(text, start, line->line_position - start, "");
    line->line_position = start;
    size_t column = cli_shell_line_prompt_length(line) + start + 1;
    printf("\e[%zuG%s\e[0K\e[%zuG", column, vorn_string_get_cstr(text) + start, column);
    finish_action();
    return true;
}

// Moves within the shown line without copying it to slot 0, so a recalled entry can be browsed
// with the cursor and left again unchanged.
extern "C" bool cli_shell_line_input_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = line_of(context);
    size_t length = vorn_string_size(shown(line));
    size_t position = line->line_position > length ? length : line->line_position;
    if (combo.key == CliKeyLeft) {
        if (position > 0) position--;
    } else if (position < length) {
        position++;
    }
    if (position != line->line_position) {
        bool left = position < line->line_position;
        line->line_position = position;
        printf("%s", left ? "\e[1D" : "\e[1C");
        finish_action();
    }
    return true;
}

extern "C" bool cli_shell_line_input_ctrl_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = line_of(context);
    VornString* text = shown(line);
    line->line_position = cli_shell_line_skip_run(vorn_string_get_cstr(text), vorn_string_size(text),
                                                  line->line_position, combo.key == CliKeyLeft ? -1 : 1);
    // The step can be of any size, so the column is set outright instead of being moved to by
    // single steps.
    printf("\e[%zuG", cli_shell_line_prompt_length(line) + line->line_position + 1);
    finish_action();
    return true;
}

extern "C" bool cli_shell_line_input_home(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = line_of(context);
    line->line_position = 0;
    printf("\e[%zuG", cli_shell_line_prompt_length(line) + 1);
    finish_action();
    return true;
}

extern "C" bool cli_shell_line_input_end(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = line_of(context);
    line->line_position = vorn_string_size(shown(line));
    printf("\e[%zuG", cli_shell_line_prompt_length(line) + line->line_position + 1);
    finish_action();
    return true;
}

extern "C" bool cli_shell_line_input_up_down(CliKeyCombo combo, void* context) {
    CliShellLine* line = line_of(context);
    size_t position = line->history_position;
    if (combo.key == CliKeyUp) {
        // Up goes to older entries and stops at the oldest. Down stops at slot 0, where the line
        // typed before browsing is still waiting unless an edit has replaced it.
        if (position + 1 < line->history_entries) position++;
    } else if (position > 0) {
        position--;
    }
    if (position != line->history_position) {
        line->history_position = position;
        VornString* prompt = prompt_alloc(line);
        printf("\e[1G%s%s\e[0K", vorn_string_get_cstr(prompt), vorn_string_get_cstr(shown(line)));
        vorn_string_free(prompt);
        // The cursor goes to the end of the entry, which is where printing it has already left the
        // terminal cursor.
        line->line_position = vorn_string_size(shown(line));
        finish_action();
    }
    return true;
}

extern "C" bool cli_shell_line_input_ctrl_l(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = line_of(context);
    clamp(line);
    VornString* prompt = prompt_alloc(line);
    // Clears the screen and the scrollback, then draws prompt and line in the top row, keeping
    // text and cursor index.
    printf("\e[2J\e[3J\e[1;1H%s%s\e[%zuG", vorn_string_get_cstr(prompt), vorn_string_get_cstr(shown(line)),
           vorn_string_size(prompt) + line->line_position + 1);
    vorn_string_free(prompt);
    finish_action();
    return true;
}

extern "C" bool cli_shell_line_input_ctrl_c(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = line_of(context);
    // Discards the typed text without filing it in the history. Going back to slot 0 also drops a
    // recalled entry from view, though it stays stored.
    vorn_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    printf("^C");
    cli_shell_line_prompt(line);
    return true;
}

extern "C" bool cli_shell_line_input_eot(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = line_of(context);
    // Leaves by running "exit" like a typed command, whatever text is in the line. That text is
    // neither run nor stored.
    line->about_to_exit = true;
    printf("^D");
    VornString* command = vorn_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, command);
    vorn_string_free(command);
    finish_action();
    return true;
}

extern "C" bool cli_shell_line_input_cr(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = line_of(context);
    vorn_string_trim(shown(line), kTrimSet);
    // Nothing but blanks runs no command and leaves no history entry; the user just gets a new
    // prompt.
    if (vorn_string_empty(shown(line))) {
        cli_shell_line_prompt(line);
        return true;
    }
    // A separate copy, because the slots are rearranged below before the command runs.
    VornString* command = vorn_string_alloc_set(shown(line));

    // A command typed again is stored once, as the newest.
    if (line->history_position == 0) {
        for (size_t i = 1; i < line->history_entries; i++) {
            if (vorn_string_equal(line->history[i], command)) {
                // Treats a retyped command as if it had been recalled from that slot, so one piece
                // of code below handles both cases.
                line->history_position = i;
                break;
            }
        }
    }
    if (line->history_position != 0) {
        VornString* reused = line->history[line->history_position];
        history_remove(line, line->history_position);
        // The text ends up in slot 0, from where the shift below files it as slot 1. Typing "help"
        // over the history "info", "help" leaves "help", "info".
        vorn_string_move(line->history[0], reused);
    }
    // Drops the oldest entry when every slot is in use; without this the shift would write past
    // the end of the array. After a reuse there is already a free slot.
    if (line->history_entries == CLI_SHELL_LINE_HISTORY_SIZE) {
        vorn_string_free(line->history[CLI_SHELL_LINE_HISTORY_SIZE - 1]);
        line->history_entries--;
    }
    for (size_t i = line->history_entries; i > 0; i--) line->history[i] = line->history[i - 1];
    // The shift left slots 0 and 1 pointing at the same string, so slot 0 needs a fresh one before
    // anything is typed.
    line->history[0] = vorn_string_alloc();
    line->history_entries++;

    // The line is empty and consistent again before the command starts, not after it returns.
    line->line_position = 0;
    line->history_position = 0;
    printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    vorn_string_free(command);
    // Tested after the command has run, since the command itself may have set it.
    if (!line->about_to_exit) {
        cli_shell_line_prompt(line);
    } else {
        finish_action();
    }
    return true;
}

namespace {
// Ctrl+C, Ctrl+D, Ctrl+L and Ctrl+W arrive as single control characters (ETX, EOT, FF, ETB), hence
// no modifier in their records. Backspace has two records because terminals differ in whether they
// send BS or DEL.
constexpr CliShellKeyComboRecord kLineRecords[] = {
    {{CliModKeyNo, CliKeyETX}, cli_shell_line_input_ctrl_c},
    {{CliModKeyNo, CliKeyEOT}, cli_shell_line_input_eot},
    {{CliModKeyNo, CliKeyCR}, cli_shell_line_input_cr},
    {{CliModKeyNo, CliKeyUp}, cli_shell_line_input_up_down},
    {{CliModKeyNo, CliKeyDown}, cli_shell_line_input_up_down},
    {{CliModKeyNo, CliKeyLeft}, cli_shell_line_input_left_right},
    {{CliModKeyNo, CliKeyRight}, cli_shell_line_input_left_right},
    {{CliModKeyNo, CliKeyHome}, cli_shell_line_input_home},
    {{CliModKeyNo, CliKeyEnd}, cli_shell_line_input_end},
    {{CliModKeyNo, CliKeyBackspace}, cli_shell_line_input_bksp},
    {{CliModKeyNo, CliKeyDEL}, cli_shell_line_input_bksp},
    {{CliModKeyNo, CliKeyFF}, cli_shell_line_input_ctrl_l},
    {{CliModKeyCtrl, CliKeyLeft}, cli_shell_line_input_ctrl_left_right},
    {{CliModKeyCtrl, CliKeyRight}, cli_shell_line_input_ctrl_left_right},
    {{CliModKeyNo, CliKeyETB}, cli_shell_line_input_ctrl_bksp},
};
}  // namespace

// Keys without a record go to cli_shell_line_input_normal, which inserts printable characters and
// declines the rest.
extern "C" const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    cli_shell_line_input_normal, sizeof(kLineRecords) / sizeof(kLineRecords[0]), kLineRecords};

/*
 * Turns keys into a completion list drawn under the input line with printf escape sequences. A key
 * callback picks an action, partly from whether the list is shown, and the render function carries
 * it out and flushes stdout at the end. Opening copies the matching names into an owned array, and
 * moving and selecting work on that array without asking the registries again. Text and cursor
 * index belong to the line editor and are reached through its functions. Drawing the list starts
 * on the input row and ends there again, at the cursor's column.
 */
#include "cli_shell_completions.h"

#include <stdio.h>

#include "check.h"
#include "cli_shell.h"
#include "memmgr.h"

struct CliShellCompletions {
    CliRegistry* registries[CliShellRegistryIdCount];
    CliShell* shell;
    CliShellLine* line;
    // Owned array of owned strings. clear_variants frees the strings but keeps the array, so a
    // later Tab reuses its capacity.
    VornString** variants;
    size_t count;
    size_t capacity;
    // Index into variants, meaningful only while count is not 0; select_no_close and move test the
    // count before using it.
    size_t selected;
    // Decides who gets a key: while it is false, Enter, Esc and the arrows are declined here and
    // reach the line editor.
    bool is_displaying;
};

namespace {

CliShellCompletions* completions_of(void* context) {
    vorn_check(context != nullptr);
    return static_cast<CliShellCompletions*>(context);
}

void clear_variants(CliShellCompletions* c) {
    for (size_t i = 0; i < c->count; i++) vorn_string_free(c->variants[i]);
    c->count = 0;
}

void add_variant(CliShellCompletions* c, const VornString* name) {
    // Capacity goes 0, 8, 16, 32 and so on, so the ninth name causes the second growth.
    if (c->count == c->capacity) {
        size_t capacity = c->capacity == 0 ? 8 : c->capacity * 2;
        c->variants = static_cast<VornString**>(memmgr_realloc(c->variants, capacity * sizeof(VornString*)));
        c->capacity = capacity;
    }
    c->variants[c->count++] = vorn_string_alloc_set(name);
}

size_t prompt_length(CliShellCompletions* c) {
    return cli_shell_line_prompt_length(c->line);
}

// Column of the cursor in the input line.
size_t cursor_column(CliShellCompletions* c) {
    // Terminal columns count from 1, the cursor index from 0. With a prompt of 7 characters and
    // the cursor at index 2 this gives column 10.
    return prompt_length(c) + cli_shell_line_get_line_position(c->line) + 1;
}

size_t line_end_column(CliShellCompletions* c) {
    return prompt_length(c) + vorn_string_size(cli_shell_line_get_selected(c->line)) + 1;
}

size_t name_column(size_t index) {
    // Index 4 is the second name of the second row: 4 % 3 = 1, so it starts at column 31.
    return (index % CLI_SHELL_COMPLETIONS_COLUMNS) * CLI_SHELL_COMPLETIONS_COLUMN_WIDTH + 1;
}

// Draws the whole list from the row below the input line. Needs the terminal cursor on the input
// row, because the way back up is counted from there.
void full_rerender(CliShellCompletions* c) {
    printf("\n\r");
    for (size_t i = 0; i < c->count; i++) {
        const char* name = vorn_string_get_cstr(c->variants[i]);
        if (i == c->selected) {
            // The padding to 30 characters makes the inverse video fill the whole cell, not just
            // the name.
            printf("\e[7m%-30s\e[0m", name);
        } else {
            printf("%-30s", name);
        }
        if (i % CLI_SHELL_COMPLETIONS_COLUMNS == CLI_SHELL_COMPLETIONS_COLUMNS - 1) printf("\r\n");
    }
    if (c->count == 0) printf("\e[31mno completions\e[0m");
    // Erases what an earlier, longer list left below, then climbs back over the first line feed
    // and one per full row. 5 names give 5 / 3 + 1 = 2 rows up; 6 names give 3, because the full
    // second row also ended in a line break.
    printf("\e[0J\e[%zuA\e[%zuG", c->count / CLI_SHELL_COMPLETIONS_COLUMNS + 1, cursor_column(c));
    c->is_displaying = true;
}

void close_list(CliShellCompletions* c) {
    vorn_check(c->is_displaying);
    // Erasing from the end of the text to the end of the screen removes the list without touching
    // the input line, which therefore needs no redraw.
    printf("\e[%zuG\e[0J\e[%zuG", line_end_column(c), cursor_column(c));
    c->is_displaying = false;
}

// End of the word the cursor stands in: completing inside a word replaces all
// of it instead of leaving its tail behind the completed name.
size_t word_end(const VornString* text, size_t position) {
    size_t space = vorn_string_search_char(text, ' ', position);
    return space == SIZE_MAX ? vorn_string_size(text) : space;
}

void select_no_close(CliShellCompletions* c) {
    if (c->count == 0) return;
    // The segment is computed anew because the text or the cursor may have changed since the names
    // were collected.
    CliShellCompletionSegment segment = cli_shell_completions_segment(c);
    if (segment.type != CliShellCompletionSegmentTypeCommand) return;
    VornString* text = cli_shell_line_get_editing(c->line);
    const VornString* name = c->variants[c->selected];
    size_t end = word_end(text, segment.start + segment.length);
    // Compares the length after the replacement with the limit and leaves the line alone if it
    // would be too long. For "he foo" with the cursor after "he" and the name "help" the length is
    // 6 - 2 + 4 = 8.
    if (vorn_string_size(text) - (end - segment.start) + vorn_string_size(name) > CLI_SHELL_LINE_MAX_LENGTH)
        return;
    vorn_string_replace_at(text, segment.start, end - segment.start, vorn_string_get_cstr(name));
    printf("\e[%zuG%s\e[0K", prompt_length(c) + 1, vorn_string_get_cstr(text));
    // Must come after the text is replaced: the setter clamps to the current length, so with "he"
    // still in place position 4 would become 2.
    cli_shell_line_set_line_position(c->line, segment.start + vorn_string_size(name));
}

// Computes the next index in a list filled row by row. Left and Right step through the names in
// order, Up and Down walk the columns and pass to the neighbouring column at an edge. Callers must
// rule out an empty list first, since columns would be 0.
size_t moved_selection(CliShellCompletions* c, CliShellCompletionsAction action) {
    size_t count = c->count;
    size_t columns = count < CLI_SHELL_COMPLETIONS_COLUMNS ? count : CLI_SHELL_COMPLETIONS_COLUMNS;
    size_t x = c->selected % CLI_SHELL_COMPLETIONS_COLUMNS;
    size_t y = c->selected / CLI_SHELL_COMPLETIONS_COLUMNS;
    // Signed: a step left of the first wraps to the last.
    int64_t next = static_cast<int64_t>(c->selected);
    switch (action) {
        case CliShellCompletionsActionLeft:
            next--;
            break;
        case CliShellCompletionsActionRight:
            next++;
            break;
        case CliShellCompletionsActionUp:
            if (y > 0) {
                next -= CLI_SHELL_COMPLETIONS_COLUMNS;
            } else {
                // From the top row Up goes to the bottom of the column to the left, and from the
                // first column to the last one. With 5 names, Up from index 1 picks column 0,
                // which has 2 rows, and lands on (2 - 1) * 3 + 0 = 3.
                size_t column = x == 0 || x > columns ? columns - 1 : x - 1;
                size_t rows = cli_shell_completions_rows_at_column(count, column);
                next = static_cast<int64_t>((rows - 1) * CLI_SHELL_COMPLETIONS_COLUMNS + column);
            }
            break;
        case CliShellCompletionsActionDown:
            if (y + 1 < cli_shell_completions_rows_at_column(count, x)) {
                next += CLI_SHELL_COMPLETIONS_COLUMNS;
            } else {
                // Below the last name of a column Down goes to the top of the next, and from the
                // last column to index 0. With 5 names, Down from index 3 lands on 1.
                next = x + 1 >= columns ? 0 : static_cast<int64_t>(x + 1);
            }
            break;
        default:
            vorn_check(false);
    }
    // Right from the last name wraps to the first. The count is cast to signed so that a next of
    // -1 is not compared as a huge unsigned value.
    if (next > static_cast<int64_t>(count) - 1) next = 0;
    if (next < 0) next = static_cast<int64_t>(count) - 1;
    return static_cast<size_t>(next);
}

// From the list's first row to the row of index (down) or back (up), when they differ.
void move_rows(bool down, size_t index) {
    // Nothing may be printed for the first row: terminals read a count of 0 in these sequences as
    // 1 and would move a row anyway.
    if (index < CLI_SHELL_COMPLETIONS_COLUMNS) return;
    size_t rows = index / CLI_SHELL_COMPLETIONS_COLUMNS;
    if (down) {
        printf("\e[%zuB", rows);
    } else {
        printf("\e[%zuA", rows);
    }
}

// Repaints just the two cells that change, the old one plain and the new one inverse, instead of
// drawing the whole list again.
void move(CliShellCompletions* c, CliShellCompletionsAction action) {
    if (c->count == 0) return;
    size_t old = c->selected;
    size_t next = moved_selection(c, action);
    if (next == old) return;
    c->selected = next;
    printf("\n\r");
    move_rows(true, old);
    printf("\e[%zuG%-30s", name_column(old), vorn_string_get_cstr(c->variants[old]));
    // Returns to the list's first row, because move_rows counts from there for the new cell too.
    move_rows(false, old);
    printf("\e[1G");
    move_rows(true, next);
    printf("\e[%zuG\e[7m%-30s\e[0m", name_column(next), vorn_string_get_cstr(c->variants[next]));
    // One more than the row of the new cell, for the step from the list's first row to the input
    // line. Index 4 needs 4 / 3 + 1 = 2.
    printf("\e[%zuA", next / CLI_SHELL_COMPLETIONS_COLUMNS + 1);
    // Back to the cursor, not to the line's end: the next key edits there.
    printf("\e[%zuG", cursor_column(c));
}

bool key_combo_cr(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    cli_shell_completions_render(c, CliShellCompletionsActionSelect);
    // Returning true keeps Enter from the line editor, so the completed command is not run until
    // Enter is pressed again.
    return true;
}

bool key_combo_up_down(CliKeyCombo combo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    cli_shell_completions_render(
        c, combo.key == CliKeyUp ? CliShellCompletionsActionUp : CliShellCompletionsActionDown);
    return true;
}

bool key_combo_left_right(CliKeyCombo combo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    cli_shell_completions_render(
        c, combo.key == CliKeyLeft ? CliShellCompletionsActionLeft : CliShellCompletionsActionRight);
    return true;
}

bool key_combo_tab(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = completions_of(context);
    // The first Tab opens and later ones step right. When a single name matched, the list was
    // never shown, so the next Tab opens afresh.
    cli_shell_completions_render(
        c, c->is_displaying ? CliShellCompletionsActionRight : CliShellCompletionsActionOpen);
    return true;
}

bool key_combo_esc(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    cli_shell_completions_render(c, CliShellCompletionsActionClose);
    return true;
}

// Fallback for keys without a record below, such as a letter or Ctrl with an arrow. It returns
// false even after closing the list, so that the same key still edits the line.
bool hide_if_open_and_continue_handling(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = completions_of(context);
    if (c->is_displaying) cli_shell_completions_render(c, CliShellCompletionsActionClose);
    return false;
}

constexpr CliShellKeyComboRecord kCompletionRecords[] = {
    {{CliModKeyNo, CliKeyCR}, key_combo_cr},
    {{CliModKeyNo, CliKeyUp}, key_combo_up_down},
    {{CliModKeyNo, CliKeyDown}, key_combo_up_down},
    {{CliModKeyNo, CliKeyLeft}, key_combo_left_right},
    {{CliModKeyNo, CliKeyRight}, key_combo_left_right},
    {{CliModKeyNo, CliKeyTab}, key_combo_tab},
    {{CliModKeyNo, CliKeyEsc}, key_combo_esc},
};

}  // namespace

extern "C" const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    hide_if_open_and_continue_handling, sizeof(kCompletionRecords) / sizeof(kCompletionRecords[0]),
    kCompletionRecords};

extern "C" CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries, CliShell* shell,
                                                            CliShellLine* line) {
    vorn_check(registries != nullptr);
    vorn_check(shell != nullptr);
    vorn_check(line != nullptr);
    // Relies on zeroed memory: no names, no capacity and a hidden list are the starting state.
    CliShellCompletions* c = static_cast<CliShellCompletions*>(memmgr_calloc(1, sizeof(CliShellCompletions)));
    for (size_t i = 0; i < CliShellRegistryIdCount; i++) c->registries[i] = registries[i];
    c->shell = shell;
    c->line = line;
    return c;
}

// Frees the names and the array. The registries, the shell and the line are only borrowed.
extern "C" void cli_shell_completions_free(CliShellCompletions* completions) {
    vorn_check(completions != nullptr);
    clear_variants(completions);
    memmgr_free(completions->variants);
    memmgr_free(completions);
}

extern "C" CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions) {
    vorn_check(completions != nullptr);
    const VornString* text = cli_shell_line_get_editing(completions->line);
    size_t end = cli_shell_line_get_line_position(completions->line);
    // The cursor index refers to the shown line, which may be a history entry longer than slot 0,
    // so it is limited before indexing.
    if (end > vorn_string_size(text)) end = vorn_string_size(text);
    const char* chars = vorn_string_get_cstr(text);
    size_t start = 0;
    while (start < end && chars[start] == ' ') start++;
    for (size_t i = start; i < end; i++) {
        // A space between the word and the cursor means the cursor is past the command. "help x"
        // with the cursor at 6 is arguments; "  he" with the cursor at 4 is a command with start 2
        // and length 2.
        if (chars[i] == ' ') return CliShellCompletionSegment{CliShellCompletionSegmentTypeArguments, 0, 0};
    }
    return CliShellCompletionSegment{CliShellCompletionSegmentTypeCommand, start, end - start};
}

extern "C" void cli_shell_completions_fill_variants(CliShellCompletions* completions) {
    vorn_check(completions != nullptr);
    clear_variants(completions);
    CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    // In the arguments the array stays empty, and opening then shows "no completions".
    if (segment.type == CliShellCompletionSegmentTypeArguments) return;
    VornString* prefix = vorn_string_alloc();
    vorn_string_set_n(prefix, cli_shell_line_get_editing(completions->line), segment.start, segment.length);
    for (CliRegistry* registry : completions->registries) {
        // The lock is held while the names are walked; matching ones are stored as strings of the
        // completions' own, so the list does not need the lock afterwards.
        cli_registry_lock(registry);
        CliRegistryCommands* commands = cli_registry_get_commands(registry);
        for (size_t i = 0; i < cli_registry_commands_count(commands); i++) {
            const VornString* name = cli_registry_commands_name(commands, i);
            if (vorn_string_start_with(name, prefix)) add_variant(completions, name);
        }
        cli_registry_unlock(registry);
    }
    vorn_string_free(prefix);
}

extern "C" size_t cli_shell_completions_rows_at_column(size_t count, size_t column) {
    // Full rows, plus one if the column reaches into the partly filled last row. 5 names give 2, 2
    // and 1 rows for columns 0, 1 and 2.
    return count / CLI_SHELL_COMPLETIONS_COLUMNS + (column < count % CLI_SHELL_COMPLETIONS_COLUMNS ? 1 : 0);
}

extern "C" void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
    vorn_check(completions != nullptr);
    if (completions->is_displaying)
        cli_shell_completions_render(completions, CliShellCompletionsActionFullRerender);
}

extern "C" void cli_shell_completions_render(CliShellCompletions* completions,
                                             CliShellCompletionsAction action) {
    vorn_check(completions != nullptr);
    CliShellCompletions* c = completions;
    switch (action) {
        case CliShellCompletionsActionOpen:
            vorn_check(!c->is_displaying);
            // The word is completed in slot 0 only: a recalled history entry
            // is copied there first and stays as it was stored.
            cli_shell_line_make_editable(c->line);
            cli_shell_completions_fill_variants(c);
            c->selected = 0;
            // A single match is put into the line without showing a list, so is_displaying stays
            // false. No match also takes the other branch, which prints the notice.
            if (c->count == 1) {
                select_no_close(c);
            } else {
                full_rerender(c);
            }
            break;
        case CliShellCompletionsActionClose:
            close_list(c);
            break;
        case CliShellCompletionsActionUp:
        case CliShellCompletionsActionDown:
        case CliShellCompletionsActionLeft:
        case CliShellCompletionsActionRight:
            move(c, action);
            break;
        case CliShellCompletionsActionSelect:
            // The name goes in first, since close_list takes its columns from the text and cursor
            // as they are after the replacement.
            select_no_close(c);
            close_list(c);
            break;
        case CliShellCompletionsActionSelectNoClose:
            select_no_close(c);
            break;
        case CliShellCompletionsActionFullRerender:
            full_rerender(c);
            break;
        default:
            vorn_check(false);
    }
    fflush(stdout);
}

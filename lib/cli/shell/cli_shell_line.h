#pragma once

// The line editor of a shell and its history. Slot 0 of the history is the
// line being edited; slots 1 onward hold earlier commands, newest first (9 at
// most). Recalling a slot shows it; the first edit copies it into slot 0, so
// stored history is never changed. Output goes to the shell thread's
// standard output as terminal sequences, flushed once per key.
//
// Also the key sets through which the shell's components take keys.

#include <stdbool.h>
#include <stddef.h>

#include "cli_ansi.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShell CliShell;
typedef struct CliShellLine CliShellLine;

/** Slots of the history, the edited line included. */
#define CLI_SHELL_LINE_HISTORY_SIZE 10u
/** Longest line the editor takes; a key that would make it longer rings the bell. */
#define CLI_SHELL_LINE_MAX_LENGTH 1024u

/** True when the key was consumed. */
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

/** Records are tried in order for an equal combo; the fallback, when there is
 * one, gets the keys none of them consumed. */
typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

/** The line editor's keys; their context is the CliShellLine. */
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;

typedef enum {
    CliCharClassWord = 0,  /**< 0-9, A-Z, a-z, _ */
    CliCharClassSpace = 1, /**< the space only */
    CliCharClassOther = 2,
} CliCharClass;

/** An empty line, one history slot in use. */
CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);

/** Prints "\r\n" and the prompt text. */
void cli_shell_line_prompt(CliShellLine* line);
/** Redraws the prompt and the shown line, cursor in place. */
void cli_shell_line_full_rerender(CliShellLine* line);
/** Suppresses the prompt after the running command; for good. */
void cli_shell_line_set_about_to_exit(CliShellLine* line);

/** Slot 0, the line being edited. */
VornString* cli_shell_line_get_editing(CliShellLine* line);
/** The slot shown. */
VornString* cli_shell_line_get_selected(CliShellLine* line);
/** Copies the shown slot into slot 0 and shows slot 0. */
void cli_shell_line_make_editable(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
/** The prompt text "%s>: " into out. */
void cli_shell_line_format_prompt(CliShellLine* line, VornString* out);
/** Length of the prompt text: the typed text starts at this column + 1. */
size_t cli_shell_line_prompt_length(CliShellLine* line);

/** Word motion: the position after crossing the run of one character class
 * left (-1) or right (+1) of position. */
size_t cli_shell_line_skip_run(const char* text, size_t length, size_t position, int direction);

/* Key actions of the line set. */
bool cli_shell_line_input_normal(CliKeyCombo combo, void* context);
bool cli_shell_line_input_ctrl_c(CliKeyCombo combo, void* context);
bool cli_shell_line_input_eot(CliKeyCombo combo, void* context);
bool cli_shell_line_input_cr(CliKeyCombo combo, void* context);
bool cli_shell_line_input_up_down(CliKeyCombo combo, void* context);
bool cli_shell_line_input_left_right(CliKeyCombo combo, void* context);
bool cli_shell_line_input_home(CliKeyCombo combo, void* context);
bool cli_shell_line_input_end(CliKeyCombo combo, void* context);
bool cli_shell_line_input_bksp(CliKeyCombo combo, void* context);
bool cli_shell_line_input_ctrl_l(CliKeyCombo combo, void* context);
bool cli_shell_line_input_ctrl_left_right(CliKeyCombo combo, void* context);
bool cli_shell_line_input_ctrl_bksp(CliKeyCombo combo, void* context);

#ifdef __cplusplus
}
#endif

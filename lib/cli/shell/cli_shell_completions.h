#pragma once

// Completion of the command word of a shell's line. Tab completes at once when
// one command name begins with what was typed before the cursor, and opens a
// list below the line when several or none do; while the list is shown the
// arrow keys and Tab move its highlight, Enter takes the highlighted name and
// Esc closes it. Any other key closes the list and goes on to the line editor.
// The list has three columns of 30 characters.

#include <stdbool.h>
#include <stddef.h>

#include "cli_registry.h"
#include "cli_shell_line.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShellCompletions CliShellCompletions;

typedef enum {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

/** The part of slot 0 completion works on: the command word up to the cursor. */
typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

typedef enum {
    CliShellCompletionsActionOpen = 0,
    CliShellCompletionsActionClose = 1,
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
    CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

/** Columns of the list and the width of each. */
#define CLI_SHELL_COMPLETIONS_COLUMNS 3u
#define CLI_SHELL_COMPLETIONS_COLUMN_WIDTH 30u

/** Over the shell's two registries (the given one, then the built-ins), hidden. */
CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries, CliShell* shell,
                                                 CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);

/** Redraws the list when it is shown. */
void cli_shell_completions_full_rerender(CliShellCompletions* completions);
/** Performs one action. Opening a shown list or closing a hidden one stops the system. */
void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action);

/** The completion keys; their context is the CliShellCompletions. */
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;

CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions);
/** Collects the names that begin with the segment, given registry first. */
void cli_shell_completions_fill_variants(CliShellCompletions* completions);
/** Rows of column of a list of count names. */
size_t cli_shell_completions_rows_at_column(size_t count, size_t column);

#ifdef __cplusplus
}
#endif

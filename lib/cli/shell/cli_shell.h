#pragma once

// One interactive command line bound to one end of a pipe. The shell thread
// "CliShell" reads keystrokes from the pipe, edits the line, looks the typed
// command up in the given registry (then in its own built-ins `help`, `?` and
// `exit`) and runs it, in a thread of its own named after the command unless
// the command asks for the shell's thread. Everything goes to the same pipe.
//
// The shell ends on `exit`, on Ctrl+D, or when the other end of the pipe is
// gone and no typed character is left. A command running in its own thread
// is waited for: the shell reads nothing meanwhile.
//
// Usual sequence: alloc, set_prompt, optionally free_pipe_on_exit, start,
// join, free. Misuse stops the system ("vorn_check failed").

#include "base.h"
#include "cli_ansi.h"
#include "cli_registry.h"
#include "pipe.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The banner, run once in the shell thread before the first prompt. */
typedef void (*CliShellMotd)(void* context);

/** Where commands loaded from files would come from; no shell of this system has any. */
typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

typedef enum {
    CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

typedef enum {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdCount = 2,
} CliShellRegistryId;

typedef enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount = 2,
} CliShellComponent;

/** Longest a notifier waits for its text to be printed, ms. */
#define CLI_SHELL_NOTIFICATION_TIMEOUT_MS 1000u

typedef struct CliShell CliShell;

/** A shell over pipe and registry (both stay the caller's unless
 * free_pipe_on_exit); the thread is made, not started. */
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);
/** Keeps the pointer, not a copy. Only before start. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
/** The shell frees its pipe end when its thread ends. Only before start. */
void cli_shell_free_pipe_on_exit(CliShell* shell);
/** The shell reads no key until cli_shell_release_input: it prints its banner, its prompt and notifications
 * meanwhile, and keys typed wait in the pipe. For a tool whose shell must not take a command before the
 * tool's start step has given it its sub-commands. Only before start. */
void cli_shell_hold_input(CliShell* shell);
/** From any thread but the shell's, once: the shell reads its keys from now on. */
void cli_shell_release_input(CliShell* shell);
void cli_shell_start(CliShell* shell);
/** Waits without limit for the shell thread to end. */
void cli_shell_join(CliShell* shell);
/** Frees a shell whose thread has ended (or never started). */
void cli_shell_free(CliShell* shell);

/** From any thread but the shell's: prints text above the input line, one
 * tagged line per piece between CR LF pairs, and redraws the line. The text
 * is copied; the caller keeps it.
 * @return VornStatusOk once printed; VornStatusErrorTimeout when the shell did
 *         not print it within CLI_SHELL_NOTIFICATION_TIMEOUT_MS (it is then
 *         dropped, also when the shell is busy with a command);
 *         VornStatusErrorResource when the shell has ended, or ends (its
 *         pipe broken) before printing it. */
VornStatus cli_shell_notification_print(CliShell* shell, const VornString* text);

/** The stored prompt, may be null. */
const char* cli_shell_get_prompt(CliShell* shell);

/** Runs one command line in the shell thread. */
void cli_shell_execute_command(CliShell* shell, const VornString* line);

/** Internal: hands one decoded key to the completions, then to the line editor. */
void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result);

#ifdef __cplusplus
}
#endif

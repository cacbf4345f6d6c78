#pragma once

// The table of named commands a shell looks up, lists in `help` and offers for
// completion. Thread-safe: one recursive mutex guards it, so a thread that
// iterates (holding the lock) may still add or look up commands. Names are
// exact and case-sensitive; iteration is in byte-wise name order.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "pipe.h"
#include "vorn_semaphore.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A command's body. pipe is the shell's end of its pipe; args the rest of
 * the line after the command word and one space (empty when none); context
 * the value given at registration. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, VornString* args, void* context);

typedef enum {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = (1 << 0),    /**< stored only */
    CliCommandFlagInsomniaSafe = (1 << 1),    /**< stored only */
    CliCommandFlagDontAttachStdio = (1 << 2), /**< the command's thread keeps its own stdio */
    CliCommandFlagUseShellThread = (1 << 3),  /**< runs in the shell's thread */
    CliCommandFlagExternal = (1 << 4),        /**< stored only */
    CliCommandFlagExclusive = (1 << 5),       /**< one instance at a time, system-wide */
} CliCommandFlagValues;
typedef uint8_t CliCommandFlag;

/** Default stack of a command's thread, bytes. */
#define CLI_REGISTRY_DEFAULT_STACK_SIZE 4096u

/** The record stored per name; lookups hand out copies. */
typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;           /**< bytes of the command thread's stack */
    VornSemaphore* run_semaphore; /**< Exclusive commands only, else null */
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;
/** The registry's entries, for iteration under cli_registry_lock. */
typedef struct CliRegistryCommands CliRegistryCommands;

CliRegistry* cli_registry_alloc(void);
/** Frees the registry with its names and the run semaphores of Exclusive commands. */
void cli_registry_free(CliRegistry* registry);

/** Registers or replaces (whole, silently) a command. A null registry, name or
 * callback, a name with a space, or UseShellThread together with
 * DontAttachStdio stops the system. */
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size);
/** cli_registry_add_command_ex with the default stack size. */
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);

/** Copies the record of name into result and returns true; false (result
 * untouched) when there is none. */
bool cli_registry_get_command(CliRegistry* registry, const VornString* name, CliRegistryCommand* result);

void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
/** The entries; valid while the caller holds the lock. */
CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry);

size_t cli_registry_commands_count(const CliRegistryCommands* commands);
/** The name of entry index (below the count), in byte-wise order. */
const VornString* cli_registry_commands_name(const CliRegistryCommands* commands, size_t index);
const CliRegistryCommand* cli_registry_commands_record(const CliRegistryCommands* commands, size_t index);

#ifdef __cplusplus
}
#endif

#pragma once

// The build-time tables of what the system runs: the services, the start-up
// hooks and the shell commands. The rows come from a declarative list in the
// tree; the build generates the tables from it, in the list's order, which is
// the start order. An image links exactly one generated set.

#include <stddef.h>
#include <stdint.h>

#include "thread.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One service: started as a service thread that never ends. */
typedef struct {
    VornThreadCallback app; /**< the service's entry */
    const char* name;       /**< thread name */
    const char* appid;      /**< application id */
    uint32_t stack_size;    /**< bytes, a non-zero multiple of 4 */
} MellraxInternalApplication;

/** One start-up hook: run once in a "Hook thread" of its own. */
typedef void (*MellraxInternalOnStartHookCallback)(void);

typedef struct {
    MellraxInternalOnStartHookCallback callback;
    uint32_t stack_size; /**< bytes */
} MellraxInternalOnStartHook;

/* A shell command's entry, as the command registry calls it: the shell's end
 * of its pipe, the rest of the typed line, the registration context. */
typedef struct PipeSide PipeSide;
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, VornString* args, void* context);

/** One shell command, registered in the main command registry at start-up. */
typedef struct {
    CliCommandExecuteCallback callback;
    const char* name;  /**< the command word; no spaces */
    size_t stack_size; /**< bytes of the command's thread stack */
    uint8_t flags;     /**< CliCommandFlag bits */
} MellraxInternalCommandApplication;

extern const MellraxInternalApplication MELLRAX_SERVICES[];
extern const size_t MELLRAX_SERVICES_COUNT;

extern const MellraxInternalOnStartHook MELLRAX_ON_SYSTEM_START[];
extern const size_t MELLRAX_ON_SYSTEM_START_COUNT;

extern const MellraxInternalCommandApplication MELLRAX_CLI_COMMANDS[];
extern const size_t MELLRAX_CLI_COMMANDS_COUNT;

#ifdef __cplusplus
}
#endif

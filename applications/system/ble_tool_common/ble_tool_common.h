#pragma once

// What the BLE bench tools (`ble_test`, `ble_per_test`, `ble_ibeacon`,
// `ble_usart_echo`) have in common: the texts and tables of the settings
// both test tools take, the run of a tool's nested shell around the radio
// hand-over, and an app's lifecycle (its allocation with its message string,
// its notifications, and the worker thread it starts and ends).

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "check.h"
#include "cli_registry.h"
#include "cli_shell.h"
#include "message_queue.h"
#include "pipe.h"
#include "radio_tool_guard.h"
#include "thread.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The rows of a payload-type table: the radio's test patterns, by their
 * number, each tool's table starts with the same names. */
#define BLE_TOOL_COMMON_PAYLOAD_TYPES                                                                     \
    {"PRBS9", 0}, {"Four Ones Four Zeros", 1}, {"Alt Ones and Zeros", 2}, {"PRBS15", 3}, {"All Ones", 4}, \
        {"All Zeros", 5}, {"Four Zeros Four Ones", 6}, {"Alt Zero Alt One", 7}, {                         \
        NULL, 0                                                                                           \
    }

/** Usage texts of the settings the test tools share. */
extern const char ble_tool_common_channel_usage[];
extern const char ble_tool_common_phy_rate_usage[];
extern const char ble_tool_common_payload_type_usage[];

/** A setting's guards (radio_tool_guard.h): the tool in state `expected`, then
 * a number within [min, max]; after a refusal the setting's usage text. */
bool ble_tool_common_guard_setting(uint8_t state, uint8_t expected, VornString* args, uint8_t min,
                                   uint8_t max, const char* usage, uint8_t* result);

/** A command of a tool's nested shell, registered with the tool's app as context. */
typedef struct {
    const char* name;
    CliCommandExecuteCallback callback;
} BLEToolCommand;

typedef struct {
    const char* name;   /**< the tool's name in the radio hand-over */
    const char* prompt; /**< the nested shell's prompt */
    CliShellMotd motd;
    /** Brings the tool up on the shell; null when that failed (the reason already notified). */
    void* (*start)(CliShell* shell);
    /** Ends the tool, after a failed start too (app null then). */
    void (*stop)(void* app);
    const BLEToolCommand* commands; /**< registered only after a start that succeeded */
    size_t command_count;
} BLEToolShell;

/** Runs the tool's nested shell on the caller's pipe until the user leaves it:
 * the services lend the radio while the tool runs and get it back after its stop. */
void ble_tool_common_run_shell(PipeSide* pipe, const BLEToolShell* tool);

/** Formats into text and prints it as a notification on shell; the shell's
 * own time-out bounds the wait, so a thread never hangs on a shell that is
 * busy with a command or has ended. */
void ble_tool_common_vnotify(CliShell* shell, VornString* text, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}

// An app's lifecycle, over the fields every tool's app has by the same names:
// `msg`, `shell`, and for a tool with a worker `thread`, `exit`, and for a
// worker fed by a queue `events` and `running`.

/** A new app from the heap, zeroed, with its message string, on shell. */
template <typename App>
App* ble_tool_common_app_alloc(CliShell* shell) {
    vorn_check(shell != nullptr);
    App* app = static_cast<App*>(calloc(1, sizeof(App)));
    vorn_check(app != nullptr);
    app->msg = vorn_string_alloc();
    app->shell = shell;
    return app;
}

/** Frees an app of ble_tool_common_app_alloc (its worker already ended). */
template <typename App>
void ble_tool_common_app_free(App* app) {
    vorn_string_free(app->msg);
    free(app);
}

/** Ends the app's worker: sets `exit`, wakes the worker where it waits
 * (wake()), joins and frees it; `thread` is null after. */
template <typename App, typename Wake>
void ble_tool_common_thread_end(App* app, Wake wake) {
    app->exit = true;
    wake();
    vorn_thread_join(app->thread);
    vorn_thread_free(app->thread);
    app->thread = nullptr;
}

/** Starts a worker that takes the radio's events from a queue of `queued`
 * records of Event: the queue, `running` set (the worker clears it when it
 * ends), *instance the app (the radio's callbacks find it there), then the
 * thread. */
template <typename Event, typename App>
void ble_tool_common_worker_start(App* app, App** instance, uint32_t queued, const char* name, uint32_t stack,
                                  VornThreadCallback callback) {
    app->events = vorn_message_queue_alloc(queued, sizeof(Event));
    app->running = true;
    *instance = app;
    app->thread = vorn_thread_alloc_ex(name, stack, callback, app);
    vorn_thread_start(app->thread);
}

/** Ends a worker of ble_tool_common_worker_start: a running one is woken by
 * exit_event (one that ended on a failure is just joined), then *instance is
 * cleared and the queue freed. */
template <typename Event, typename App>
void ble_tool_common_worker_stop(App* app, App** instance, const Event& exit_event) {
    ble_tool_common_thread_end(app, [app, &exit_event] {
        if (app->running) (void)vorn_message_queue_put(app->events, &exit_event, VornWaitForever);
    });
    *instance = nullptr;
    vorn_message_queue_free(app->events);
    app->events = nullptr;
}

/** BLEToolShell's start and stop for a tool's typed ones. */
template <typename App, App* (*Start)(CliShell*)>
void* ble_tool_common_start(CliShell* shell) {
    return Start(shell);
}

template <typename App, void (*Stop)(App*)>
void ble_tool_common_stop(void* app) {
    Stop(static_cast<App*>(app));
}
#endif

/*
 * Runs an interactive shell in its own thread, around an event loop that takes bytes from a pipe,
 * turns them into keys and offers each key to the completions and then to the edited line. A
 * command line is looked up in the registries and run either in the shell's thread or in a new
 * one, to which the pipe is lent until it ends. Other threads reach the shell through a queue of
 * notification requests and an input release event, both guarded by api_mutex. The calls go alloc,
 * the setters, start, join, free; the setters need the thread stopped.
 */
#include "cli_shell.h"

#include <stdio.h>
#include <string.h>

#include "check.h"
#include "cli_command.h"
#include "cli_shell_completions.h"
#include "cli_shell_line.h"
#include "event_flag.h"
#include "event_loop.h"
#include "event_loop_timer.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"
#include "message_queue.h"
#include "mutex.h"
#include "thread.h"

namespace {

const char kTag[] = "CliShell";
// Commands flagged UseShellThread run on this stack as well; their registered stack size is not
// used.
constexpr uint32_t kShellStackSize = 4096;
constexpr uint32_t kApiQueueLength = 4;
constexpr uint32_t kEscapeTimeoutMs = 10;
// How often a notifier looks again for room in a full request queue.
constexpr uint32_t kApiQueuePollTicks = 2;
// Where `help` sends its reader: the page on the shell, its commands and bench tools.
const char kDocumentationReference[] = "docs/shell.md";

// The custom event that cli_shell_release_input raises in the shell's loop.
constexpr uint32_t kEventInputReleased = 1u << 0;

// Bits of a request's lock.
constexpr uint32_t kApiLockPrinted = 1u << 1;
constexpr uint32_t kApiLockReleased = 1u << 2;

// Who still needs a request; it is freed by the last one to let go.
enum class RequestState {
    Queued,     // in the queue; the notifier waits
    Printing,   // the shell thread prints it
    Printed,    // printed; the notifier frees it
    Released,   // the shell ended first; the notifier frees it
    Abandoned,  // the notifier gave up; the shell thread frees it
};

}  // namespace

// The queue carries a pointer to it, so the notifier and the shell thread share one object. Its
// api_lock is an event flag the notifier sleeps on, not a mutex.
struct CliShellApiRequest {
    CliShellApiRequestType type;
    VornEventFlag* api_lock;
    VornString* notification;  // the request's own copy
    RequestState state;        // guarded by the shell's api_mutex
};

// What cli_shell_alloc sets up lasts until cli_shell_free. The loop, parser, timer, completions,
// line and built-in registry exist just while the thread runs: cli_shell_init makes them and
// cli_shell_deinit sets them back to null.
struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    // Searched in index order, so for a name in two registries the lower index wins. The built-in
    // one is the shell's own, the global one the caller's.
    CliRegistry* registries[CliShellRegistryIdCount];
    const CliCommandExternalConfig* ext_config;
    VornThread* thread;
    // The caller's string, not a copy: it must outlive the shell. It may be null, and also serves
    // as the tag of notifications.
    const char* prompt;
    VornMessageQueue* api_queue;  // of CliShellApiRequest pointers
    VornMutex* api_mutex;         // guards api_open and every request's state
    bool api_open;                // requests are taken until the shell ends
    bool input_held;              // guarded by api_mutex: keys wait until cli_shell_release_input
    VornEventLoop* input_loop;    // guarded by api_mutex: where the release is signalled, while it runs
    bool input_listening;         // shell thread only: the pipe's data and broken callbacks are set
    // The same loop as input_loop, but used without the mutex, so just from the shell's thread.
    VornEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    VornEventLoopTimer* ansi_parsing_timer;
    CliShellCompletions* completions;
    CliShellLine* line;
    PipeSide* pipe;
};

namespace {

// Lives on the stack of run_in_own_thread, which joins the command's thread before it returns.
struct CliCommandThreadData {
    const CliRegistryCommand* command;
    PipeSide* pipe;
    VornString* args;
};

CliShell* shell_of(void* context) {
    vorn_check(context != nullptr);
    return static_cast<CliShell*>(context);
}

// The mutex is not recursive: a function that takes it, such as cli_shell_input_held or api_close,
// must not be called between api_lock and api_unlock.
void api_lock(CliShell* shell) {
    vorn_check(vorn_mutex_acquire(shell->api_mutex, VornWaitForever) == VornStatusOk);
}

void api_unlock(CliShell* shell) {
    vorn_check(vorn_mutex_release(shell->api_mutex) == VornStatusOk);
}

void request_free(CliShellApiRequest* request) {
    vorn_event_flag_free(request->api_lock);
    vorn_string_free(request->notification);
    memmgr_free(request);
}

// Stops taking requests and hands every waiting one back with a failure, so
// no notifier waits for a shell that will never print.
void api_close(CliShell* shell) {
    // Closing and draining share one hold of the mutex, and notifiers test api_open and enqueue
    // under it too, so no request can slip in behind the drain. A second call, from cli_shell_free
    // after cli_shell_deinit, finds the queue empty.
    api_lock(shell);
    shell->api_open = false;
    CliShellApiRequest* request = nullptr;
    while (vorn_message_queue_get(shell->api_queue, &request, 0) == VornStatusOk) {
        if (request->state == RequestState::Abandoned) {
            request_free(request);
        } else {
            request->state = RequestState::Released;
            vorn_event_flag_set(request->api_lock, kApiLockReleased);
        }
    }
    api_unlock(shell);
}

void print_notification(CliShell* shell, const VornString* text) {
    const char* tag = shell->prompt != nullptr ? shell->prompt : "notification";
    // Back to the first column, so that the notification overwrites the line being edited; both
    // the line and the completions are drawn again below it.
    printf("\e[1G");
    size_t start = 0;
    const char* chars = vorn_string_get_cstr(text);
    for (;;) {
        size_t end = vorn_string_search_str(text, "\r\n", start);
        // Cuts the text at line ends, each piece with its own tag. For "ab\r\ncd" (size 6) end is
        // 2 and length 2, then start is 4, no end is found and length is 6 - 4 = 2. Empty text, or
        // text after a final line end, gives a tagged empty line.
        size_t length = (end == SIZE_MAX ? vorn_string_size(text) : end) - start;
        // The precision bounds the piece, which has no terminator of its own where a line end
        // follows.
        printf("\e[96m[%s]\e[0m %.*s\e[0m\e[0K\r\n", tag, static_cast<int>(length), chars + start);
        if (end == SIZE_MAX) break;
        start = end + 2;
    }
    cli_shell_line_full_rerender(shell->line);
    cli_shell_completions_full_rerender(shell->completions);
    fflush(stdout);
}

void cli_shell_api_request(void* object, void* context) {
    (void)object;
    CliShell* shell = shell_of(context);
    CliShellApiRequest* request = nullptr;
    vorn_check(vorn_message_queue_get(shell->api_queue, &request, 0) == VornStatusOk);
    api_lock(shell);
    // A request in the queue is either Queued or Abandoned, so an unwanted one has no notifier
    // left and is freed here.
    bool wanted = request->state == RequestState::Queued;
    if (!wanted) {
        request_free(request);
    } else if (pipe_state(shell->pipe) == PipeStateBroken) {
        // Nobody would see it: the shell is about to end.
        request->state = RequestState::Released;
        vorn_event_flag_set(request->api_lock, kApiLockReleased);
        wanted = false;
    } else {
        // Marked before the mutex is let go, since printing happens without it: other notifiers
        // can go on, and this one can still give up in the meantime.
        request->state = RequestState::Printing;
    }
    api_unlock(shell);
    if (!wanted) return;

    print_notification(shell, request->notification);

    api_lock(shell);
    // The notifier timed out during the printing. The text is on the screen, though its caller was
    // told of a timeout.
    if (request->state == RequestState::Abandoned) {
        request_free(request);
    } else {
        request->state = RequestState::Printed;
        // Set with the mutex held: the notifier needs the mutex before it frees the request, so
        // the event flag cannot go away during this call.
        vorn_event_flag_set(request->api_lock, kApiLockPrinted);
    }
    api_unlock(shell);
}

void cli_shell_process_key(CliShell* shell, char c) {
    // Restarted by each byte, so the timeout measures silence. ESC [ A within the time gives Up;
    // ESC followed by 10 ms of nothing gives Esc through cli_shell_timer_expired.
    vorn_event_loop_timer_start(shell->ansi_parsing_timer, vorn_ms_to_ticks(kEscapeTimeoutMs));
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, c));
}

void cli_shell_data_available(PipeSide* pipe, void* context) {
    CliShell* shell = shell_of(context);
    // Keys a command kept while it polled for Ctrl+C were typed before those still in the pipe.
    char c = 0;
    // A kept key is taken in place of the pipe's byte, which stays in the pipe for a later call.
    if (!cli_command_take_held_key(pipe, &c)) {
        const int got = getchar();
        vorn_assert(got >= 0);
        c = static_cast<char>(got);
    }
    cli_shell_process_key(shell, c);
}

// One kept key per turn of the loop, as the pipe's keys come: a key that runs a command returns here only
// after it.
void cli_shell_held_keys(void* context) {
    CliShell* shell = shell_of(context);
    char c = 0;
    // Things may have changed since this call was pended: the pipe can be detached, or
    // cli_shell_data_available may have taken the last key. A command run from a key can also
    // leave two calls pending; the spare one ends here.
    if (!shell->input_listening || !cli_command_take_held_key(shell->pipe, &c)) return;
    cli_shell_process_key(shell, c);
    if (cli_command_has_held_keys(shell->pipe))
        vorn_event_loop_pend_callback(shell->event_loop, cli_shell_held_keys, shell);
}

void cli_shell_pipe_broken(PipeSide* pipe, void* context) {
    CliShell* shell = shell_of(context);
    // Characters typed before the other end went are still processed.
    if (pipe_bytes_available(pipe) != 0 || cli_command_has_held_keys(pipe)) return;
    vorn_event_loop_stop(shell->event_loop);
}

// Starts reading keys: the pipe's data and broken callbacks, and the keys a command kept.
void cli_shell_listen(CliShell* shell) {
    // Two paths can lead here for one release: set-up sees the cleared hold, and the event raised
    // for it arrives later. The second call must not pend the kept keys again.
    if (shell->input_listening) return;
    shell->input_listening = true;
    pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_available, static_cast<VornEventLoopEvent>(0));
    pipe_set_broken_callback(shell->pipe, cli_shell_pipe_broken, static_cast<VornEventLoopEvent>(0));
    // Kept keys have left the pipe already, so its data callback would not report them.
    if (cli_command_has_held_keys(shell->pipe)) {
        vorn_event_loop_pend_callback(shell->event_loop, cli_shell_held_keys, shell);
    }
}

bool cli_shell_input_held(CliShell* shell) {
    api_lock(shell);
    const bool held = shell->input_held;
    api_unlock(shell);
    return held;
}

void cli_shell_custom_event(uint32_t events, void* context) {
    CliShell* shell = shell_of(context);
    // Runs in the shell's thread, which is why a release comes as an event: input_listening and
    // the pipe's callbacks are not guarded by the mutex.
    if ((events & kEventInputReleased) && !cli_shell_input_held(shell)) cli_shell_listen(shell);
}

void cli_shell_timer_expired(void* context) {
    CliShell* shell = shell_of(context);
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

void cli_shell_install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    // Set before the callbacks are, because they get the shell through it and shell_of stops the
    // system on null. While input is held the pipe serves output and keys wait in it.
    pipe_set_callback_context(shell->pipe, shell);
    if (!cli_shell_input_held(shell)) cli_shell_listen(shell);
}

void cli_shell_detach_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    // Cleared so that the next cli_shell_install_pipe sets the callbacks again.
    shell->input_listening = false;
    vorn_thread_set_stdin_callback(nullptr, nullptr);
    vorn_thread_set_stdout_callback(nullptr, nullptr);
}

void print_names(CliRegistry* registry, size_t* printed) {
    // Held for the whole walk, as the names are read straight from the registry's entries.
    cli_registry_lock(registry);
    CliRegistryCommands* commands = cli_registry_get_commands(registry);
    for (size_t i = 0; i < cli_registry_commands_count(commands); i++) {
        printf("%-30s", vorn_string_get_cstr(cli_registry_commands_name(commands, i)));
        // The count runs on across registries to keep the rows full: with 4 names and then 3,
        // breaks come after the third and the sixth, and the seventh starts a row.
        if (++*printed % 3 == 0) printf("\r\n");
    }
    cli_registry_unlock(registry);
}

void cli_shell_command_help(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = shell_of(context);
    printf("Available commands:\r\n\e[32m");
    size_t printed = 0;
    for (CliRegistry* registry : shell->registries) print_names(registry, &printed);
    if (shell->ext_config != nullptr) {
        printf("\e[0m\r\nIf you added a new external command and can't see it above, run `reload_ext_cmds`");
    }
    printf("\e[0m\r\nFind out more: %s", kDocumentationReference);
}

void cli_shell_command_exit(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = shell_of(context);
    cli_shell_line_set_about_to_exit(shell->line);
    // Called from inside the loop, so it just asks for the stop; cli_shell_thread takes the shell
    // apart after the loop has returned.
    vorn_event_loop_stop(shell->event_loop);
}

void cli_shell_init(CliShell* shell) {
    CliRegistry* builtins = cli_registry_alloc();
    // The built-ins work on the shell's line and loop, which belong to its thread.
    CliCommandFlag flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(builtins, "help", flags, cli_shell_command_help, shell);
    cli_registry_add_command(builtins, "?", flags, cli_shell_command_help, shell);
    cli_registry_add_command(builtins, "exit", flags, cli_shell_command_exit, shell);
    shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;

    shell->line = cli_shell_line_alloc(shell);
    shell->completions = cli_shell_completions_alloc(shell->registries, shell, shell->line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = vorn_event_loop_alloc();
    shell->ansi_parsing_timer = vorn_event_loop_timer_alloc(shell->event_loop, cli_shell_timer_expired,
                                                            VornEventLoopTimerTypeOnce, shell);
    vorn_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue, VornEventLoopEventIn,
                                            cli_shell_api_request, shell);
    vorn_event_loop_set_custom_event_callback(shell->event_loop, cli_shell_custom_event, shell);
    api_lock(shell);
    // Published before cli_shell_install_pipe reads the hold. A release before this point is found
    // there as a cleared flag, a later one also raises the event, so neither is lost.
    shell->input_loop = shell->event_loop;
    api_unlock(shell);
    cli_shell_install_pipe(shell);
}

void cli_shell_free_pipe_if_own(CliShell* shell) {
    if (!shell->free_pipe_on_exit) return;
    // Keys kept for this end have no reader any more; a shell that does not own its pipe leaves them to
    // the next one on it (a tool's shell, to the shell it was started from).
    char key = 0;
    // Kept keys are filed under the pipe's address in one of a few holders. Left there, they would
    // use up a holder and could turn up in a new pipe at the same address.
    while (cli_command_take_held_key(shell->pipe, &key)) {
    }
    pipe_free(shell->pipe);
}

void cli_shell_deinit(CliShell* shell) {
    vorn_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    api_close(shell);
    api_lock(shell);
    // Before the loop is freed, and under the mutex, so that cli_shell_release_input from another
    // thread cannot signal a loop that is gone.
    shell->input_loop = nullptr;
    api_unlock(shell);
    cli_shell_completions_free(shell->completions);
    shell->completions = nullptr;
    cli_shell_line_free(shell->line);
    shell->line = nullptr;
    cli_shell_detach_pipe(shell);
    // The timer was made on the loop and goes before it.
    vorn_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = nullptr;
    vorn_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = nullptr;
    cli_registry_free(shell->registries[CliShellRegistryIdBuiltinCommands]);
    shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
    // Last, since detaching above still needs the pipe.
    cli_shell_free_pipe_if_own(shell);
}

int32_t cli_shell_thread(void* context) {
    CliShell* shell = shell_of(context);
    if (pipe_state(shell->pipe) == PipeStateBroken) {
        // Nothing has been set up yet, so cli_shell_deinit must not run, but notifications may
        // have been queued before the start and their callers are waiting.
        api_close(shell);
        cli_shell_free_pipe_if_own(shell);
        return 0;
    }
    cli_shell_init(shell);
    VORN_LOG_D(kTag, "Started");
    // Runs before the loop, so its text comes ahead of the first prompt and of notifications
    // already queued.
    shell->motd(shell->callback_context);
    cli_shell_line_prompt(shell->line);
    vorn_event_loop_run(shell->event_loop);
    VORN_LOG_D(kTag, "Stopped");
    cli_shell_deinit(shell);
    return 0;
}

int32_t cli_command_thread(void* context) {
    CliCommandThreadData* data = static_cast<CliCommandThreadData*>(context);
    vorn_check(data != nullptr);
    if (!(data->command->flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(data->pipe);
    data->command->execute_callback(data->pipe, data->args, data->command->context);
    // Brings out text without a line end before the shell prints again.
    fflush(stdout);
    return 0;
}

void run_in_own_thread(CliShell* shell, const VornString* name, const CliRegistryCommand* command,
                       VornString* args) {
    // Before the command starts, so that the shell's loop does not take the keys meant for it.
    cli_shell_detach_pipe(shell);
    CliCommandThreadData data = {command, shell->pipe, args};
    VornThread* thread = vorn_thread_alloc_ex(
        vorn_string_get_cstr(name), static_cast<uint32_t>(command->stack_depth), cli_command_thread, &data);
    vorn_thread_start(thread);
    // The shell's loop stands still until the command ends; notifications stay queued and can time
    // out.
    vorn_thread_join(thread);
    vorn_thread_free(thread);
    // Takes standard input and output back and picks up keys the command kept while polling.
    cli_shell_install_pipe(shell);
}

}  // namespace

extern "C" CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                                     const CliCommandExternalConfig* ext_config) {
    vorn_check(motd != nullptr);
    vorn_check(pipe != nullptr);
    vorn_check(registry != nullptr);
    // Zeroed, so the prompt and the built-in registry are null and input is not held unless the
    // setters say otherwise.
    CliShell* shell = static_cast<CliShell*>(memmgr_calloc(1, sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->ext_config = ext_config;
    shell->api_queue = vorn_message_queue_alloc(kApiQueueLength, sizeof(CliShellApiRequest*));
    shell->api_mutex = vorn_mutex_alloc(VornMutexTypeNormal);
    // Open before the thread starts: early notifications queue up and are printed once the loop
    // runs.
    shell->api_open = true;
    shell->thread = vorn_thread_alloc_ex("CliShell", kShellStackSize, cli_shell_thread, shell);
    return shell;
}

extern "C" void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    vorn_check(shell != nullptr);
    // The shell's thread reads the prompt without a lock, so it may not change while that thread
    // runs.
    vorn_check(vorn_thread_get_state(shell->thread) == VornThreadStateStopped);
    shell->prompt = prompt;
}

extern "C" void cli_shell_free_pipe_on_exit(CliShell* shell) {
    vorn_check(shell != nullptr);
    vorn_check(vorn_thread_get_state(shell->thread) == VornThreadStateStopped);
    shell->free_pipe_on_exit = true;
}

extern "C" void cli_shell_hold_input(CliShell* shell) {
    vorn_check(shell != nullptr);
    vorn_check(vorn_thread_get_state(shell->thread) == VornThreadStateStopped);
    shell->input_held = true;
}

extern "C" void cli_shell_release_input(CliShell* shell) {
    vorn_check(shell != nullptr);
    vorn_check(vorn_thread_get_current() != shell->thread);
    api_lock(shell);
    shell->input_held = false;
    // Before the shell thread has made its loop, its set-up finds the input released.
    if (shell->input_loop != nullptr)
        vorn_event_loop_set_custom_event(shell->input_loop, kEventInputReleased);
    api_unlock(shell);
}

extern "C" void cli_shell_start(CliShell* shell) {
    vorn_check(shell != nullptr);
    vorn_thread_start(shell->thread);
}

extern "C" void cli_shell_join(CliShell* shell) {
    vorn_check(shell != nullptr);
    vorn_thread_join(shell->thread);
}

extern "C" void cli_shell_free(CliShell* shell) {
    vorn_check(shell != nullptr);
    // The thread must have ended or never been started, as the rest of this function removes what
    // it works with.
    vorn_thread_free(shell->thread);
    // A shell that never ran still has its notifiers to release.
    api_close(shell);
    vorn_message_queue_free(shell->api_queue);
    vorn_mutex_free(shell->api_mutex);
    memmgr_free(shell);
}

extern "C" VornStatus cli_shell_notification_print(CliShell* shell, const VornString* text) {
    vorn_check(shell != nullptr);
    vorn_check(text != nullptr);
    // The shell's thread would wait for a print that it alone can do.
    vorn_check(vorn_thread_get_current() != shell->thread);

    CliShellApiRequest* request =
        static_cast<CliShellApiRequest*>(memmgr_calloc(1, sizeof(CliShellApiRequest)));
    request->type = CliShellApiRequestTypeNotification;
    request->api_lock = vorn_event_flag_alloc();
    // A copy, since an abandoned request outlives this call and the caller's text may not.
    request->notification = vorn_string_alloc_set(text);
    request->state = RequestState::Queued;

    uint32_t timeout = vorn_ms_to_ticks(CLI_SHELL_NOTIFICATION_TIMEOUT_MS);
    uint32_t start = vorn_get_tick();
    // A full queue is a busy shell, not a misuse: wait for room within the same limit.
    for (;;) {
        api_lock(shell);
        bool open = shell->api_open;
        // Does not wait for room, because the shell needs the mutex to finish a request and so to
        // get to the next one.
        bool queued = open && vorn_message_queue_put(shell->api_queue, &request, 0) == VornStatusOk;
        api_unlock(shell);
        if (queued) break;
        // Unsigned subtraction holds when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
        // 32. The request was not queued, so it is still this thread's to free.
        if (!open || vorn_get_tick() - start >= timeout) {
            request_free(request);
            return open ? VornStatusErrorTimeout : VornStatusErrorResource;
        }
        vorn_delay_tick(kApiQueuePollTicks);
    }

    uint32_t elapsed = vorn_get_tick() - start;
    // One limit covers both waits: of 1000 ticks with 300 spent on a full queue, 700 are left. The
    // result is not used, as the state read below decides; a print that ends just after the
    // timeout still counts.
    vorn_event_flag_wait(request->api_lock, kApiLockPrinted | kApiLockReleased, VornFlagWaitAny,
                         elapsed < timeout ? timeout - elapsed : 0);

    api_lock(shell);
    // Kept in a local, because once the request is Abandoned and the mutex free, the shell's
    // thread may free it at any moment.
    RequestState state = request->state;
    if (state == RequestState::Queued || state == RequestState::Printing) {
        request->state = RequestState::Abandoned;  // the shell thread frees it
    }
    api_unlock(shell);
    switch (state) {
        case RequestState::Printed:
            request_free(request);
            return VornStatusOk;
        case RequestState::Released:
            request_free(request);
            return VornStatusErrorResource;
        default:
            return VornStatusErrorTimeout;
    }
}

extern "C" const char* cli_shell_get_prompt(CliShell* shell) {
    vorn_check(shell != nullptr);
    return shell->prompt;
}

extern "C" void cli_shell_execute_command(CliShell* shell, const VornString* line) {
    vorn_check(shell != nullptr);
    vorn_check(line != nullptr);
    size_t space = vorn_string_search_char(line, ' ', 0);
    VornString* name = vorn_string_alloc_set(line);
    VornString* args = vorn_string_alloc();
    // For "echo hi there" (size 13) space is 4: the name becomes "echo" and args the 13 - 4 - 1 =
    // 8 characters after the space. Without a space the whole line is the name; a leading space
    // gives an empty name.
    if (space != SIZE_MAX) {
        vorn_string_left(name, space);
        vorn_string_set_n(args, line, space + 1, vorn_string_size(line) - space - 1);
    }

    // A copy, so no registry is locked while the command runs and the entry may be replaced
    // meanwhile.
    CliRegistryCommand command;
    bool found = false;
    for (CliRegistry* registry : shell->registries) {
        if (cli_registry_get_command(registry, name, &command)) {
            found = true;
            break;
        }
    }
    VornSemaphore* run_semaphore =
        found && (command.flags & CliCommandFlagExclusive) ? command.run_semaphore : nullptr;
    if (!found) {
        printf("\e[31mcould not find command `%s`, try `help`\e[0m", vorn_string_get_cstr(name));
    } else if (run_semaphore != nullptr && vorn_semaphore_acquire(run_semaphore, 0) != VornStatusOk) {
        printf("\e[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\e[0m",
               vorn_string_get_cstr(name));
        // The permit belongs to the running instance and must not be given back below.
        run_semaphore = nullptr;
    } else if (command.flags & CliCommandFlagUseShellThread) {
        command.execute_callback(shell->pipe, args, command.context);
    } else {
        run_in_own_thread(shell, name, &command, args);
    }
    if (run_semaphore != nullptr) vorn_semaphore_release(run_semaphore);
    // After the command has ended, since it works on this args string and its thread was given
    // this name's characters.
    vorn_string_free(name);
    vorn_string_free(args);
}

extern "C" void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result) {
    vorn_check(shell != nullptr);
    if (!result.is_done || result.result.key == CliKeyUnrecognized) return;
    // Same order as contexts: the completions see a key before the line does.
    const CliShellKeyComboSet* sets[CliShellComponentCount] = {&cli_shell_completions_key_combo_set,
                                                               &cli_shell_line_key_combo_set};
    void* contexts[CliShellComponentCount] = {shell->completions, shell->line};
    for (size_t s = 0; s < CliShellComponentCount; s++) {
        const CliShellKeyComboSet* set = sets[s];
        for (size_t i = 0; i < set->count; i++) {
            const CliShellKeyComboRecord* record = &set->records[i];
            // Modifiers must match exactly. An action that returns false passes the key on, to
            // later records of the set, then to its fallback, then to the next set; the first true
            // ends the search.
            if (record->combo.modifiers == result.result.modifiers &&
                record->combo.key == result.result.key && record->action(result.result, contexts[s])) {
                return;
            }
        }
        if (set->fallback != nullptr && set->fallback(result.result, contexts[s])) return;
    }
}

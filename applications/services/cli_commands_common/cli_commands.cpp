/*
 * Shell commands that report on the running system: uptime, heap and pool figures, a thread table
 * and the live log, plus a plain echo. Most print once and return, while the log and a repeating
 * top run until the session's pipe breaks or Ctrl+C arrives, which they check between short waits.
 * For the log, a sink is registered with the pipe as its context, and log output then goes into
 * the pipe directly while the command just waits. The sink and the command share the count of
 * dropped bytes, which is reset before the sink is added and read after it is removed.
 */
#include "cli_commands.h"

#include <stdio.h>

#include "args.h"
#include "check.h"
#include "cli_command.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"
#include "thread_list.h"

namespace {

// Bytes the `log` sink could not pass on because the shell's output was
// full; written under the log's mutex.
uint32_t log_dropped = 0;

// Shown when the argument is not a known level, as with "log ?".
const char* const LOG_LEVEL_LIST[] = {
    "<log> \u2014 start logging using the current level from the system settings",
    "<log error> \u2014 only critical errors and other important messages",
    "<log warn> \u2014 non-critical errors and warnings including <log error>",
    "<log info> \u2014 non-critical information including <log warn>",
    "<log default> \u2014 the default system log level (equivalent to <log info>)",
    "<log debug> \u2014 debug information including <log info> (may impact system performance)",
    "<log trace> \u2014 system traces including <log debug> (may impact system performance)",
};

// Whole seconds; the remainder is dropped. At 1000 ticks a second, 90500 ticks give 90.
uint32_t uptime_seconds(uint32_t tick) {
    return tick / vorn_kernel_get_tick_frequency();
}

// With home set, the new screen is drawn over the old one from the top left corner instead of
// clearing it first. Each line therefore erases its own tail, or the ends of longer old lines
// would remain.
void top_print_screen(VornThreadList* list, uint32_t tick, bool home) {
    if (home) printf("\e[1;1H");
    // Hours are not folded into days here: 3725 s shows as 1h2m5s, and 100 hours as 100h.
    const uint32_t s = uptime_seconds(tick);
    // The list gives a fraction of the interval; shown as a percentage.
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\e[0K\r\n", vorn_thread_list_size(list),
           (double)(vorn_thread_list_get_isr_time(list) * 100.0f), (unsigned long)(s / 3600),
           (unsigned long)((s / 60) % 60), (unsigned long)(s % 60));
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\e[0K\r\n\e[0K\r\n", memmgr_get_total_heap(),
           memmgr_get_free_heap(), memmgr_get_minimum_free_heap(), memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\e[0K\r\n", "AppID", "Name", "State", "Prio",
           "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
    for (size_t i = 0; i < vorn_thread_list_size(list); ++i) {
        const VornThreadListItem* item = vorn_thread_list_get_at(list, i);
        // Three spaces and the ten characters of the address fill the same width as the heading's
        // space and 12-character column.
        printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\e[0K\r\n", item->app_id, item->name,
               item->state, (int)item->priority, (unsigned long)item->stack_address,
               (unsigned long)item->stack_size, (unsigned long)item->stack_min_free, item->heap,
               (double)item->cpu);
    }
    // Erases what is below the last row, such as rows left from a longer thread list.
    printf("\e[0J");
    fflush(stdout);
}

}  // namespace

// Returns true as soon as a stop is seen, false after the full time. The last slice is the
// remainder, so ms reaches exactly 0; a sleep of 0 returns false without looking at the pipe.
bool cli_commands_sleep_or_stop(PipeSide* pipe, uint32_t ms) {
    // In slices, so that Ctrl+C and a session's end are seen within a slice
    // however long the sleep.
    while (ms > 0) {
        const uint32_t slice = ms < CLI_COMMANDS_POLL_MS ? ms : CLI_COMMANDS_POLL_MS;
        vorn_delay_ms(slice);
        ms -= slice;
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) return true;
    }
    return false;
}

void cli_command_log_tx_callback(const uint8_t* data, size_t size, void* context) {
    PipeSide* pipe = (PipeSide*)context;
    // A full pipe must not hold up logging (the shell's own transmit worker
    // logs), and an interrupt or a masked section must never wait at all.
    if (vorn_kernel_is_irq_or_masked()) return;
    // Only what fits is sent: with 80 bytes to write and 50 free, 50 go out and 30 are counted as
    // dropped.
    const size_t space = pipe_spaces_available(pipe);
    size_t n = size;
    if (n > space) {
        log_dropped += (uint32_t)(n - space);
        n = space;
    }
    if (n > 0) (void)pipe_send(pipe, data, n);
}

void cli_command_log(PipeSide* pipe, VornString* args, void* context) {
    (void)context;
    // The level belongs to the whole system, so it is saved here and put back at the end if an
    // argument changed it.
    const VornLogLevel previous = vorn_log_get_level();
    bool restore = false;
    if (!vorn_string_empty(args)) {
        VornLogLevel level;
        // An unknown level returns before the level or the handlers have been touched, so nothing
        // needs undoing.
        if (!vorn_log_level_from_string(vorn_string_get_cstr(args), &level)) {
            for (const char* line : LOG_LEVEL_LIST) printf("%s\r\n", line);
            return;
        }
        vorn_log_set_level(level);
        restore = true;
    }
    const char* name = "unknown";
    (void)vorn_log_level_to_string(vorn_log_get_level(), &name);
    printf("Current log level: %s\r\n", name);
    // Printed before the sink is added: from then on the sink is the only
    // writer of the shell's output.
    printf("Use <log ?> to list available log levels\r\n");
    printf("Press CTRL+C to stop...\r\n");
    // Pushes out the buffered text before the sink starts writing to the same pipe.
    fflush(stdout);
    const VornLogHandler handler = {cli_command_log_tx_callback, pipe};
    log_dropped = 0;
    vorn_check(vorn_log_add_handler(handler));
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vorn_delay_ms(CLI_COMMANDS_POLL_MS);
    // The handler holds the session's pipe, so it must be removed before this command returns. It
    // also comes before the final count, which the sink could otherwise still change.
    vorn_check(vorn_log_remove_handler(handler));
    if (restore) vorn_log_set_level(previous);
    if (log_dropped > 0) printf("%lu log bytes dropped\r\n", (unsigned long)log_dropped);
}

void cli_command_uptime(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    const uint32_t s = uptime_seconds(vorn_get_tick());
    // 93784 s gives 01d 02h 03m 04s.
    printf("Uptime: %02lud %02luh %02lum %02lus", (unsigned long)(s / 86400),
           (unsigned long)((s / 3600) % 24), (unsigned long)((s / 60) % 60), (unsigned long)(s % 60));
}

void cli_command_top(PipeSide* pipe, VornString* args, void* context) {
    (void)context;
    int32_t interval = CLI_COMMANDS_TOP_INTERVAL_MS;
    (void)args_read_int_and_trim(args, &interval);
    // One list is refilled on each round and freed after the loop, which every exit passes
    // through.
    VornThreadList* list = vorn_thread_list_alloc();
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        const uint32_t tick = vorn_get_tick();
        (void)vorn_thread_enumerate(list);
        top_print_screen(list, tick, interval != 0);
        // An interval of 0 or less prints a single screen. The test must precede the cast below,
        // which would turn a negative interval into a very long sleep.
        if (interval <= 0) break;
        if (cli_commands_sleep_or_stop(pipe, (uint32_t)interval)) break;
    }
    vorn_thread_list_free(list);
}

void cli_command_free(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    memmgr_heap_printf_free_blocks();
}

void cli_command_echo(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)context;
    // The text goes through %s, so percent signs typed by the user are printed and not taken as
    // formats.
    printf("%s\r\n", vorn_string_get_cstr(args));
}

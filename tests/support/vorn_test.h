#pragma once

// Runs runtime code the way the firmware runs: on a fresh virtual CPU with
// the kernel's scheduler started, inside a runtime thread.

#include <stdint.h>

#include <functional>
#include <string>

struct VornTestOptions {
    bool stepped = true;         // stepped time: exact and fast; false = paced by the host clock
    uint32_t stack_size = 8192;  // nominal stack of the test thread, bytes
    uint32_t priority = 16;      // the test thread's priority (Normal)
    bool start_reaper = true;    // also run the thread reaper in an "Init" thread
    uint32_t deadlock_wait_ms =
        10000;  // stepped time: host ms before an idle core nothing can wake is a deadlock
    void (*on_halt)(void) = nullptr;  // host code run when the firmware halts (a crash), before the exit
};

/** Boots the virtual CPU, the kernel and the runtime's own state (log with a
 * capturing sink, thread reaper), runs body in a runtime thread named "Test",
 * and returns when body has returned and the scheduler has stopped. */
void vorn_test_run(const std::function<void()>& body, const VornTestOptions& options = VornTestOptions());

/** Bytes the log sinks received during the last vorn_test_run (records and raw
 * output, crash reports included). */
std::string vorn_test_log();

struct VornTestDeath {
    int status;       // exit status of the child (3 after a crash)
    std::string log;  // everything the log sinks received
};

/** vorn_test_run in a child process; for cases that crash. */
VornTestDeath vorn_test_run_death(const std::function<void()>& body,
                                  const VornTestOptions& options = VornTestOptions());

/** Runs fn in handler mode at once, on interrupt line `line` at level 6 (a
 * level that may call the kernel's interrupt forms). Call from firmware code
 * with interrupts enabled. */
void vorn_test_run_in_interrupt(const std::function<void()>& fn, int32_t line = 60);

/** True when the host program `name` (openssl, qrencode) is on PATH; a test
 * that needs one skips with the reason when it is not. */
bool vorn_test_host_program(const char* name);

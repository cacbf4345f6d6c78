#pragma once

// Helpers of the event-loop tests: a runtime thread to own the loop, a trace
// of what the callbacks saw (fixed storage: it is written in firmware
// context), and an interrupt to raise from a test.

#include <stdint.h>

#include <functional>
#include <string>

#include "event_loop.h"
#include "vorn_test.h"

/** vorn_test_run with the log at Debug, running body in a runtime thread
 * "Loop" (an event loop needs one), joined before the run ends. */
void loop_test_run(const std::function<void()>& body);
/** The same in a child process, for cases that crash. */
VornTestDeath loop_test_death(const std::function<void()>& body);

/** Allocates a loop in the calling thread and notes the free heap first. */
VornEventLoop* loop_alloc();
/** Frees the loop and notes whether the heap came back to what it was. */
void loop_free(VornEventLoop* loop);
/** The heap after the last loop_free was what it was before loop_alloc. */
bool loop_heap_balanced();

/** Starts the trace clock: ticks in the trace count from now. */
void trace_reset();
/** Appends one mark to the trace. */
void trace(char mark);
/** Appends one mark with the ticks since trace_reset. */
void trace_at(char mark);
/** The marks, in order. */
std::string trace_marks();
/** "mark@tick" entries separated by spaces. */
std::string trace_timed();

/** A one-shot timer that stops the loop after ticks; freed on its firing. */
void loop_stop_after(VornEventLoop* loop, uint32_t ticks);

/** Runs fn in a handler at level 6 (inside the kernel's interrupt range). */
void loop_isr_run(void (*fn)(void));

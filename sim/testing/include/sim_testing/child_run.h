// Runs a piece of a test in a child process and reports how it ended, with everything it wrote.
//
// Meant for death tests of firmware code: a crash halts the virtual CPU and ends the process, which cannot be
// undone inside the test binary. The child is forked from the calling thread, so call it where no virtual CPU
// is running (outside a scenario), and let the body set up and run its own.
#pragma once

#include <functional>
#include <string>

struct SimChildResult {
    bool exited;         // ended through exit/_exit (exit_status is valid)
    int exit_status;     // 0..255
    int term_signal;     // the signal that ended it, 0 when it exited
    bool timed_out;      // killed after the time-out
    std::string output;  // standard output and standard error, interleaved as written
};

// Runs body() in a child whose standard output and error go into the result; the child ends with _exit(0)
// when body returns. A child still running after timeout_ms is killed with SIGKILL.
SimChildResult sim_child_run(const std::function<void()>& body, unsigned timeout_ms = 30000);

/*
 * Forks a child to run the body, with its standard output and error sent into a pipe. The parent
 * collects that output until the pipe closes or the deadline passes, then reaps the child and
 * turns its wait status into the result. If the pipe or the fork fails, the result has neither
 * exited nor timed_out set.
 */
#include "sim_testing/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void run_child(const std::function<void()>& body, int out) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    close(out);
    setvbuf(stdout, nullptr, _IONBF, 0);
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

}  // namespace

SimChildResult sim_child_run(const std::function<void()>& body, unsigned timeout_ms) {
    SimChildResult result{false, -1, 0, false, std::string()};
    int fds[2];
    if (pipe(fds) != 0) return result;
    // Text still buffered at the fork would be copied into the child and written a second time.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        run_child(body, fds[1]);
    }
    // The parent must give up its own write end, or read would never report end of file after the
    // child ends.
    close(fds[1]);
    const long long deadline = now_ms() + timeout_ms;
    char buffer[4096];
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, int(left));
        // Interrupted or timed-out polls return to the top, where the remaining time is worked out
        // again.
        if (ready < 0) continue;
        if (ready == 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    // Repeats when a signal interrupts the wait, so the child is reaped.
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    // Said in the output, which the failing test prints: a status of 137 alone does not tell a hang.
    if (result.timed_out) {
        result.output += "\n[child killed: still running after " + std::to_string(timeout_ms) + " ms]\n";
    }
    return result;
}

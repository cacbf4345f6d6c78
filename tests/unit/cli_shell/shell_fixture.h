#pragma once

// A shell on one end of a pipe, driven from the other end as a terminal
// would: keys go in as bytes with chosen gaps, the output comes back as one
// byte stream. Time is the simulator's stepped time, so the 10 ms escape
// time-out and every wait are exact. Use inside test_thread_run.

#include <stdint.h>

#include <string>
#include <vector>

#include "cli_registry.h"
#include "cli_shell.h"
#include "pipe.h"

/** What the fixture's banner prints. */
extern const char kShellFixtureMotd[];

class ShellFixture {
public:
    /** Starts a shell over registry with prompt (null: none) on Bob's end of
     * pipe_alloc(1024, 1) and reads the banner and the first prompt. */
    explicit ShellFixture(CliRegistry* registry, const char* prompt = "917", bool start = true);
    /** Ends the shell (frees the terminal's end) and frees it. */
    ~ShellFixture();
    ShellFixture(const ShellFixture&) = delete;
    ShellFixture& operator=(const ShellFixture&) = delete;

    void start();
    /** Sends the keys; gap_ms 0 sends them in one piece, else one byte per gap. */
    void type(const std::string& keys, uint32_t gap_ms = 0);
    /** Everything the shell wrote until quiet_ms passed without a byte. */
    std::string read(uint32_t quiet_ms = 50);
    /** type then read. */
    std::string session(const std::string& keys, uint32_t gap_ms = 0) {
        type(keys, gap_ms);
        return read();
    }
    /** The shell's line and cursor as Ctrl+L redraws them, after a session. */
    std::string redraw();
    /** Frees the terminal's end, as a host that goes away. */
    void hang_up();
    /** Waits for the shell thread to end. */
    void join();

    CliShell* shell() {
        return shell_;
    }
    PipeSide* terminal() {
        return terminal_;
    }
    const std::string& banner() const {
        return banner_;
    }

private:
    CliShell* shell_;
    PipeSide* terminal_;
    std::string banner_;
    bool joined_ = false;
};

/** Owns a registry; declare it before the shells that use it, so they end first. */
class ScopedRegistry {
public:
    explicit ScopedRegistry(CliRegistry* registry) : registry_(registry) {}
    ~ScopedRegistry() {
        cli_registry_free(registry_);
    }
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;
    operator CliRegistry*() const {
        return registry_;
    }

private:
    CliRegistry* registry_;
};

/** Escapes control bytes for failure messages: \e, \r, \n, \a, \xNN. */
std::string shell_visible(const std::string& bytes);

/** Command bodies the tests register. */
namespace shell_commands {
/** Prints the arguments and CR LF. */
void echo(PipeSide* pipe, VornString* args, void* context);
/** Reads characters up to CR and prints "got <text>\r\n". */
void ask(PipeSide* pipe, VornString* args, void* context);
/** Polls for Ctrl+C (or a broken pipe) every 10 ms, then prints "stopped\r\n". */
void spin(PipeSide* pipe, VornString* args, void* context);
/** Prints kFloodLines numbered lines: more than the pipe holds. */
void flood(PipeSide* pipe, VornString* args, void* context);
/** Sleeps 100 ms, then prints "slept\r\n". */
void nap(PipeSide* pipe, VornString* args, void* context);
/** Adds one to the int its context points at. */
void count(PipeSide* pipe, VornString* args, void* context);
/** Prints nothing. */
void nothing(PipeSide* pipe, VornString* args, void* context);
constexpr int kFloodLines = 100;
/** The text flood prints. */
std::string flood_text();
}  // namespace shell_commands

/** The names the main shell registers (besides the built-ins), each as a command that prints nothing. */
extern const std::vector<const char*> kMainShellNames;
CliRegistry* main_shell_registry();

/*
 * Runs a CLI shell on one end of a pipe and plays the terminal on the other, so tests can compare
 * the exact bytes the shell writes. Keys enter through type and output leaves through read, which
 * stops on silence rather than on a prompt. Starting the shell also reads its banner, so later
 * reads hold only what followed. The command bodies and the registry builder at the end give tests
 * something to run and complete.
 */
#include "shell_fixture.h"

#include <stdio.h>

#include "cli_command.h"
#include "kernel.h"

const char kShellFixtureMotd[] = "MOTD";

namespace {
constexpr size_t kPipeCapacity = 1024;
constexpr uint32_t kReadPollMs = 5;

void fixture_motd(void* context) {
    (void)context;
    printf("%s", kShellFixtureMotd);
}
}  // namespace

ShellFixture::ShellFixture(CliRegistry* registry, const char* prompt, bool start_now) {
    PipeSideBundle pipe = pipe_alloc(kPipeCapacity, 1);
    terminal_ = pipe.alices_side;
    shell_ = cli_shell_alloc(fixture_motd, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_set_prompt(shell_, prompt);
    // The shell releases its own pipe end when it exits, so the fixture frees only terminal_.
    cli_shell_free_pipe_on_exit(shell_);
    if (start_now) start();
}

void ShellFixture::start() {
    cli_shell_start(shell_);
    banner_ = read();
}

ShellFixture::~ShellFixture() {
    // The order matters: losing the terminal's end is what makes a waiting shell exit, join waits
    // for that exit, and only then may the shell be freed. A test may have called hang_up or join
    // already, since both do nothing the second time.
    hang_up();
    join();
    cli_shell_free(shell_);
}

void ShellFixture::type(const std::string& keys, uint32_t gap_ms) {
    if (gap_ms == 0) {
        pipe_send(terminal_, keys.data(), keys.size());
        return;
    }
    for (size_t i = 0; i < keys.size(); i++) {
        // Gaps fall only between bytes: three bytes with gap 5 take 10 ms, with no wait after the
        // last.
        if (i != 0) vorn_delay_ms(gap_ms);
        pipe_send(terminal_, &keys[i], 1);
    }
}

std::string ShellFixture::read(uint32_t quiet_ms) {
    std::string out;
    if (terminal_ == nullptr) return out;
    uint32_t quiet = 0;
    // quiet restarts at every chunk, so the default 50 ms means ten empty polls in a row. nap is
    // silent for 100 ms and needs a larger quiet_ms.
    while (quiet < quiet_ms) {
        vorn_delay_ms(kReadPollMs);
        size_t waiting = pipe_bytes_available(terminal_);
        if (waiting == 0) {
            quiet += kReadPollMs;
            continue;
        }
        std::string chunk(waiting, '\0');
        chunk.resize(pipe_receive(terminal_, &chunk[0], waiting));
        out += chunk;
        quiet = 0;
    }
    return out;
}

std::string ShellFixture::redraw() {
    std::string out = session("\x0c");
    const std::string home = "\e[2J\e[3J\e[1;1H";
    // A reply without the clear-screen prefix, even one shorter than it, comes back marked, so the
    // caller's comparison fails and shows the bytes.
    return out.compare(0, home.size(), home) == 0 ? out.substr(home.size()) : "unexpected: " + out;
}

void ShellFixture::hang_up() {
    if (terminal_ == nullptr) return;
    pipe_free(terminal_);
    terminal_ = nullptr;
}

void ShellFixture::join() {
    if (joined_) return;
    cli_shell_join(shell_);
    joined_ = true;
}

std::string shell_visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x1b) {
            out += "\\e";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\a') {
            out += "\\a";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace shell_commands {

void echo(PipeSide*, VornString* args, void*) {
    printf("%s\r\n", vorn_string_get_cstr(args));
}

void ask(PipeSide*, VornString*, void*) {
    std::string text;
    for (;;) {
        int c = getchar();
        if (c < 0 || c == '\r') break;
        text += static_cast<char>(c);
    }
    printf("got %s\r\n", text.c_str());
}

void spin(PipeSide* pipe, VornString*, void*) {
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vorn_delay_ms(10);
    printf("stopped\r\n");
}

std::string flood_text() {
    std::string text;
    char line[64];
    for (int i = 0; i < kFloodLines; i++) {
        // Each line is 28 bytes, so 100 lines make 2800, well over the 1024 the pipe holds.
        snprintf(line, sizeof line, "line %03d of the flood text\r\n", i);
        text += line;
    }
    return text;
}

void flood(PipeSide*, VornString*, void*) {
    std::string text = flood_text();
    printf("%s", text.c_str());
}

void nap(PipeSide*, VornString*, void*) {
    vorn_delay_ms(100);
    printf("slept\r\n");
}

void count(PipeSide*, VornString*, void* context) {
    ++*static_cast<int*>(context);
}

void nothing(PipeSide*, VornString*, void*) {}

}  // namespace shell_commands

const std::vector<const char*> kMainShellNames = {
    "device_info",
    "ble_test",
    "log",
    "crypto",
    "uptime",
    "netstat",
    "free_blocks",
    "free",
    "wifi_cli_test",
    "ble_ibeacon",
    "wifi_calibration",
    "nvm_test",
    "ble_usart_echo",
    "crypto_test",
    "crash",
    "wifi_rf_test",
    "top",
    "echo",
    "ble_per_test",
};

CliRegistry* main_shell_registry() {
    CliRegistry* registry = cli_registry_alloc();
    for (const char* name : kMainShellNames) {
        cli_registry_add_command(registry, name, CliCommandFlagDefault, shell_commands::nothing, nullptr);
    }
    return registry;
}

/*
 * Sets up a simulated board with its control socket and talks to it as a client that sends and
 * receives one JSON object per line. Received bytes collect in the client's pending buffer, whole
 * lines are cut from it, and events that arrive while a reply is awaited are kept for a later
 * wait. Reads do not block in the host: the waits poll and sleep on the runtime's clock between
 * tries.
 */
#include "control_client.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim_endpoints/control.h"
#include "sim_models/board.h"
#include "sim_models/gpio.h"
#include "kernel.h"
#include "vorn_test.h"

namespace {

char g_path[108];
int g_power_off_calls = 0;

void on_power_off(void* context) {
    (void)context;
    ++g_power_off_calls;
}

// A whole line from the pending bytes, if there is one.
bool take_line(ControlClient* c, nlohmann::json* line) {
    const size_t newline = c->pending.find('\n');
    if (newline == std::string::npos) return false;
    const std::string text = c->pending.substr(0, newline);
    c->pending.erase(0, newline + 1);
    *line = nlohmann::json::parse(text, nullptr, false);
    // The parse does not throw: bad text gives a discarded value, which fails the test here, yet
    // the line counts as taken.
    EXPECT_FALSE(line->is_discarded()) << "not JSON: " << text;
    return true;
}

// Reads what is there; false once the server has closed the socket.
bool receive(ControlClient* c) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            c->pending.append(buffer, size_t(n));
            continue;
        }
        // Zero is end of file. With nothing more to read, or after an interrupted call, the socket
        // counts as open and the caller polls again.
        return !(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR));
    }
}

}  // namespace

const char* control_test_path() {
    return g_path;
}

int control_test_power_off_calls() {
    return g_power_off_calls;
}

void control_test_run(const std::function<void()>& body, bool power_on) {
    // The process id keeps test processes that run at the same time on separate sockets.
    snprintf(g_path, sizeof g_path, "/tmp/kelu-control-test-%d.sock", int(getpid()));
    g_power_off_calls = 0;
    ASSERT_TRUE(sim_endpoint_control_open(g_path, on_power_off, nullptr)) << strerror(errno);
    VornTestOptions options;
    options.stepped = false;  // the socket's other side runs on the host's clock
    vorn_test_run(
        [&] {
            SimBoardConfig config;
            sim_board_config_default(&config);
            config.log_fd = -1;
            // The reset comes before the power-on, so that the body finds a powered board with
            // fresh models.
            sim_board_reset(&config);
            if (power_on) sim_endpoint_control_power_on();
            body();
        },
        options);
    sim_endpoint_control_close();
}

bool control_connect(ControlClient* c) {
    return control_connect_to(c, g_path);
}

bool control_connect_to(ControlClient* c, const char* path) {
    c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path);
    return connect(c->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void control_close(ControlClient* c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}

void control_send(ControlClient* c, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return, reported below, where SIGPIPE
        // would end the process.
        const ssize_t n = send(c->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "send: " << strerror(errno);
            return;
        }
        sent += size_t(n);
    }
}

bool control_read_line(ControlClient* c, nlohmann::json* line, int timeout_ms) {
    for (int waited = 0;; ++waited) {
        if (take_line(c, line)) return true;
        // The call that meets end of file may first have appended bytes, so a last whole line is
        // still handed out.
        if (!receive(c)) return take_line(c, line);
        if (take_line(c, line)) return true;
        // Checked after a read, so a timeout of 0 still makes one attempt.
        if (waited >= timeout_ms) return false;
        vorn_delay_ms(1);
    }
}

nlohmann::json control_request(ControlClient* c, const std::string& request) {
    control_send(c, request + "\n");
    nlohmann::json line;
    while (control_read_line(c, &line)) {
        // A line with "ok" is the reply; others are kept for control_wait_event.
        if (line.contains("ok")) return line;
        c->events.push_back(line);
    }
    ADD_FAILURE() << "no reply to " << request;
    return nlohmann::json();
}

bool control_wait_event(ControlClient* c, const std::string& name, nlohmann::json* event, int timeout_ms) {
    for (auto it = c->events.begin(); it != c->events.end(); ++it) {
        if ((*it)["event"] == name) {
            *event = *it;
            c->events.erase(it);
            return true;
        }
    }
    nlohmann::json line;
    // The timeout applies to each line, so passing events prolong the wait.
    while (control_read_line(c, &line, timeout_ms)) {
        if (line.contains("event") && line["event"] == name) {
            *event = line;
            return true;
        }
        c->events.push_back(line);
    }
    return false;
}

bool control_closed_by_server(ControlClient* c, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; ++waited) {
        // Bytes that arrive meanwhile stay in pending, where control_read_line can still find
        // them.
        if (!receive(c)) return true;
        vorn_delay_ms(1);
    }
    return false;
}

bool control_gpio_model_present() {
    // Ulp 0 is no pin of the board's: nothing else drives or reads it.
    sim_gpio_drive(SimGpioDomainUlp, 0, false);
    const bool kept = sim_gpio_is_driven(SimGpioDomainUlp, 0);
    sim_gpio_release(SimGpioDomainUlp, 0);
    return kept;
}

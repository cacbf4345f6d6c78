// A client of the board's control socket for the tests, and the board it controls: the virtual CPU in paced
// time with every model reset, the control socket open (and the board powered, unless a test wants it off).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kernel.h"

struct ControlClient {
    int fd = -1;
    std::string pending;                 // bytes after the last whole line
    std::vector<nlohmann::json> events;  // event lines that came while a reply was awaited
};

/** Runs body in a firmware thread on a reset board with the control socket open; powers the board first
 * when power_on. */
void control_test_run(const std::function<void()>& body, bool power_on = true);
const char* control_test_path();
/** How often the power-off callback ran during the last control_test_run. */
int control_test_power_off_calls();

bool control_connect(ControlClient* c);
/** A client of another socket of the endpoint (the clock socket). */
bool control_connect_to(ControlClient* c, const char* path);
void control_close(ControlClient* c);
/** Sends raw bytes (no newline added). */
void control_send(ControlClient* c, const std::string& bytes);
/** The next line, reply or event, parsed; false on time-out or when the server closed the socket. */
bool control_read_line(ControlClient* c, nlohmann::json* line, int timeout_ms = 2000);
/** Sends one request line and returns its reply (a null value on time-out); events before it are kept. */
nlohmann::json control_request(ControlClient* c, const std::string& request);
/** Waits for an event of that name, looking at the kept ones first (and removing what it returns). */
bool control_wait_event(ControlClient* c, const std::string& name, nlohmann::json* event,
                        int timeout_ms = 2000);
/** true when the socket shows end of file within the time. */
bool control_closed_by_server(ControlClient* c, int timeout_ms = 2000);

/** Whether the pin model behind the socket keeps what the outside world drives (false while it is a
 * stand-in that ignores it). */
bool control_gpio_model_present();

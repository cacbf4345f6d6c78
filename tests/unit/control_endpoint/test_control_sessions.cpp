// The socket around the requests: how lines are cut, several clients with their events, the board's power
// (held pins, refused reads, power off) and the crash report, and the socket's own limits.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

#include "control_client.h"
#include "sim_endpoints/board_panel.h"
#include "sim_endpoints/control.h"
#include "sim_models/gpio.h"

using nlohmann::json;

namespace {

TEST(ControlSessions, SocketIsTheOwnersOnly) {
    control_test_run([] {
        struct stat st;
        ASSERT_EQ(stat(control_test_path(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    });
    struct stat st;
    EXPECT_NE(stat(control_test_path(), &st), 0) << "close leaves the socket file behind";
}

TEST(ControlSessions, LinesAreCutAtNewlinesOnly) {
    control_test_run([] {
        ControlClient c;
        ASSERT_TRUE(control_connect(&c));
        json line;
        // A request in pieces, two in one write, CR LF, and blank lines (which get no reply).
        control_send(&c, R"({"op": "lig)");
        vorn_delay_ms(20);
        control_send(
            &c,
            "hts\", \"id\": 1}\n\n  \r\n{\"op\": \"lights\", \"id\": 2}\r\n{\"op\": \"fly\", \"id\": 3}\n");
        for (int id = 1; id <= 3; ++id) {
            ASSERT_TRUE(control_read_line(&c, &line));
            EXPECT_EQ(line["id"], id) << line;
            EXPECT_EQ(line["ok"], id != 3) << line;
        }
        EXPECT_FALSE(control_read_line(&c, &line, 50)) << "an extra reply: " << line;

        // A line past the limit is refused once, skipped to its newline, and the next one is served.
        control_send(&c, std::string(70 * 1024, 'x'));
        ASSERT_TRUE(control_read_line(&c, &line));
        EXPECT_EQ(line["ok"], false);
        EXPECT_EQ(line["error"], "request line longer than 65536 bytes");
        control_send(&c, std::string(70 * 1024, 'y') + "\n");
        EXPECT_EQ(control_request(&c, R"({"op": "lights", "id": 4})")["id"], 4);
        // Just past the limit with its newline in the same write: refused all the same.
        const std::string padded = R"({"op": "lights", "id": 5, "pad": ")" + std::string(65536, ' ') + "\"}";
        EXPECT_EQ(control_request(&c, padded)["error"], "request line longer than 65536 bytes");
        EXPECT_FALSE(control_read_line(&c, &line, 50)) << "an extra reply: " << line;
        control_close(&c);
    });
}

TEST(ControlSessions, EventsReachEveryClientRepliesOnlyTheAsker) {
    control_test_run([] {
        ControlClient a;
        ControlClient b;
        ASSERT_TRUE(control_connect(&a));
        ASSERT_TRUE(control_connect(&b));
        EXPECT_EQ(control_request(&a, R"({"op": "lights", "id": "a"})")["id"], "a");
        EXPECT_EQ(control_request(&b, R"({"op": "lights", "id": "b"})")["id"], "b");
        json line;
        EXPECT_FALSE(control_read_line(&a, &line, 50)) << "a got " << line;

        // One client leaving does not disturb the others.
        ControlClient gone;
        ASSERT_TRUE(control_connect(&gone));
        control_send(&gone, "{\"op\": \"lights\"}\n");
        control_close(&gone);

        sim_endpoint_control_halted();
        for (ControlClient* c : {&a, &b}) {
            ASSERT_TRUE(control_wait_event(c, "crash", &line));
            EXPECT_EQ(line, json::parse(R"({"event": "crash"})"));
        }
        // The socket still serves a halted board (--on-crash halt).
        EXPECT_EQ(control_request(&b, R"({"op": "lights"})")["ok"], true);
        control_close(&a);
        control_close(&b);
    });
}

TEST(ControlSessions, AClientThatStopsReadingHoldsUpNobody) {
    control_test_run([] {
        ControlClient stuck;
        ControlClient other;
        ASSERT_TRUE(control_connect(&stuck));
        ASSERT_TRUE(control_connect(&other));
        // About 2.3 MiB of replies that are never read: past the backlog the server lets the client go.
        std::string burst;
        for (int i = 0; i < 64; ++i) burst += "{\"op\": \"boot_record\"}\n";
        bool dropped = false;
        for (int round = 0; round < 34 && !dropped; ++round) {
            const ssize_t n = send(stuck.fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            dropped = n < 0 && errno != EAGAIN;
            EXPECT_EQ(control_request(&other, R"({"op": "lights"})")["ok"], true) << "round " << round;
        }
        EXPECT_TRUE(control_closed_by_server(&stuck, 5000));
        EXPECT_EQ(control_request(&other, R"({"op": "lights"})")["ok"], true);
        control_close(&stuck);
        control_close(&other);
    });
}

TEST(ControlSessions, PowerOffRepliesThenTellsEveryone) {
    control_test_run([] {
        ControlClient a;
        ControlClient b;
        ASSERT_TRUE(control_connect(&a));
        ASSERT_TRUE(control_connect(&b));
        control_request(&b, R"({"op": "lights"})");  // b is surely accepted
        control_send(&a, "{\"op\": \"power_off\", \"id\": 9}\n");
        json line;
        ASSERT_TRUE(control_read_line(&a, &line));
        EXPECT_EQ(line, json::parse(R"({"ok": true, "id": 9})"));
        const json off = json::parse(R"({"event": "power", "state": "off"})");
        ASSERT_TRUE(control_read_line(&a, &line));
        EXPECT_EQ(line, off);
        ASSERT_TRUE(control_wait_event(&b, "power", &line));
        EXPECT_EQ(line, off);
        EXPECT_EQ(control_test_power_off_calls(), 1);
        // Off now: reads are refused.
        EXPECT_EQ(control_request(&b, R"({"op": "pin_get", "pin": "gpio_sw_ok"})")["error"],
                  "the board is off");
        control_close(&a);
        control_close(&b);
    });
}

// A client that is behind at power-off still gets every reply it is owed,
// then the power-off event, once it reads again within a second.
TEST(ControlSessions, PowerOffReachesAClientThatIsBehind) {
    control_test_run([] {
        ControlClient slow;
        ControlClient b;
        ASSERT_TRUE(control_connect(&slow));
        ASSERT_TRUE(control_connect(&b));
        constexpr int kRequests = 400;  // some 400 KB of replies: more than the socket holds
        std::string burst;
        for (int i = 0; i < kRequests; ++i) burst += "{\"op\": \"boot_record\"}\n";
        control_send(&slow, burst);
        // Until the server has read every request (and so queued every reply) from the slow client.
        int unread = 1;
        for (int i = 0; i < 2000 && unread > 0; ++i) {
            vorn_delay_ms(1);
            if (ioctl(slow.fd, SIOCOUTQ, &unread) != 0) unread = 0;
        }
        EXPECT_EQ(unread, 0);
        EXPECT_EQ(control_request(&b, R"({"op": "lights"})")["ok"], true);
        control_send(&b, "{\"op\": \"power_off\"}\n");
        // Read as fast as a client can: all that is owed, then the event. Scanned as it comes (this
        // thread's allocations are the firmware heap's), with each chunk's last bytes kept for a line
        // that spans two.
        const std::string off = "{\"event\":\"power\",\"state\":\"off\"}\n";
        const std::string ok = "{\"ok\":true";
        static char buffer[65536 + 64];
        size_t carry = 0;
        int replies = 0;
        bool event = false;
        for (int idle = 0; idle < 3000 && !event;) {
            const ssize_t n = recv(slow.fd, buffer + carry, sizeof buffer - carry, MSG_DONTWAIT);
            if (n <= 0) {
                vorn_delay_ms(1);
                ++idle;
                continue;
            }
            const size_t size = carry + size_t(n);
            size_t at = 0;
            for (; at < size; ++at) {
                if (buffer[at] != '{') continue;
                if (size - at < off.size()) break;  // maybe a line cut in two: look again with the rest
                if (memcmp(buffer + at, ok.data(), ok.size()) == 0) ++replies;
                if (memcmp(buffer + at, off.data(), off.size()) == 0) {
                    event = true;
                    break;
                }
            }
            carry = at < size && !event ? size - at : 0;
            memmove(buffer, buffer + at, carry);
        }
        EXPECT_TRUE(event);
        EXPECT_EQ(replies, kRequests);
        control_close(&slow);
        control_close(&b);
    });
}

TEST(ControlSessions, WhatIsHeldWhileOffIsOnThePinsAtPowerOn) {
    control_test_run(
        [] {
            ControlClient c;
            ASSERT_TRUE(control_connect(&c));
            // Holding Start/Pause and the switch on Apps through boot.
            EXPECT_EQ(
                control_request(&c, R"({"op": "button", "name": "Start/Pause", "action": "press"})")["ok"],
                true);
            EXPECT_EQ(control_request(&c, R"({"op": "button", "name": "Ok", "action": "press"})")["ok"],
                      true);
            EXPECT_EQ(control_request(&c, R"({"op": "button", "name": "Ok", "action": "release"})")["ok"],
                      true);
            EXPECT_EQ(control_request(&c, R"({"op": "switch", "position": "Apps"})")["ok"], true);
            for (const char* request : {R"({"op": "pin_get", "pin": "gpio_sw_ok"})", R"({"op": "lights"})",
                                        R"({"op": "boot_record"})", R"({"op": "encoder", "steps": 1})"}) {
                const json reply = control_request(&c, request);
                EXPECT_EQ(reply["ok"], false) << request;
                EXPECT_EQ(reply["error"], "the board is off") << request;
            }
            const bool gpio = control_gpio_model_present();
            for (size_t i = 0; i < sim_board_pin_count; ++i)
                EXPECT_FALSE(sim_gpio_is_driven(sim_board_pins[i].domain, sim_board_pins[i].pin))
                    << sim_board_pins[i].name << " driven before power-on";

            sim_endpoint_control_power_on();
            json event;
            ASSERT_TRUE(control_wait_event(&c, "power", &event));
            EXPECT_EQ(event, json::parse(R"({"event": "power", "state": "on"})"));
            if (!gpio) GTEST_SKIP() << "the pin model ignores the outside world";
            for (size_t i = 0; i < sim_board_pin_count; ++i) {
                const SimBoardPin& pin = sim_board_pins[i];
                const std::string name = pin.name;
                const bool held = name == "gpio_sw_start_pause" || name == "gpio_sw_apps";
                EXPECT_EQ(sim_gpio_is_driven(pin.domain, pin.pin), held) << name;
                if (held) {
                    EXPECT_FALSE(sim_gpio_level(pin.domain, pin.pin)) << name;
                }
            }
            const json reply = control_request(&c, R"({"op": "pin_get", "pin": "gpio_sw_start_pause"})");
            EXPECT_EQ(reply["level"], 0);
            EXPECT_EQ(reply["driven"], true);
            control_close(&c);
        },
        false);
}

TEST(ControlSessions, SixteenClientsAtMost) {
    control_test_run([] {
        ControlClient clients[16];
        for (ControlClient& c : clients) {
            ASSERT_TRUE(control_connect(&c));
            EXPECT_EQ(control_request(&c, R"({"op": "lights"})")["ok"], true);
        }
        ControlClient extra;
        ASSERT_TRUE(control_connect(&extra));
        json line;
        ASSERT_TRUE(control_read_line(&extra, &line));
        EXPECT_EQ(line, json::parse(R"({"ok": false, "error": "too many clients"})"));
        EXPECT_TRUE(control_closed_by_server(&extra));
        control_close(&extra);
        // A place freed is a place taken.
        control_close(&clients[0]);
        vorn_delay_ms(50);
        ASSERT_TRUE(control_connect(&extra));
        EXPECT_EQ(control_request(&extra, R"({"op": "lights"})")["ok"], true);
        control_close(&extra);
        for (ControlClient& c : clients) control_close(&c);
    });
}

// The host's reader of the simulated clock keeps its place however many clients the control socket has: its
// socket answers the clock (with the run's speed) and nothing else, and has one place.
TEST(ControlSessions, TheClockSocketHasAPlaceOfItsOwn) {
    control_test_run([] {
        const std::string path = std::string(control_test_path()) + ".clock";
        ASSERT_TRUE(sim_endpoint_control_clock_open(path.c_str(), 4.0)) << strerror(errno);
        ControlClient clients[16];
        for (ControlClient& c : clients) {
            ASSERT_TRUE(control_connect(&c));
            EXPECT_EQ(control_request(&c, R"({"op": "lights"})")["ok"], true);
        }
        ControlClient clock;
        ASSERT_TRUE(control_connect_to(&clock, path.c_str()));
        const json reading = control_request(&clock, R"({"op": "clock", "id": 3})");
        EXPECT_EQ(reading["ok"], true) << reading;
        EXPECT_EQ(reading["speed"], 4.0) << reading;
        EXPECT_EQ(reading["id"], 3) << reading;
        EXPECT_TRUE(reading["now_ms"].is_number()) << reading;
        EXPECT_FALSE(control_request(&clients[0], R"({"op": "clock"})").contains("speed"));
        EXPECT_EQ(control_request(&clock, R"({"op": "lights"})"),
                  json::parse(R"({"ok": false, "error": "unknown op \"lights\"; ops: clock"})"));
        ControlClient second;
        ASSERT_TRUE(control_connect_to(&second, path.c_str()));
        json line;
        ASSERT_TRUE(control_read_line(&second, &line));
        EXPECT_EQ(line, json::parse(R"({"ok": false, "error": "too many clients"})"));
        control_close(&second);
        // Its place is free again once its client has gone.
        control_close(&clock);
        vorn_delay_ms(50);
        ASSERT_TRUE(control_connect_to(&clock, path.c_str()));
        EXPECT_EQ(control_request(&clock, R"({"op": "clock"})")["ok"], true);
        control_close(&clock);
        for (ControlClient& c : clients) control_close(&c);
    });
}

}  // namespace

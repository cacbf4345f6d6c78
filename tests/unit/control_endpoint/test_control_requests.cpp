// Requests one by one: what each operation answers and does to the board, and that a refused request
// (bad JSON, an unknown operation, a missing, mistyped, unknown or out-of-range argument) gets an error
// reply and leaves the board as it was.
#include <gtest/gtest.h>

#include <string>

#include "control_client.h"
#include "sim_endpoints/board_panel.h"
#include "sim_models/boot_record.h"
#include "sim_models/gpio.h"
#include "sim_models/mcpwm.h"
#include "sim_models/qei.h"
#include "vorn_hal_bus.h"

using nlohmann::json;

namespace {

struct Refused {
    const char* request;
    const char* error;  // a part of the error text
};

// Each one is checked whole before it acts, so none of them may drive a pin or turn the encoder.
const Refused kRefused[] = {
    {"garbage", "bad JSON: parse error at line 1, column 1"},
    {"{\"op\": \"pin_get\"", "bad JSON"},
    {"{\"op\": \"pin_get\"} trailing", "bad JSON"},
    {"\"\\xff\"", "bad JSON"},
    {"[{\"op\": \"lights\"}]", "a request is a JSON object"},
    {"42", "a request is a JSON object"},
    {"{}", "missing argument \"op\""},
    {"{\"op\": 5}", "\"op\" must be a string"},
    {"{\"op\": \"fly\"}", "unknown op \"fly\"; ops: pin_get, pin_set, button, switch, encoder"},
    {"{\"op\": \"PIN_GET\", \"pin\": \"gpio_sw_ok\"}", "unknown op"},
    {"{\"op\": \"pin_get\"}", "missing argument \"pin\""},
    {"{\"op\": \"pin_get\", \"pin\": \"gpio_sw_nope\"}", "unknown pin \"gpio_sw_nope\""},
    {"{\"op\": \"pin_get\", \"pin\": \"GPIO_SW_OK\"}", "unknown pin"},
    {"{\"op\": \"pin_set\", \"pin\": \"gpio_sw_ok\\u0000x\", \"level\": 0}", "unknown pin"},
    {"{\"op\": \"pin_set\", \"pin\": 7, \"level\": 0}", "\"pin\" must be a string"},
    {"{\"op\": \"pin_set\", \"pin\": \"gpio_sw_kelu\"}", "missing argument \"level\""},
    {"{\"op\": \"pin_set\", \"pin\": \"gpio_sw_kelu\", \"level\": 2}",
     "\"level\" must be 0, 1 or \"release\""},
    {"{\"op\": \"pin_set\", \"pin\": \"gpio_sw_kelu\", \"level\": -1}", "\"level\" must be"},
    {"{\"op\": \"pin_set\", \"pin\": \"gpio_sw_kelu\", \"level\": 0.0}", "\"level\" must be"},
    {"{\"op\": \"pin_set\", \"pin\": \"gpio_sw_kelu\", \"level\": false}", "\"level\" must be"},
    {"{\"op\": \"pin_set\", \"pin\": \"gpio_sw_kelu\", \"level\": \"low\"}", "\"level\" must be"},
    {"{\"op\": \"pin_set\", \"pin\": \"gpio_sw_kelu\", \"level\": 0, \"lvl\": 0}",
     "unexpected argument \"lvl\" for \"pin_set\""},
    {"{\"op\": \"button\", \"name\": \"ok\", \"action\": \"press\"}",
     "unknown button \"ok\"; buttons: \"Ok\""},
    {"{\"op\": \"button\", \"name\": \"Start\", \"action\": \"press\"}", "unknown button"},
    {"{\"op\": \"button\", \"name\": \"Ok\", \"action\": \"push\"}",
     "\"action\" must be \"press\" or \"release\""},
    {"{\"op\": \"button\", \"name\": \"Ok\"}", "missing argument \"action\""},
    {"{\"op\": \"button\", \"action\": \"press\"}", "missing argument \"name\""},
    {"{\"op\": \"switch\", \"position\": \"apps\"}", "unknown position \"apps\"; positions: \"Kelu\""},
    {"{\"op\": \"switch\", \"position\": \"Switch Apps\"}", "unknown position"},
    {"{\"op\": \"switch\", \"position\": \"Apps\", \"force\": true}", "unexpected argument \"force\""},
    {"{\"op\": \"switch\", \"position\": 3}", "\"position\" must be a string"},
    {"{\"op\": \"encoder\"}", "missing argument \"steps\""},
    {"{\"op\": \"encoder\", \"steps\": 65536}", "\"steps\" must be an integer in -65535..65535"},
    {"{\"op\": \"encoder\", \"steps\": -65536}", "\"steps\" must be an integer in -65535..65535"},
    {"{\"op\": \"encoder\", \"steps\": 18446744073709551615}",
     "\"steps\" must be an integer in -65535..65535"},
    {"{\"op\": \"encoder\", \"steps\": 1.5}", "\"steps\" must be an integer in -65535..65535"},
    {"{\"op\": \"encoder\", \"steps\": \"3\"}", "\"steps\" must be an integer"},
    {"{\"op\": \"encoder\", \"steps\": 3, \"interval_us\": -1}",
     "\"interval_us\" must be an integer in 0..1000000"},
    {"{\"op\": \"encoder\", \"steps\": 3, \"interval_us\": 1000001}",
     "\"interval_us\" must be an integer in 0..1000000"},
    {"{\"op\": \"host_rts\"}", "missing argument \"asserted\""},
    {"{\"op\": \"host_rts\", \"asserted\": 1}", "\"asserted\" must be true or false"},
    {"{\"op\": \"lights\", \"colour\": \"red\"}", "unexpected argument \"colour\" for \"lights\""},
    {"{\"op\": \"power_off\", \"now\": true}", "unexpected argument \"now\""},
    {"{\"op\": \"lights_history\", \"clear\": 1}", "\"clear\" must be true or false"},
    {"{\"op\": \"lights_history\", \"since\": 0}", "unexpected argument \"since\" for \"lights_history\""},
    // A key given twice is ambiguous, wherever it is: the whole request is refused.
    {"{\"op\": \"lights\", \"op\": \"power_off\"}", "key \"op\" given more than once"},
    {"{\"op\": \"power_off\", \"op\": \"lights\"}", "key \"op\" given more than once"},
    {"{\"op\": \"switch\", \"position\": \"Status\", \"position\": \"Apps\"}",
     "key \"position\" given more than once"},
    {"{\"op\": \"lights\", \"id\": {\"a\": 1, \"a\": 2}}", "key \"a\" given more than once"},
};

// Waits up to a second for the encoder's counter to read position.
bool wait_position(uint16_t position) {
    // A turn plays out over time, so the counter is polled, with each delay letting the clock move
    // on. The loop ends early on a match, and the read after it also counts an arrival during the
    // last delay.
    for (int i = 0; i < 1000 && sim_qei_position() != position; ++i) vorn_delay_ms(1);
    return sim_qei_position() == position;
}

TEST(ControlRequests, RefusedRequestsSayWhyAndChangeNothing) {
    control_test_run([] {
        ControlClient c;
        ASSERT_TRUE(control_connect(&c));
        // Asked once, before the switch is set, and used below to leave out the pin checks when
        // the model does not keep driven levels.
        const bool gpio = control_gpio_model_present();
        // A position is selected, so that a bad switch request that released the others first would show.
        ASSERT_EQ(control_request(&c, R"({"op": "switch", "position": "Status"})")["ok"], true);
        vorn_hal_bus_enable(VornHalBusQEI_PCLK);  // so that a turn would count
        // The count before the table runs. An encoder row that was refused but still turned the
        // knob would move it.
        const uint16_t position = sim_qei_position();
        // The rows share one connection, so each also shows that the refusals before it, even of
        // text that is not JSON, left the socket open and the replies in step.
        for (const Refused& r : kRefused) {
            const json reply = control_request(&c, r.request);
            EXPECT_EQ(reply["ok"], false) << r.request;
            // An assertion, as get<std::string>() below throws on any other type.
            ASSERT_TRUE(reply["error"].is_string()) << r.request;
            EXPECT_NE(reply["error"].get<std::string>().find(r.error), std::string::npos)
                << r.request << " -> " << reply["error"];
        }
        for (size_t i = 0; gpio && i < sim_board_pin_count; ++i) {
            const SimBoardPin& pin = sim_board_pins[i];
            // Only the Status pin, selected above, may be driven. A pin_set row that acted would
            // leave gpio_sw_kelu driven, and the row with two positions would move the switch to
            // Apps if the last key won.
            EXPECT_EQ(sim_gpio_is_driven(pin.domain, pin.pin), pin.name == std::string("gpio_sw_status"))
                << pin.name;
        }
        EXPECT_EQ(sim_qei_position(), position);
        // The table has power_off requests with a surplus argument and with "op" given twice,
        // before and after "lights"; none may reach the callback.
        EXPECT_EQ(control_test_power_off_calls(), 0);
        control_close(&c);
    });
}

// The id is the client's own value: it comes back unchanged in replies to accepted and refused
// requests alike.
TEST(ControlRequests, RepliesCarryTheRequestsId) {
    control_test_run([] {
        ControlClient c;
        ASSERT_TRUE(control_connect(&c));
        EXPECT_EQ(control_request(&c, R"({"op": "lights", "id": 7})")["id"], 7);
        // An id may be any JSON value, here a nested object, and may stand before "op".
        EXPECT_EQ(control_request(&c, R"({"id": {"n": [1, "x"]}, "op": "lights"})")["id"],
                  json::parse(R"({"n": [1, "x"]})"));
        const json refused = control_request(&c, R"({"op": "fly", "id": "a"})");
        EXPECT_EQ(refused["ok"], false);
        EXPECT_EQ(refused["id"], "a");
        // Without an id in the request the key is absent from the reply, not null.
        EXPECT_FALSE(control_request(&c, R"({"op": "lights"})").contains("id"));
        control_close(&c);
    });
}

TEST(ControlRequests, PinsByBoardName) {
    control_test_run([] {
        ControlClient c;
        ASSERT_TRUE(control_connect(&c));
        for (size_t i = 0; i < sim_board_pin_count; ++i) {
            const SimBoardPin& pin = sim_board_pins[i];
            // Each pin of the board's table is read through the socket and compared with what the
            // model says directly, so the name must lead to the right domain and number.
            const json reply = control_request(&c, json{{"op", "pin_get"}, {"pin", pin.name}}.dump());
            ASSERT_EQ(reply["ok"], true) << pin.name;
            EXPECT_EQ(reply["pin"], pin.name);
            EXPECT_EQ(reply["level"], sim_gpio_level(pin.domain, pin.pin) ? 1 : 0) << pin.name;
            EXPECT_EQ(reply["driven"], sim_gpio_is_driven(pin.domain, pin.pin)) << pin.name;
        }
        // The skip comes this late because the reads above hold for either pin model; only driving
        // needs one that keeps levels. It returns from the lambda, so the rest of the body does
        // not run.
        if (!control_gpio_model_present()) GTEST_SKIP() << "the pin model ignores the outside world";

        // One pin of each domain: driven both ways, then released to what its pad gives by itself.
        for (const char* name : {"gpio_sw_kelu", "gpio_sw_apps", "gpio_sw_off"}) {
            const SimBoardPin* pin = sim_board_pin_find(name);
            const std::string get = json{{"op", "pin_get"}, {"pin", name}}.dump();
            // The sequence 0, 1, 0 makes the pin change in both directions, so a level that only
            // happens to equal the pad's resting one cannot pass all three rounds.
            for (int level : {0, 1, 0}) {
                EXPECT_EQ(control_request(
                              &c, json{{"op", "pin_set"}, {"pin", name}, {"level", level}}.dump())["ok"],
                          true);
                // The model is asked first and the socket after it, so a wrong pin_set and a wrong
                // pin_get cannot hide each other.
                EXPECT_EQ(sim_gpio_level(pin->domain, pin->pin), level == 1) << name;
                const json reply = control_request(&c, get);
                EXPECT_EQ(reply["level"], level) << name;
                EXPECT_EQ(reply["driven"], true) << name;
            }
            EXPECT_EQ(control_request(
                          &c, json{{"op", "pin_set"}, {"pin", name}, {"level", "release"}}.dump())["ok"],
                      true);
            const json reply = control_request(&c, get);
            EXPECT_EQ(reply["driven"], false) << name;
            // No fixed resting level is expected, since it depends on the pad: the reply has to
            // agree with the model.
            EXPECT_EQ(reply["level"], sim_gpio_level(pin->domain, pin->pin) ? 1 : 0) << name;
        }
        control_close(&c);
    });
}

// A press drives the button's pin low. A release stops driving it and does not drive it high, so
// the pad decides the level again.
TEST(ControlRequests, ButtonsAreActiveLow) {
    control_test_run([] {
        ControlClient c;
        ASSERT_TRUE(control_connect(&c));
        if (!control_gpio_model_present()) GTEST_SKIP() << "the pin model ignores the outside world";
        const struct {
            const char* button;
            const char* pin;
        } kButtons[] = {
            {"Ok", "gpio_sw_ok"}, {"Back", "gpio_sw_back"}, {"Start/Pause", "gpio_sw_start_pause"}};
        for (const auto& b : kButtons) {
            const SimBoardPin* pin = sim_board_pin_find(b.pin);
            ASSERT_EQ(control_request(
                          &c, json{{"op", "button"}, {"name", b.button}, {"action", "press"}}.dump())["ok"],
                      true);
            // Both checks are needed: a pad that nobody drives could also read low.
            EXPECT_TRUE(sim_gpio_is_driven(pin->domain, pin->pin)) << b.button;
            EXPECT_FALSE(sim_gpio_level(pin->domain, pin->pin)) << b.button;
            // Only that button's pin.
            for (size_t i = 0; i < sim_board_pin_count; ++i) {
                const SimBoardPin& other = sim_board_pins[i];
                // Compares addresses, which relies on sim_board_pin_find returning an element of
                // sim_board_pins; a pointer to a copy would make the pressed pin count as another
                // one.
                if (&other == pin) continue;
                EXPECT_FALSE(sim_gpio_is_driven(other.domain, other.pin))
                    << b.button << " drove " << other.name;
            }
            ASSERT_EQ(control_request(
                          &c, json{{"op", "button"}, {"name", b.button}, {"action", "release"}}.dump())["ok"],
                      true);
            // The release also clears the way for the next button, whose round expects all other
            // pins to be undriven.
            EXPECT_FALSE(sim_gpio_is_driven(pin->domain, pin->pin)) << b.button;
        }
        control_close(&c);
    });
}

TEST(ControlRequests, SwitchSelectsOnePositionAtATime) {
    control_test_run([] {
        ControlClient c;
        ASSERT_TRUE(control_connect(&c));
        if (!control_gpio_model_present()) GTEST_SKIP() << "the pin model ignores the outside world";
        // Status appears twice, the second time after Settings, to show that a position can be
        // selected again once another has released it.
        const struct {
            const char* position;
            const char* pin;
        } kPositions[] = {{"Kelu", "gpio_sw_kelu"},         {"Status", "gpio_sw_status"},
                          {"Off", "gpio_sw_off"},           {"Apps", "gpio_sw_apps"},
                          {"Settings", "gpio_sw_settings"}, {"Status", "gpio_sw_status"}};
        for (const auto& p : kPositions) {
            ASSERT_EQ(control_request(&c, json{{"op", "switch"}, {"position", p.position}}.dump())["ok"],
                      true);
            // Goes over every switch position after each request, so the pin of the previous
            // position must have been released as well as the new one driven.
            for (const SimBoardInput& position : sim_board_switch_positions) {
                const SimBoardPin* pin = position.pin;
                // The std::string on one side makes this a comparison of text and not of two
                // pointers.
                const bool selected = pin->name == std::string(p.pin);
                EXPECT_EQ(sim_gpio_is_driven(pin->domain, pin->pin), selected)
                    << p.position << ": " << pin->name;
                // The level is checked for the selected pin alone, which is low; the others are
                // released and read whatever their pads give.
                if (selected) {
                    EXPECT_FALSE(sim_gpio_level(pin->domain, pin->pin)) << p.position;
                }
            }
        }
        control_close(&c);
    });
}

TEST(ControlRequests, LightsEncoderBootRecordAndHostRts) {
    control_test_run([] {
        ControlClient c;
        ASSERT_TRUE(control_connect(&c));

        const json lights = control_request(&c, R"({"op": "lights"})");
        ASSERT_EQ(lights["ok"], true);
        const char* kColours[] = {"red", "green", "blue"};
        // Paired with kColours by index: red is channel 0, green 2 and blue 3.
        const unsigned kChannels[] = {0, 2, 3};
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(lights[kColours[i]].is_number_integer()) << lights;
            ASSERT_TRUE(lights["duty"][kColours[i]].is_number()) << lights;
            // The duty has been through JSON text and back, so the compare allows the few
            // last-place units of EXPECT_DOUBLE_EQ.
            EXPECT_DOUBLE_EQ(lights["duty"][kColours[i]].get<double>(), sim_mcpwm_visible(kChannels[i]));
        }

        // The steps play out on the simulated clock, backwards for a negative count.
        vorn_hal_bus_enable(VornHalBusQEI_PCLK);
        EXPECT_EQ(control_request(&c, R"({"op": "encoder", "steps": -3, "interval_us": 2000})")["ok"], true);
        // The counter has 16 bits and starts from 0 on the reset board: 0 - 3 wraps to 65533,
        // which is 0xFFFD. Waiting here lets the first turn end before the next is sent.
        EXPECT_TRUE(wait_position(0xFFFD));
        // Sent without interval_us, which is optional.
        EXPECT_EQ(control_request(&c, R"({"op": "encoder", "steps": 5})")["ok"], true);
        // 65533 + 5 = 65538, and less 65536 that is 2, so the count also wraps on the way up.
        EXPECT_TRUE(wait_position(2));

        uint8_t record[SimBootRecordSize];
        // The cast keeps the low byte: index 36 gives 255 and index 37 gives 262 - 256 = 6. As 7
        // is odd, 256 neighbouring bytes all differ, so a shifted or swapped byte would show in
        // the checks below.
        for (size_t i = 0; i < sizeof record; ++i) record[i] = uint8_t(i * 7 + 3);
        sim_boot_record_set(record, sizeof record);
        const json boot = control_request(&c, R"({"op": "boot_record"})");
        ASSERT_EQ(boot["ok"], true);
        EXPECT_EQ(boot["address"], 0x081F0000u);
        EXPECT_EQ(boot["size"], 512);
        const std::string hex = boot["hex"].get<std::string>();
        // Two digits for each of the 512 bytes. It is an assertion because substr(1022) throws on
        // a string shorter than that.
        ASSERT_EQ(hex.size(), 1024u);
        EXPECT_EQ(hex.substr(0, 8), "030a1118");  // bytes 3, 10, 17, 24: in memory order
        EXPECT_EQ(hex.substr(1022), "fc");        // 511 * 7 + 3 = 3580 = 0xdfc

        // Only the acceptance of both values is checked here, not an effect on the board.
        EXPECT_EQ(control_request(&c, R"({"op": "host_rts", "asserted": false})")["ok"], true);
        EXPECT_EQ(control_request(&c, R"({"op": "host_rts", "asserted": true})")["ok"], true);
        control_close(&c);
    });
}

}  // namespace

// The encoder model queues 256 turns (besides the one playing); one more that cannot join the last is
// refused, and the board goes on (it used to stop the simulator with a bus fault). Alternating directions
// never join.
TEST(ControlRequests, EncoderRefusesATurnBeyondItsQueue) {
    control_test_run([] {
        ControlClient c;
        ASSERT_TRUE(control_connect(&c));
        int accepted = 0;
        json refused;
        // 300 is more than the queue can take, so a refusal must come before the loop runs out; if
        // none does, refused stays null and the assertion after the loop fails.
        for (int i = 0; i < 300 && refused.is_null(); ++i) {
            // Even rounds turn by 1 and odd ones by -1, so no turn can join the one before it. At
            // 1000000 us, one second, a step, the first turn is still playing while the others
            // pile up.
            const std::string request = std::string(R"({"op": "encoder", "steps": )") + (i % 2 ? "-1" : "1") +
                                        R"(, "interval_us": 1000000})";
            const json reply = control_request(&c, request);
            if (reply["ok"] == true) {
                ++accepted;
            } else {
                refused = reply;
            }
        }
        // 256 turns wait in the queue, and one more is accepted if the first has already left it
        // to play. Which of the two happens depends on timing, so both counts pass.
        EXPECT_GE(accepted, 256);
        EXPECT_LE(accepted, 257);
        ASSERT_TRUE(refused.is_object());
        EXPECT_NE(refused["error"].get<std::string>().find("256 turns queued"), std::string::npos) << refused;
        // The same way at the same speed as the last queued turn still joins it.
        const char* same = accepted % 2 ? R"({"op": "encoder", "steps": 1, "interval_us": 1000000})"
                                        : R"({"op": "encoder", "steps": -1, "interval_us": 1000000})";
        // Joining lengthens the last queued turn and needs no new place, so it is accepted
        // although the queue is full.
        EXPECT_EQ(control_request(&c, same)["ok"], true);
        // An unrelated request still gets its answer, so the refusal has not stopped the endpoint
        // or the board.
        EXPECT_EQ(control_request(&c, R"({"op": "lights"})")["ok"], true);
        control_close(&c);
    });
}

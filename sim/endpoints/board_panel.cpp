// The board's name tables for the outside world. They repeat the firmware's board file (the pin names and
// numbers, the input pins' names) on purpose: the simulator's panel is the board, and a firmware change
// that moves a pin must be caught by the tests that press it, not followed silently.
#include "sim_endpoints/board_panel.h"

#include <string.h>

#include "sim_models/gpio.h"

namespace {

enum : uint8_t { Hp = SimGpioDomainHp, Ulp = SimGpioDomainUlp, Uulp = SimGpioDomainUulp };

// Rows of sim_board_pins that the buttons and the switch refer to.
enum : size_t { kSwOk, kSwStartPause, kSwBack, kSwOff, kSwApps, kSwStatus, kSwKelu, kSwSettings };

template <typename T, size_t N>
const T* find_by_name(const T (&table)[N], size_t count, const char* name) {
    if (name == nullptr) return nullptr;
    for (size_t i = 0; i < count && i < N; ++i)
        if (strcmp(table[i].name, name) == 0) return &table[i];
    return nullptr;
}

}  // namespace

extern "C" {

const SimBoardPin sim_board_pins[] = {
    {"gpio_sw_ok", Uulp, 1},     {"gpio_sw_start_pause", Uulp, 2}, {"gpio_sw_back", Uulp, 3},
    {"gpio_sw_off", Uulp, 0},    {"gpio_sw_apps", Ulp, 6},         {"gpio_sw_status", Ulp, 7},
    {"gpio_sw_kelu", Hp, 50},    {"gpio_sw_settings", Hp, 51},     {"gpio_encoder_a", Ulp, 9},
    {"gpio_encoder_b", Ulp, 10}, {"gpio_i_encoder_a", Hp, 73},     {"gpio_i_encoder_b", Hp, 74},
    {"gpio_uart1_rx", Ulp, 8},   {"gpio_uart1_tx", Ulp, 11},       {"gpio_i_uart1_rx", Hp, 72},
    {"gpio_i_uart1_tx", Hp, 75}, {"gpio_usart0_rts", Hp, 53},      {"gpio_usart0_tx", Hp, 54},
    {"gpio_usart0_rx", Hp, 55},  {"gpio_usart0_cts", Hp, 56},      {"gpio_ulp_uart_rx", Hp, 8},
    {"gpio_ulp_uart_tx", Hp, 9}, {"gpio_ulp_2", Ulp, 2},           {"gpio_ulp_i_3", Ulp, 3},
    {"gpio_pwm_red", Hp, 7},     {"gpio_pwm_green", Hp, 11},       {"gpio_pwm_blue", Hp, 15},
};
const size_t sim_board_pin_count = sizeof sim_board_pins / sizeof sim_board_pins[0];

const SimBoardInput sim_board_buttons[SimBoardButtonCount] = {
    {"Ok", &sim_board_pins[kSwOk]},
    {"Back", &sim_board_pins[kSwBack]},
    {"Start/Pause", &sim_board_pins[kSwStartPause]},
};

const SimBoardInput sim_board_switch_positions[SimBoardSwitchPositionCount] = {
    {"Kelu", &sim_board_pins[kSwKelu]},         {"Status", &sim_board_pins[kSwStatus]},
    {"Off", &sim_board_pins[kSwOff]},           {"Apps", &sim_board_pins[kSwApps]},
    {"Settings", &sim_board_pins[kSwSettings]},
};

const SimBoardLight sim_board_lights[SimBoardLightCount] = {
    {"red", 0},
    {"green", 2},
    {"blue", 3},
};

const SimBoardPin* sim_board_pin_find(const char* name) {
    return find_by_name(sim_board_pins, sim_board_pin_count, name);
}

const SimBoardInput* sim_board_button_find(const char* name) {
    return find_by_name(sim_board_buttons, SimBoardButtonCount, name);
}

const SimBoardInput* sim_board_switch_position_find(const char* name) {
    return find_by_name(sim_board_switch_positions, SimBoardSwitchPositionCount, name);
}

}  // extern "C"

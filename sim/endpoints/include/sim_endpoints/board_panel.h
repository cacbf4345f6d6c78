// What a person reaches on the simulated board, by the names of the board file: its named pins, the three
// buttons, the five-position mode switch and the status light's colour channels.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A named pin of the board. */
typedef struct {
    const char* name; /**< the board file's name, e.g. "gpio_sw_ok" */
    uint8_t domain;   /**< SimGpioDomainHp, SimGpioDomainUlp or SimGpioDomainUulp */
    uint8_t pin;      /**< number within its domain */
} SimBoardPin;

/** A button or a position of the mode switch, and the pin it pulls low (all are active low). */
typedef struct {
    const char* name; /**< the input pin table's name: "Ok", "Back", "Start/Pause"; "Kelu", "Status", ... */
    const SimBoardPin* pin;
} SimBoardInput;

/** One colour of the status light and the PWM channel that drives it. */
typedef struct {
    const char* name; /**< "red", "green", "blue" */
    uint8_t channel;  /**< motor-control PWM channel */
} SimBoardLight;

enum { SimBoardButtonCount = 3, SimBoardSwitchPositionCount = 5, SimBoardLightCount = 3 };

extern const SimBoardPin sim_board_pins[];
extern const size_t sim_board_pin_count;
/** In the input pin table's order: Ok, Back, Start/Pause. */
extern const SimBoardInput sim_board_buttons[SimBoardButtonCount];
/** In the switch's order: Kelu, Status, Off, Apps, Settings. */
extern const SimBoardInput sim_board_switch_positions[SimBoardSwitchPositionCount];
/** Red, green, blue. */
extern const SimBoardLight sim_board_lights[SimBoardLightCount];

/** The pin of that board name (exact match, case sensitive), or null. */
const SimBoardPin* sim_board_pin_find(const char* name);
/** The button of that name, or null. */
const SimBoardInput* sim_board_button_find(const char* name);
/** The switch position of that name, or null. */
const SimBoardInput* sim_board_switch_position_find(const char* name);

#ifdef __cplusplus
}
#endif

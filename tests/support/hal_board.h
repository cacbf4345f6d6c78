#pragma once

// A fresh simulated board for hardware-layer tests: models at their reset
// state, the chip SDK stand-ins forgotten, the vector table installed. Call
// first thing in a vorn_test_run body.

#include "chip_sdk/sim_control.h"
#include "sim_bus/bus.h"
#include "sim_models/board.h"
#include "vorn_hal_sim.h"

inline void hal_board_reset() {
    SimBoardConfig config;
    sim_board_config_default(&config);
    config.log_fd = -1;
    sim_board_reset(&config);
    chip_sdk_sim_reset();
    vorn_hal_sim_install_vectors();
}

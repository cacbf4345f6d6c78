// The board: which models sit on the bus. Reset order does not matter (models are independent at reset).
#include "sim_models/board.h"

#include <unistd.h>

#include "sim_bus/bus.h"
#include "sim_models/boot_record.h"
#include "sim_models/clocks.h"
#include "sim_models/core.h"
#include "sim_models/udma.h"
#include "sim_models/gpio.h"
#include "sim_models/mcpwm.h"
#include "sim_models/qei.h"
#include "sim_models/rng.h"
#include "sim_models/uart.h"
#include "sim_endpoints/endpoints.h"

extern "C" {
void sim_m4_clock_reset(void);
void sim_m4_clock_map(void);
void sim_ulp_clock_reset(void);
void sim_ulp_clock_map(void);
void sim_misc_registers_reset(void);
void sim_misc_registers_map(void);
}

namespace {

SimBoardConfig g_config;
bool g_initialised = false;

}  // namespace

extern "C" {

void sim_board_config_default(SimBoardConfig* config) {
    // The core comes out of reset on the 40 MHz reference clock.
    config->reset_core_clock_hz = 40000000;
    config->log_fd = STDOUT_FILENO;
}

void sim_board_reset(const SimBoardConfig* config) {
    g_config = *config;
    g_initialised = true;
    sim_bus_unmap_all();
    sim_core_reset();
    sim_m4_clock_reset();
    sim_ulp_clock_reset();
    sim_misc_registers_reset();
    sim_udma_reset();
    sim_boot_record_reset();
    sim_uart_reset();
    sim_gpio_reset();
    sim_mcpwm_reset();
    sim_qei_reset();
    sim_rng_reset();
    sim_endpoint_log_attach(config->log_fd);
    sim_core_map();
    sim_m4_clock_map();
    sim_ulp_clock_map();
    sim_misc_registers_map();
    sim_udma_map();
    sim_boot_record_map();
    sim_uart_map();
    sim_gpio_map();
    sim_mcpwm_map();
    sim_qei_map();
    sim_rng_map();
}

void sim_board_ensure(void) {
    if (g_initialised) return;
    SimBoardConfig config;
    sim_board_config_default(&config);
    sim_board_reset(&config);
}

const SimBoardConfig* sim_board_config(void) {
    return &g_config;
}

}  // extern "C"

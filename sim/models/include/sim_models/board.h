// The simulated KELU Pane board: every peripheral model on the register bus.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t reset_core_clock_hz; /**< the core clock out of reset (the ULP reference) */
    int log_fd;                   /**< where the log port's bytes go (-1: dropped) */
} SimBoardConfig;

void sim_board_config_default(SimBoardConfig* config);
/** Power-on reset of every model, and the bus map rebuilt. Call with the virtual CPU initialised. */
void sim_board_reset(const SimBoardConfig* config);
/** Resets with the default configuration on the first call only (tests of modules that touch a register
 * without caring about the board). */
void sim_board_ensure(void);
const SimBoardConfig* sim_board_config(void);

#ifdef __cplusplus
}
#endif

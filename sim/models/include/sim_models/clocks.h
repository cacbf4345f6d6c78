// Test interface of the clock models: the M4 clock block, the ULP clock block and the power and PLL
// registers the clock set-up writes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SimPllIntf = 3, /**< PLL_STAT lock bit numbers */
    SimPllI2s = 4,
    SimPllSoc = 5,
    SimPllModem = 6,
} SimPll;

void sim_clocks_reset(void);
void sim_clocks_map(void);

/** Gate word of register set 1..3 of the M4 clock block, or 4 for the ULP block's gate register. */
uint32_t sim_clocks_gates(unsigned set);
/** Strict models ask this at every access. */
bool sim_clocks_gate_is_on(unsigned set, unsigned bit);

void sim_clocks_set_pll_locked(SimPll pll, bool locked);
bool sim_clocks_pll_locked(SimPll pll);

/** The stand-ins of the chip SDK's clock drivers keep these. */
void sim_clocks_set_pll_frequency(SimPll pll, uint32_t hz);
uint32_t sim_clocks_pll_frequency(SimPll pll);

#ifdef __cplusplus
}
#endif

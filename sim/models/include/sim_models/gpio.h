// Pin control (EGPIO) and pad registers of the Hp and Ulp pin domains.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void sim_gpio_reset(void);
void sim_gpio_map(void);

/** Pin function word (DIRECTION, MODE) as the firmware left it; domain 0 Hp, 1 Ulp. */
uint32_t sim_gpio_config(unsigned domain, unsigned pin);
uint32_t sim_gpio_pad(unsigned pin); /**< Hp pad word */

#ifdef __cplusplus
}
#endif

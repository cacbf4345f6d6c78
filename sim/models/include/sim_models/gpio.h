// The pins of the three domains (Hp, Ulp, Uulp): EGPIO blocks with their pin interrupt units, the pads,
// the Uulp pins with the NPSS interrupt block, and the outside world's side of the pads.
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

/* The outside world's side of the pads (buttons, switch, test benches). Domains as GpioType: Hp 0, Ulp 1,
 * Uulp 2. Callable from any host thread: the model's state is changed under its lock, so firmware never sees
 * a half-made change, and the pin interrupts a change causes are pended on the virtual CPU, taken at the
 * running context's next safe point. A board reset releases every pad. */
enum { SimGpioDomainHp = 0, SimGpioDomainUlp = 1, SimGpioDomainUulp = 2 };
/** Drives the pad to a level (true = high), overriding its pull and any firmware output. Pins outside a
 * domain (Hp 0..79, Ulp 0..11, Uulp 0..4) are ignored. */
void sim_gpio_drive(unsigned domain, unsigned pin, bool high);
/** Stops driving the pad: it reads per its pull again (Uulp inputs: high, the board's pull-up). */
void sim_gpio_release(unsigned domain, unsigned pin);
/** true while the outside world drives the pad. */
bool sim_gpio_is_driven(unsigned domain, unsigned pin);
/** The level on the pad as the board sees it: the driven level, the firmware's output, or the pull. */
bool sim_gpio_level(unsigned domain, unsigned pin);

#ifdef __cplusplus
}
#endif

#pragma once

// Hardware random number generator. 32-bit registers.

#define RNG_BASE 0x45090000u
#define RNG_CTRL (RNG_BASE + 0x0u)
#define RNG_CTRL_ENABLE (1u << 0)
#define RNG_DATA (RNG_BASE + 0x4u) /* one random word per read */

#define RNG_WINDOW 0x10u

#pragma once

// Code that must run from RAM (it changes the flash clock, or it is on the
// interrupt path): the reset code copies it with the initialised data.
#if defined(__arm__)
#define VORN_HAL_RAMFUNC __attribute__((section(".ramfunc"), noinline))
#else
#define VORN_HAL_RAMFUNC
#endif

/*
 * Provides an empty debug-enable hook, so calling it changes nothing.
 */
#include "vorn_hal_debug.h"

void vorn_hal_debug_enable(void) {}

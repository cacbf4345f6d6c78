#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The name of an exception number (interrupt line n is n + 16), or null. */
const char* vorn_hal_interrupt_get_name(uint8_t exception_number);

/** Processor cycles spent in the dispatched handlers (wraps). */
uint32_t vorn_hal_interrupt_get_time_in_isr_total(void);

#ifdef __cplusplus
}
#endif

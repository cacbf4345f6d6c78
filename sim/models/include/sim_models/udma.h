// Test and peripheral interface of the uDMA0 model.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SimUdmaChannels = 32 };

void sim_udma_reset(void);
void sim_udma_map(void);

/** A peripheral's DMA request line for a channel: while it is active, an enabled channel moves one element
 * per arbitration (the peripheral drops the request when its FIFO is full or empty, which paces the
 * transfer at its own rate). Call from model code (a virtual-CPU event or a bus handler). */
void sim_udma_request(unsigned channel, bool active);

/** Core cycles the controller takes per element (default 4). */
void sim_udma_set_element_cycles(uint32_t cycles);

/** Elements left of a channel's running transfer (0 when idle). */
uint32_t sim_udma_remaining(unsigned channel);

#ifdef __cplusplus
}
#endif

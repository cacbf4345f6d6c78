// The firmware heap's own code compiled a second time for the benchmark, with the scheduler lock and the
// interrupt-state read as the chip pays them (a nesting counter, a register read) instead of the simulator
// port's calls into the virtual CPU. Its region is a buffer of its own, apart from the firmware heap's.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* heap_alone_malloc(size_t size);
void heap_alone_free(void* pointer);

#ifdef __cplusplus
}
#endif

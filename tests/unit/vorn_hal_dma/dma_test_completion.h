#pragma once

// Shared by the uDMA driver's tests: waiting for a channel's completion callback.

#include "vcpu/vcpu.h"

struct DmaTestCompletion {
    int calls = 0;
};

/** A completion callback; context is a DmaTestCompletion. */
inline void dma_test_count_completion(void* context) {
    ++static_cast<DmaTestCompletion*>(context)->calls;
}

/** Lets virtual time run until the callback has run `calls` times, or a generous bound has passed. */
inline void dma_test_wait_for(const DmaTestCompletion& completion, int calls) {
    for (int i = 0; i < 100000 && completion.calls < calls; ++i) vcpu_advance(100);
}

// Which heap an allocation made on a firmware context's thread goes to.
#pragma once

// The simulator's own code that runs on a firmware context's thread (a peripheral model behind a register
// access) allocates from the host's heap while one of these is alive: the board's machinery is not the
// firmware's, and the chip's heap does not hold it.
struct SimHostAllocScope {
    __attribute__((no_instrument_function)) SimHostAllocScope() {
        ++depth;
    }
    __attribute__((no_instrument_function)) ~SimHostAllocScope() {
        --depth;
    }
    SimHostAllocScope(const SimHostAllocScope&) = delete;
    SimHostAllocScope& operator=(const SimHostAllocScope&) = delete;

    static inline thread_local int depth = 0;
};

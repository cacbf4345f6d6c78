/*
 * Holds an object's life-cycle state and changes it only through Transition, which checks the
 * current state before writing the next. The full round is Uninitialized, Initializing,
 * Initialized, ShuttingDown, Shutdown, and Reset then allows another. A call out of order returns
 * false and changes nothing, so callers need to look at the result. There is no locking, so calls
 * from several threads need the caller's own.
 */
#pragma once

// The life-cycle state of a long-lived stack object.

#include <stdint.h>

namespace chip {

class ObjectLifeCycle {
public:
    enum class State : uint8_t {
        Uninitialized = 0,
        Initializing = 1,
        Initialized = 2,
        ShuttingDown = 3,
        Shutdown = 4,
        // Final: no transition starts from this state.
        Destroyed = 5,
    };

    bool IsInitializing() const {
        return mState == State::Initializing;
    }
    // An exact match, so it turns false as soon as SetShuttingDown() succeeds.
    bool IsInitialized() const {
        return mState == State::Initialized;
    }
    bool IsShuttingDown() const {
        return mState == State::ShuttingDown;
    }
    bool IsShutdown() const {
        return mState == State::Shutdown;
    }
    bool IsUninitialized() const {
        return mState == State::Uninitialized;
    }
    State GetState() const {
        return mState;
    }

    /** Each transition succeeds only from its one source state. */
    bool SetInitializing() {
        return Transition(State::Uninitialized, State::Initializing);
    }
    bool SetInitialized() {
        return Transition(State::Initializing, State::Initialized);
    }
    bool SetShuttingDown() {
        return Transition(State::Initialized, State::ShuttingDown);
    }
    bool SetShutdown() {
        return Transition(State::ShuttingDown, State::Shutdown);
    }
    bool Reset() {
        return Transition(State::Shutdown, State::Uninitialized);
    }
    /** Initialized straight back to Uninitialized (a shut-down with nothing to undo). */
    bool ResetFromInitialized() {
        return Transition(State::Initialized, State::Uninitialized);
    }
    /** Uninitialized or Shutdown become Destroyed. */
    bool Destroy() {
        // The second transition is tried only if the first is refused. An Initialized object fails
        // both and must be shut down or reset first.
        return Transition(State::Uninitialized, State::Destroyed) ||
               Transition(State::Shutdown, State::Destroyed);
    }

private:
    bool Transition(State from, State to) {
        if (mState != from) return false;
        mState = to;
        return true;
    }

    State mState = State::Uninitialized;
};

}  // namespace chip

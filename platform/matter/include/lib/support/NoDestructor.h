#pragma once

// An object built in static storage that is never destroyed: the stack's
// long-lived singletons live as long as the firmware, and the image has no
// exit-time destructors to run (nor the machinery to register them).

#include <stdint.h>

#include <new>
#include <utility>

namespace chip {

template <class T>
class NoDestructor {
public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        new (mStorage) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T* get() {
        return reinterpret_cast<T*>(mStorage);
    }
    T& operator*() {
        return *get();
    }
    T* operator->() {
        return get();
    }

private:
    alignas(T) uint8_t mStorage[sizeof(T)];
};

}  // namespace chip

#pragma once

// A fixed pool of N objects of type T in static storage: no heap. Objects are
// constructed in place on CreateObject and destroyed on ReleaseObject.

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <type_traits>
#include <utility>

#include <lib/support/CodeUtils.h>

namespace chip {

template <class T, size_t N>
class ObjectPool {
public:
    ObjectPool() = default;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    /** Releasing a pool that still holds objects is a misuse. */
    ~ObjectPool() {
        VerifyOrDie(mAllocated == 0);
    }

    /** A new object, or null when all N are in use. */
    template <typename... Args>
    T* CreateObject(Args&&... args) {
        for (size_t i = 0; i < N; i++) {
            if (!mUsed[i]) {
                mUsed[i] = true;
                mAllocated++;
                if (mAllocated > mHighWaterMark) mHighWaterMark = mAllocated;
                return new (&mSlots[i]) T(std::forward<Args>(args)...);
            }
        }
        return nullptr;
    }

    /** Destroys the object and frees its slot; an object of another pool is a misuse. */
    void ReleaseObject(T* object) {
        size_t i = IndexOf(object);
        VerifyOrDie(i < N && mUsed[i]);
        object->~T();
        mUsed[i] = false;
        mAllocated--;
    }

    void ReleaseAll() {
        for (size_t i = 0; i < N; i++) {
            if (mUsed[i]) ReleaseObject(reinterpret_cast<T*>(&mSlots[i]));
        }
    }

    size_t Allocated() const {
        return mAllocated;
    }
    size_t HighWaterMark() const {
        return mHighWaterMark;
    }
    static constexpr size_t Capacity() {
        return N;
    }
    bool Exhausted() const {
        return mAllocated == N;
    }

    /** Calls function(T*) for every object in use until it returns false. */
    template <typename Function>
    bool ForEachActiveObject(Function&& function) {
        for (size_t i = 0; i < N; i++) {
            if (mUsed[i] && !function(reinterpret_cast<T*>(&mSlots[i]))) return false;
        }
        return true;
    }

private:
    size_t IndexOf(const T* object) const {
        uintptr_t base = reinterpret_cast<uintptr_t>(&mSlots[0]);
        uintptr_t address = reinterpret_cast<uintptr_t>(object);
        if (address < base || (address - base) % sizeof(Slot) != 0) return N;
        return (address - base) / sizeof(Slot);
    }

    using Slot = typename std::aligned_storage<sizeof(T), alignof(T)>::type;
    Slot mSlots[N];
    bool mUsed[N] = {};
    size_t mAllocated = 0;
    size_t mHighWaterMark = 0;
};

}  // namespace chip

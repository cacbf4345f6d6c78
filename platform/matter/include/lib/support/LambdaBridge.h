#pragma once

// A small callable stored by value, so it can travel inside a device event
// (copied whole through the event queue) and be called on the Matter thread.
// No constructor: it lives in the event's union.

#include <string.h>

#include <new>
#include <type_traits>

#include <system/SystemConfig.h>

namespace chip {

class LambdaBridge {
public:
    /** Stores a copy of lambda, which must be trivially copyable and small. */
    template <typename Lambda>
    void Initialize(const Lambda& lambda) {
        static_assert(sizeof(Lambda) <= CHIP_CONFIG_LAMBDA_EVENT_SIZE, "lambda captures too much");
        static_assert(alignof(Lambda) <= alignof(LambdaStorage), "lambda needs a stronger alignment");
        static_assert(std::is_trivially_copyable<Lambda>::value, "lambda is copied as bytes");
        new (&mLambdaBody) Lambda(lambda);
        mLambdaProxy = [](const LambdaStorage& body) { (*reinterpret_cast<const Lambda*>(&body))(); };
    }

    void operator()() const {
        mLambdaProxy(mLambdaBody);
    }

private:
    using LambdaStorage = std::aligned_storage<CHIP_CONFIG_LAMBDA_EVENT_SIZE, alignof(void*)>::type;
    void (*mLambdaProxy)(const LambdaStorage& body);
    LambdaStorage mLambdaBody;
};

static_assert(std::is_trivial<LambdaBridge>::value, "LambdaBridge lives in a union");

}  // namespace chip

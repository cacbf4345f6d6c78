#pragma once

// A value that may be null, as attribute values of the data model can be.

#include <lib/core/Optional.h>

namespace chip {
namespace app {
namespace DataModel {

struct NullNullableType {
    explicit constexpr NullNullableType(int) {}
};
constexpr NullNullableType NullNullable{0};

template <typename T>
class Nullable : protected Optional<T> {
public:
    Nullable() = default;
    constexpr Nullable(const NullNullableType&) : Optional<T>() {}
    explicit Nullable(const T& value) : Optional<T>(value) {}

    void SetNull() {
        Optional<T>::ClearValue();
    }
    T& SetNonNull(const T& value) {
        return Optional<T>::Emplace(value);
    }
    bool IsNull() const {
        return !Optional<T>::HasValue();
    }
    using Optional<T>::Value;
    const T& ValueOr(const T& fallback) const {
        return Optional<T>::ValueOr(fallback);
    }

    bool operator==(const Nullable& other) const {
        return Optional<T>::operator==(other);
    }
    bool operator!=(const Nullable& other) const {
        return !(*this == other);
    }
};

}  // namespace DataModel
}  // namespace app
}  // namespace chip

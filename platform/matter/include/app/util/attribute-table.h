#pragma once

// The device's data model (endpoints 0 and 1, their clusters and attributes)
// and reads of its attributes, as a controller's read request would see them.

#include <stddef.h>
#include <stdint.h>

#include <app/ConcreteAttributePath.h>
#include <lib/core/CHIPError.h>
#include <lib/core/DataModelTypes.h>

namespace chip {
namespace app {

constexpr EndpointId kOnOffEndpointId = 1;

/** One attribute's value: a number, a truth value, a text, null, or a list. A list's items are numbers, or
 * structs of numbers (listItemFields of them, in field order): a list of n items holds n * listItemFields
 * numbers in list. */
struct AttributeValue {
    enum class Type : uint8_t { kNull, kBool, kUnsigned, kSigned, kString, kList };
    static constexpr size_t kTextMax = 64;
    static constexpr size_t kListMax = 32;

    Type type = Type::kNull;
    bool boolean = false;
    uint64_t unsignedValue = 0;
    int64_t signedValue = 0;
    char text[kTextMax + 1] = {};
    uint64_t list[kListMax] = {};
    uint8_t listLength = 0;      // numbers in list
    uint8_t listItemFields = 1;  // numbers per item: 1 for a list of numbers
};

/** Why a read found nothing. */
enum class AttributeLookup : uint8_t {
    kFound,
    kUnsupportedEndpoint,
    kUnsupportedCluster,
    kUnsupportedAttribute,
};

/** Where the path lies in the data model. */
AttributeLookup FindAttribute(const ConcreteAttributePath& path);

/** Reads the attribute into value: 0x2F for a path outside the data model (FindAttribute tells why), the
 * provider's error when a source fails. Matter thread or stack lock. */
CHIP_ERROR ReadAttribute(const ConcreteAttributePath& path, AttributeValue& value);

}  // namespace app
}  // namespace chip

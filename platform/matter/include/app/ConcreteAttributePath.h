/*
 * Names an attribute by endpoint, cluster and attribute id, adding the last to a cluster path.
 * Default-built paths hold the invalid ids, so two of them compare equal.
 */
#pragma once

// One attribute of one cluster on one endpoint.

#include <lib/core/DataModelTypes.h>

namespace chip {
namespace app {

struct ConcreteClusterPath {
    constexpr ConcreteClusterPath() = default;
    constexpr ConcreteClusterPath(EndpointId endpoint, ClusterId cluster)
        : mEndpointId(endpoint), mClusterId(cluster) {}

    EndpointId mEndpointId = kInvalidEndpointId;
    ClusterId mClusterId = kInvalidClusterId;
};

struct ConcreteAttributePath : public ConcreteClusterPath {
    constexpr ConcreteAttributePath() = default;
    constexpr ConcreteAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute)
        : ConcreteClusterPath(endpoint, cluster), mAttributeId(attribute) {}

    // All three ids must match, because attribute 0x0000 exists in several clusters.
    bool operator==(const ConcreteAttributePath& other) const {
        return mEndpointId == other.mEndpointId && mClusterId == other.mClusterId &&
               mAttributeId == other.mAttributeId;
    }
    bool operator!=(const ConcreteAttributePath& other) const {
        // Derived from equality, so a new field needs adding only there.
        return !(*this == other);
    }

    AttributeId mAttributeId = kInvalidAttributeId;
};

}  // namespace app
}  // namespace chip

#pragma once

// Typed access to the attribute store's values. Every Set that changes a
// value reaches MatterPostAttributeChangeCallback; a Set to the value held is
// quiet. Call on the Matter thread or with the stack lock held.

#include <app-common/zap-generated/cluster-enums.h>
#include <app/data-model/Nullable.h>
#include <lib/core/CHIPError.h>
#include <lib/core/DataModelTypes.h>

namespace chip {
namespace app {
namespace Clusters {

namespace OnOff {
namespace Attributes {

namespace OnOff {
CHIP_ERROR Get(EndpointId endpoint, bool* value);
/** Sets the value as is, without the command's side effects (use OnOffServer for those). */
CHIP_ERROR Set(EndpointId endpoint, bool value);
}  // namespace OnOff

namespace StartUpOnOff {
CHIP_ERROR Get(EndpointId endpoint, DataModel::Nullable<StartUpOnOffEnum>& value);
/** Persisted; takes effect at the next start of the server. */
CHIP_ERROR Set(EndpointId endpoint, StartUpOnOffEnum value);
CHIP_ERROR SetNull(EndpointId endpoint);
}  // namespace StartUpOnOff

}  // namespace Attributes
}  // namespace OnOff

namespace Identify {
namespace Attributes {
namespace IdentifyTime {
CHIP_ERROR Get(EndpointId endpoint, uint16_t* value);
/** The IdentifyTime write: non-zero starts (or restarts) the 1 s countdown, zero stops it. */
CHIP_ERROR Set(EndpointId endpoint, uint16_t value);
}  // namespace IdentifyTime
}  // namespace Attributes
}  // namespace Identify

}  // namespace Clusters
}  // namespace app
}  // namespace chip

#pragma once

// Command identifiers of the device's clusters.

#include <lib/core/DataModelTypes.h>

namespace chip {
namespace app {
namespace Clusters {

namespace OnOff {
namespace Commands {
namespace Off {
constexpr CommandId Id = 0x00;
}
namespace On {
constexpr CommandId Id = 0x01;
}
namespace Toggle {
constexpr CommandId Id = 0x02;
}
namespace OffWithEffect {
constexpr CommandId Id = 0x40;
}
namespace OnWithRecallGlobalScene {
constexpr CommandId Id = 0x41;
}
namespace OnWithTimedOff {
constexpr CommandId Id = 0x42;
}
}  // namespace Commands
}  // namespace OnOff

namespace Identify {
namespace Commands {
namespace Identify {
constexpr CommandId Id = 0x00;
}
namespace TriggerEffect {
constexpr CommandId Id = 0x40;
}
}  // namespace Commands
}  // namespace Identify

}  // namespace Clusters
}  // namespace app
}  // namespace chip

/*
 * Gives each cluster a compile-time Id in a namespace of its own, the same namespace that holds
 * the cluster's attributes, commands and enums elsewhere. The values are Matter's wire
 * identifiers, so they are fixed and need not be consecutive.
 */
#pragma once

// Cluster identifiers of the device's data model.

#include <lib/core/DataModelTypes.h>

namespace chip {
namespace app {
namespace Clusters {

namespace Identify {
constexpr ClusterId Id = 0x0003;
}
namespace Groups {
constexpr ClusterId Id = 0x0004;
}
namespace OnOff {
constexpr ClusterId Id = 0x0006;
}
namespace Descriptor {
constexpr ClusterId Id = 0x001D;
}
namespace AccessControl {
constexpr ClusterId Id = 0x001F;
}
namespace BasicInformation {
constexpr ClusterId Id = 0x0028;
}
namespace GeneralCommissioning {
constexpr ClusterId Id = 0x0030;
}
namespace GeneralDiagnostics {
constexpr ClusterId Id = 0x0033;
}
namespace AdministratorCommissioning {
constexpr ClusterId Id = 0x003C;
}
namespace OperationalCredentials {
constexpr ClusterId Id = 0x003E;
}
namespace GroupKeyManagement {
constexpr ClusterId Id = 0x003F;
}

}  // namespace Clusters
}  // namespace app
}  // namespace chip

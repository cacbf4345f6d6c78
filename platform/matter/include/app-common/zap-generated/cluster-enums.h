#pragma once

// Enumerations of the device's clusters, with their wire values.

#include <stdint.h>

namespace chip {
namespace app {
namespace Clusters {

namespace OnOff {
enum class StartUpOnOffEnum : uint8_t {
    kOff = 0x00,
    kOn = 0x01,
    kToggle = 0x02,
};
}  // namespace OnOff

namespace Identify {
enum class IdentifyTypeEnum : uint8_t {
    kNone = 0x00,
    kLightOutput = 0x01,
    kVisibleIndicator = 0x02,
    kAudibleBeep = 0x03,
    kDisplay = 0x04,
    kActuator = 0x05,
};
enum class EffectIdentifierEnum : uint8_t {
    kBlink = 0x00,
    kBreathe = 0x01,
    kOkay = 0x02,
    kChannelChange = 0x0B,
    kFinishEffect = 0xFE,
    kStopEffect = 0xFF,
};
enum class EffectVariantEnum : uint8_t {
    kDefault = 0x00,
};
}  // namespace Identify

}  // namespace Clusters
}  // namespace app
}  // namespace chip

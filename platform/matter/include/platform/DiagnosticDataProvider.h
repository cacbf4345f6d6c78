#pragma once

// What General Diagnostics asks the platform: reboot count, uptime,
// operational hours, boot reason and the network interfaces. Operations the
// platform does not override answer 0x6C (not supported).

#include <stddef.h>
#include <stdint.h>

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

namespace chip {
namespace DeviceLayer {

enum class BootReasonType : uint8_t {
    kUnspecified = 0,
    kPowerOnReboot = 1,
    kBrownOutReset = 2,
    kSoftwareWatchdogReset = 3,
    kHardwareWatchdogReset = 4,
    kSoftwareUpdateCompleted = 5,
    kSoftwareReset = 6,
};

enum class InterfaceTypeEnum : uint8_t {
    kUnspecified = 0,
    kWiFi = 1,
    kEthernet = 2,
    kCellular = 3,
    kThread = 4,
};

constexpr size_t kMaxIfNameLength = 13;
constexpr size_t kMaxHardwareAddrSize = 8;
constexpr size_t kMaxIPv6AddrSize = 16;
constexpr size_t kMaxIPv6AddrCount = 8;

/** One network interface, in a list the provider allocates and ReleaseNetworkInterfaces frees. */
struct NetworkInterface {
    char Name[kMaxIfNameLength + 1] = {};
    bool isOperational = false;
    InterfaceTypeEnum type = InterfaceTypeEnum::kUnspecified;
    uint8_t MacAddress[kMaxHardwareAddrSize] = {};
    size_t macAddressLength = 0;
    uint8_t Ipv6AddressesBuffer[kMaxIPv6AddrCount][kMaxIPv6AddrSize] = {};
    size_t ipv6AddressCount = 0;
    NetworkInterface* Next = nullptr;
};

class DiagnosticDataProvider {
public:
    virtual ~DiagnosticDataProvider() = default;

    virtual CHIP_ERROR GetRebootCount(uint16_t& rebootCount) {
        (void)rebootCount;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    /** Seconds since boot. */
    virtual CHIP_ERROR GetUpTime(uint64_t& upTime) {
        (void)upTime;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) {
        (void)totalOperationalHours;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    virtual CHIP_ERROR GetBootReason(BootReasonType& bootReason) {
        (void)bootReason;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    /** A list of interfaces (null when none), to be given back with ReleaseNetworkInterfaces. */
    virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface** netifpp) {
        (void)netifpp;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    virtual void ReleaseNetworkInterfaces(NetworkInterface* netifp) {
        (void)netifp;
    }

protected:
    DiagnosticDataProvider() = default;
};

/** The installed provider: the platform's unless SetDiagnosticDataProvider chose another. */
DiagnosticDataProvider& GetDiagnosticDataProvider();
void SetDiagnosticDataProvider(DiagnosticDataProvider* diagnosticsProvider);
/** The platform's own provider; a default that supports nothing stands in where none is linked. */
DiagnosticDataProvider& GetDiagnosticDataProviderImpl();

}  // namespace DeviceLayer
}  // namespace chip

// The device's diagnostics provider.

#include <platform/hlx/DiagnosticDataProviderImpl.h>

#include "lwip/tcpip.h"

#include <inet/InetInterface.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/NoDestructor.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/ConfigurationManager.h>
#include <system/SystemClock.h>

namespace chip {
namespace DeviceLayer {

// Answers the stack's diagnostics queries through one shared instance that keeps no figures of its
// own. Scalar values are fetched anew on each call, and counters stored as 32 bits are
// range-checked before they are narrowed to the caller's type. Lists travel as heap records:
// GetNetworkInterfaces allocates one, has FillInterface fill it under the lwIP core lock and
// passes ownership to the caller, who gives it back through ReleaseNetworkInterfaces.
DiagnosticDataProviderImpl& DiagnosticDataProviderImpl::GetDefaultInstance() {
    static NoDestructor<DiagnosticDataProviderImpl> instance;
    return *instance;
}

DiagnosticDataProvider& GetDiagnosticDataProviderImpl() {
    return DiagnosticDataProviderImpl::GetDefaultInstance();
}

CHIP_ERROR DiagnosticDataProviderImpl::GetRebootCount(uint16_t& rebootCount) {
    uint32_t count = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetRebootCount(count));
    // The cast below would wrap: 65535 still passes, while 65536 would be reported as 0 reboots.
    // On either failure rebootCount keeps the caller's value.
    VerifyOrReturnError(count <= UINT16_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    rebootCount = static_cast<uint16_t>(count);
    return CHIP_NO_ERROR;
}

// The clock counts milliseconds and the division drops the remainder, so 1999 ms reads as 1
// second.
CHIP_ERROR DiagnosticDataProviderImpl::GetUpTime(uint64_t& upTime) {
    // The data model lists UpTime, so a controller reads it: answer it rather than "not available".
    upTime = System::SystemClock().GetMonotonicTimestamp().count() / 1000;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    uint32_t hours = 0;
    CHIP_ERROR err = ConfigurationMgr().GetTotalOperationalHours(hours);
    // A missing record alone counts as 0 hours; another storage failure goes to the caller, so
    // that a read error is not mistaken for a new device.
    if (err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
        hours = 0;  // the first hour has not passed yet
    } else {
        ReturnErrorOnFailure(err);
    }
    totalOperationalHours = hours;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetBootReason(BootReasonType& bootReason) {
    uint32_t reason = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetBootReason(reason));
    // Guards the narrowing to the 8-bit enumeration, where 256 would turn into reason 0.
    VerifyOrReturnError(reason <= UINT8_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    bootReason = static_cast<BootReasonType>(reason);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetActiveHardwareFaults(
    GeneralFaults<kMaxHardwareFaults>& hardwareFaults) {
    // Clearing matters because the caller's list may hold earlier entries; an empty list with
    // success means "no faults", not "not supported".
    hardwareFaults.clear();
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>& radioFaults) {
    radioFaults.clear();
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetActiveNetworkFaults(
    GeneralFaults<kMaxNetworkFaults>& networkFaults) {
    networkFaults.clear();
    return CHIP_NO_ERROR;
}

namespace {

InterfaceTypeEnum MapInterfaceType(Inet::InterfaceType type) {
    switch (type) {
        case Inet::InterfaceType::Unknown:
            return InterfaceTypeEnum::kUnspecified;
        case Inet::InterfaceType::WiFi:
            return InterfaceTypeEnum::kWiFi;
        case Inet::InterfaceType::Ethernet:
            return InterfaceTypeEnum::kEthernet;
        case Inet::InterfaceType::Cellular:
            return InterfaceTypeEnum::kCellular;
        case Inet::InterfaceType::Thread:
            return InterfaceTypeEnum::kThread;
    }
    // Reached only by a value outside the cases above, since each of them returns.
    return InterfaceTypeEnum::kWiFi;  // the station is the only interface there is
}

// One record from the interface the iterator is at.
void FillInterface(Inet::InterfaceIterator& it, NetworkInterface& ifp) {
    (void)it.GetInterfaceName(ifp.Name, sizeof ifp.Name);
    // Operational only when it can carry traffic: a station that lost its access point is not.
    ifp.isOperational = it.IsUp() && it.HasLinkUp();
    // Null stands for "not known" in these nullable fields; false would claim that the services
    // had been found unreachable.
    ifp.offPremiseServicesReachableIPv4.SetNull();
    ifp.offPremiseServicesReachableIPv6.SetNull();

    Inet::InterfaceType type = Inet::InterfaceType::Unknown;
    CHIP_ERROR err = it.GetInterfaceType(type);
    // Without a type from the platform, ifp.type stays as the record was constructed. "Not
    // implemented" is an expected answer and is not logged.
    if (err == CHIP_NO_ERROR) {
        ifp.type = MapInterfaceType(type);
    } else if (err != CHIP_ERROR_NOT_IMPLEMENTED) {
        ChipLogError(DeviceLayer, "Failed to get interface type");
    }

    uint8_t size = 0;
    // The call sets size to the address's real length. The span points into the record's own
    // MacAddress array, so it is valid only as long as the record; a failure is logged and the
    // record is still delivered.
    if (it.GetHardwareAddress(ifp.MacAddress, size, sizeof ifp.MacAddress) == CHIP_NO_ERROR) {
        ifp.hardwareAddress = ByteSpan(ifp.MacAddress, size);
    } else {
        ChipLogError(DeviceLayer, "Failed to get network hardware address");
    }

    ifp.IPv4AddressCount = 0;
    // The returned count bounds the loop: with 2 addresses only spans 0 and 1 are set. They too
    // refer to buffers inside the record, so a plain copy of it would still point at the original.
    ifp.IPv6AddressCount = it.GetIPv6Addresses(ifp.Ipv6AddressesBuffer, kMaxIPv6AddrCount);
    for (size_t i = 0; i < ifp.IPv6AddressCount; ++i) {
        ifp.Ipv6AddressSpans[i] = ByteSpan(ifp.Ipv6AddressesBuffer[i], kMaxIPv6AddrSize);
    }
}

}  // namespace

CHIP_ERROR DiagnosticDataProviderImpl::GetNetworkInterfaces(NetworkInterface** netifpp) {
    VerifyOrReturnError(netifpp != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    *netifpp = nullptr;
    // Allocated before the core lock is taken, so that lwIP's thread never waits on the heap.
    NetworkInterface* ifp = Platform::New<NetworkInterface>();
    VerifyOrReturnError(ifp != nullptr, CHIP_ERROR_NO_MEMORY);

    bool found = false;
    // The iterator reads lwIP's live interface data, so it is created and used with the core lock
    // held.
    LOCK_TCPIP_CORE();
    Inet::InterfaceIterator it;
    if (it.HasCurrent()) {  // the station's interface, lwIP's only one
        FillInterface(it, *ifp);
        found = true;
    }
    UNLOCK_TCPIP_CORE();

    // No interface is a success with a null list. The caller then has nothing to release, so the
    // unused record is freed here.
    if (!found) {
        Platform::Delete(ifp);
        return CHIP_NO_ERROR;
    }
    *netifpp = ifp;
    return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseNetworkInterfaces(NetworkInterface* netifp) {
    // Next is read before the record is deleted, as it lives inside it. A null list ends the loop
    // at once.
    while (netifp != nullptr) {
        NetworkInterface* next = netifp->Next;
        Platform::Delete(netifp);
        netifp = next;
    }
}

CHIP_ERROR DiagnosticDataProviderImpl::GetThreadMetrics(ThreadMetrics** threadMetricsOut) {
    VerifyOrReturnError(threadMetricsOut != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    *threadMetricsOut = nullptr;
    return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseThreadMetrics(ThreadMetrics* threadMetrics) {
    // Same walk as for the interfaces; the null list from GetThreadMetrics makes it a no-op.
    while (threadMetrics != nullptr) {
        ThreadMetrics* next = threadMetrics->Next;
        Platform::Delete(threadMetrics);
        threadMetrics = next;
    }
}

}  // namespace DeviceLayer
}  // namespace chip

/*
 * Declares the queries behind the diagnostics clusters, with the records and fault lists that
 * carry the larger answers. Scalar answers are written to references and fault codes go into a
 * caller-owned fixed list. Network interfaces and threads come back as linked lists that the
 * provider allocates, so a caller reads them through Next and then passes the head to the matching
 * release method.
 */
#pragma once

// The diagnostics the stack's General, Ethernet and Wi-Fi Diagnostics
// clusters answer from: a provider interface whose every query the device
// may answer or leave unsupported (CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE).
// The platform supplies the instance; SetDiagnosticDataProvider replaces it.

#include <stddef.h>
#include <stdint.h>

#include <app/data-model/Nullable.h>
#include <inet/InetInterface.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

namespace chip {
namespace DeviceLayer {

// Room for an 8-byte EUI-64; a 6-byte MAC address fits as well, with the span in NetworkInterface
// able to give the length in use.
constexpr size_t kMaxHardwareAddrSize = 8;
constexpr size_t kMaxIPv4AddrSize = 4;
constexpr size_t kMaxIPv6AddrSize = 16;
constexpr size_t kMaxIPv4AddrCount = 4;
constexpr size_t kMaxIPv6AddrCount = 8;
constexpr size_t kMaxHardwareFaults = 11;
constexpr size_t kMaxRadioFaults = 7;
constexpr size_t kMaxNetworkFaults = 4;
// Counts characters without the terminator; ThreadMetrics adds one byte for it.
constexpr size_t kMaxThreadNameLength = 8;

/** General Diagnostics' InterfaceTypeEnum. */
enum class InterfaceTypeEnum : uint8_t {
    kUnspecified = 0,
    kWiFi = 1,
    kEthernet = 2,
    kCellular = 3,
    kThread = 4,
};

/** General Diagnostics' BootReasonEnum. */
enum class BootReasonType : uint8_t {
    // These numbers are the cluster's own values, so renumbering them would change what a client
    // reads.
    kUnspecified = 0,
    kPowerOnReboot = 1,
    kBrownOutReset = 2,
    kSoftwareWatchdogReset = 3,
    kHardwareWatchdogReset = 4,
    kSoftwareUpdateCompleted = 5,
    kSoftwareReset = 6,
};

/** A fixed-capacity list of active fault codes. */
template <size_t N>
class GeneralFaults {
public:
    CHIP_ERROR add(uint8_t fault) {
        // A full list refuses the code and stays unchanged: with N = 4 the fifth add returns
        // CHIP_ERROR_NO_MEMORY. Duplicates are not looked for, so the same code added twice takes
        // two places.
        if (mSize >= N) return CHIP_ERROR_NO_MEMORY;
        mData[mSize++] = fault;
        return CHIP_NO_ERROR;
    }
    void clear() {
        // Resets the count alone; the old bytes stay in mData until later adds overwrite them.
        mSize = 0;
    }
    size_t size() const {
        return mSize;
    }
    // Just the first size() bytes are active faults; the rest up to capacity() are zero or left
    // over from before a clear.
    const uint8_t* data() const {
        return mData;
    }
    static constexpr size_t capacity() {
        return N;
    }

private:
    uint8_t mData[N] = {};
    size_t mSize = 0;
};

/** One entry of General Diagnostics' NetworkInterfaces: records in a list the provider allocates and
 * ReleaseNetworkInterfaces frees. */
struct NetworkInterface {
    char Name[Inet::InterfaceId::kMaxIfNameLength] = {};
    bool isOperational = false;
    // Nullable keeps "not known" apart from a definite true or false.
    app::DataModel::Nullable<bool> offPremiseServicesReachableIPv4;
    app::DataModel::Nullable<bool> offPremiseServicesReachableIPv6;
    uint8_t MacAddress[kMaxHardwareAddrSize] = {};
    // A ByteSpan does not own its bytes. If it points at this record's MacAddress, a copy of the
    // record still points into the original, and dangles once that is freed.
    ByteSpan hardwareAddress;
    // Tells how many of the kMaxIPv4AddrCount places are filled; a provider must stop at 4, the
    // size of both arrays below.
    size_t IPv4AddressCount = 0;
    uint8_t Ipv4AddressesBuffer[kMaxIPv4AddrCount][kMaxIPv4AddrSize] = {};
    // Views of the addresses, which need their bytes to live as long as the record; the buffer
    // above gives them storage inside it.
    ByteSpan Ipv4AddressSpans[kMaxIPv4AddrCount];
    // As for IPv4, but with 8 places of 16 bytes.
    size_t IPv6AddressCount = 0;
    uint8_t Ipv6AddressesBuffer[kMaxIPv6AddrCount][kMaxIPv6AddrSize] = {};
    ByteSpan Ipv6AddressSpans[kMaxIPv6AddrCount];
    InterfaceTypeEnum type = InterfaceTypeEnum::kUnspecified;
    // Null marks the last record.
    NetworkInterface* Next = nullptr;
};

/** One thread's figures for General Diagnostics' ThreadMetrics. */
struct ThreadMetrics {
    uint64_t id = 0;
    // Nine bytes: up to 8 characters and the terminating zero, so a longer task name has to be
    // cut.
    char NameBuf[kMaxThreadNameLength + 1] = {};
    uint32_t stackFreeCurrent = 0;
    uint32_t stackFreeMinimum = 0;
    uint32_t stackSize = 0;
    ThreadMetrics* Next = nullptr;
};

// The queries are virtual but not pure, so a device overrides just those it can answer and
// inherits the base answer for the others.
class DiagnosticDataProvider {
public:
    // General Diagnostics.
    virtual CHIP_ERROR GetRebootCount(uint16_t& rebootCount);
    /** Seconds since boot. */
    virtual CHIP_ERROR GetUpTime(uint64_t& upTime);
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours);
    virtual CHIP_ERROR GetBootReason(BootReasonType& bootReason);
    virtual CHIP_ERROR GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>& hardwareFaults);
    virtual CHIP_ERROR GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>& radioFaults);
    virtual CHIP_ERROR GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>& networkFaults);
    virtual CHIP_ERROR GetAverageWearCount(uint32_t& averageWearCount);
    /** A list the caller hands back to ReleaseNetworkInterfaces; null when there is no interface. */
    virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface** netifpp);
    // Virtual so that the provider that allocated the list also frees it. If
    // SetDiagnosticDataProvider is called in between, the list must still go back to the provider
    // it came from.
    virtual void ReleaseNetworkInterfaces(NetworkInterface* netifp);

    // Software Diagnostics.
    virtual bool SupportsWatermarks() {
        // A provider that does track a heap high watermark has to override this along with the
        // watermark methods below.
        return false;
    }
    virtual CHIP_ERROR GetCurrentHeapFree(uint64_t& currentHeapFree);
    virtual CHIP_ERROR GetCurrentHeapUsed(uint64_t& currentHeapUsed);
    virtual CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t& currentHeapHighWatermark);
    virtual CHIP_ERROR ResetWatermarks();
    /** A list the caller hands back to ReleaseThreadMetrics. */
    virtual CHIP_ERROR GetThreadMetrics(ThreadMetrics** threadMetricsOut);
    // Takes the head of the list, since the other records are reachable through Next alone.
    virtual void ReleaseThreadMetrics(ThreadMetrics* threadMetrics);

    // Ethernet Diagnostics.
    virtual CHIP_ERROR GetEthPHYRate(uint8_t& pHYRate);
    virtual CHIP_ERROR GetEthFullDuplex(bool& fullDuplex);
    virtual CHIP_ERROR GetEthCarrierDetect(bool& carrierDetect);
    virtual CHIP_ERROR GetEthTimeSinceReset(uint64_t& timeSinceReset);
    virtual CHIP_ERROR GetEthPacketRxCount(uint64_t& packetRxCount);
    virtual CHIP_ERROR GetEthPacketTxCount(uint64_t& packetTxCount);
    virtual CHIP_ERROR GetEthTxErrCount(uint64_t& txErrCount);
    virtual CHIP_ERROR GetEthCollisionCount(uint64_t& collisionCount);
    virtual CHIP_ERROR GetEthOverrunCount(uint64_t& overrunCount);
    virtual CHIP_ERROR ResetEthNetworkDiagnosticsCounts();

    // Wi-Fi Diagnostics.
    virtual CHIP_ERROR GetWiFiBssId(MutableByteSpan& value);
    virtual CHIP_ERROR GetWiFiSecurityType(uint8_t& securityType);
    virtual CHIP_ERROR GetWiFiVersion(uint8_t& wiFiVersion);
    virtual CHIP_ERROR GetWiFiChannelNumber(uint16_t& channelNumber);
    // Signed because signal strength in dBm is normally negative; int8_t covers -128 to 127.
    virtual CHIP_ERROR GetWiFiRssi(int8_t& rssi);
    virtual CHIP_ERROR GetWiFiBeaconLostCount(uint32_t& beaconLostCount);
    virtual CHIP_ERROR GetWiFiBeaconRxCount(uint32_t& beaconRxCount);
    virtual CHIP_ERROR GetWiFiPacketMulticastRxCount(uint32_t& packetMulticastRxCount);
    virtual CHIP_ERROR GetWiFiPacketMulticastTxCount(uint32_t& packetMulticastTxCount);
    virtual CHIP_ERROR GetWiFiPacketUnicastRxCount(uint32_t& packetUnicastRxCount);
    virtual CHIP_ERROR GetWiFiPacketUnicastTxCount(uint32_t& packetUnicastTxCount);
    virtual CHIP_ERROR GetWiFiCurrentMaxRate(uint64_t& currentMaxRate);
    virtual CHIP_ERROR GetWiFiOverrunCount(uint64_t& overrunCount);
    virtual CHIP_ERROR ResetWiFiNetworkDiagnosticsCounts();

    virtual ~DiagnosticDataProvider() = default;

protected:
    // Protected, so a provider is created through a derived class.
    DiagnosticDataProvider() = default;
    // Copying is barred, so code has to hold a provider by reference or pointer, which keeps the
    // overrides in effect.
    DiagnosticDataProvider(const DiagnosticDataProvider&) = delete;
    DiagnosticDataProvider& operator=(const DiagnosticDataProvider&) = delete;
};

/** The installed provider: the platform's unless SetDiagnosticDataProvider chose another. */
DiagnosticDataProvider& GetDiagnosticDataProvider();
// The pointer is kept for later queries by the getter, so the object must outlive its use.
void SetDiagnosticDataProvider(DiagnosticDataProvider* diagnosticDataProvider);
/** The platform's own instance. */
DiagnosticDataProvider& GetDiagnosticDataProviderImpl();

}  // namespace DeviceLayer
}  // namespace chip

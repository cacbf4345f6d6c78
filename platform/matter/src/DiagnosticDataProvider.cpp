// The diagnostics interface's defaults: every query unsupported until the device answers it; and
// which provider the stack asks.

#include <platform/DiagnosticDataProvider.h>

namespace chip {
namespace DeviceLayer {

namespace {
// Supplies fallback answers for device diagnostics and selects the provider that gives the real
// ones. Each query here returns the unsupported-feature error without touching its output, so a
// device needs to override only what it can measure. Callers reach the provider through
// GetDiagnosticDataProvider, which uses this pointer and fills it on first use if nothing was
// installed. The two release functions are paired with the getters that hand out lists, and do
// nothing by default.
DiagnosticDataProvider* sInstance = nullptr;
}  // namespace

// As with the other getters here, the output keeps whatever the caller had in it, so the returned
// error must be checked before the value is used.
CHIP_ERROR DiagnosticDataProvider::GetRebootCount(uint16_t& rebootCount) {
    (void)rebootCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetUpTime(uint64_t& upTime) {
    (void)upTime;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    (void)totalOperationalHours;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetBootReason(BootReasonType& bootReason) {
    (void)bootReason;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// The fault list is neither filled nor emptied. A caller that reuses one still finds its old
// entries in it after this answer.
CHIP_ERROR DiagnosticDataProvider::GetActiveHardwareFaults(
    GeneralFaults<kMaxHardwareFaults>& hardwareFaults) {
    (void)hardwareFaults;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>& radioFaults) {
    (void)radioFaults;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>& networkFaults) {
    (void)networkFaults;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetAverageWearCount(uint32_t& averageWearCount) {
    (void)averageWearCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// *netifpp is not set, not even to null. A caller that later passes the pointer to
// ReleaseNetworkInterfaces has to initialise it first, or release only after success.
CHIP_ERROR DiagnosticDataProvider::GetNetworkInterfaces(NetworkInterface** netifpp) {
    (void)netifpp;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// The default getter hands out no list, so there is nothing to free. An override of
// GetNetworkInterfaces that allocates its list needs a matching override here.
void DiagnosticDataProvider::ReleaseNetworkInterfaces(NetworkInterface* netifp) {
    (void)netifp;
}

CHIP_ERROR DiagnosticDataProvider::GetCurrentHeapFree(uint64_t& currentHeapFree) {
    (void)currentHeapFree;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetCurrentHeapUsed(uint64_t& currentHeapUsed) {
    (void)currentHeapUsed;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// Each heap figure is answered on its own, so a device may report free memory and still leave the
// high watermark unsupported.
CHIP_ERROR DiagnosticDataProvider::GetCurrentHeapHighWatermark(uint64_t& currentHeapHighWatermark) {
    (void)currentHeapHighWatermark;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// Returns an error rather than a quiet success, so the caller can't take the watermarks as reset
// when nothing changed.
CHIP_ERROR DiagnosticDataProvider::ResetWatermarks() {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// As with the network interfaces, the caller's pointer is left unset, so it means nothing unless
// the call succeeded.
CHIP_ERROR DiagnosticDataProvider::GetThreadMetrics(ThreadMetrics** threadMetricsOut) {
    (void)threadMetricsOut;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// Has to be overridden together with GetThreadMetrics if that allocates, since the default frees
// nothing.
void DiagnosticDataProvider::ReleaseThreadMetrics(ThreadMetrics* threadMetrics) {
    (void)threadMetrics;
}

CHIP_ERROR DiagnosticDataProvider::GetEthPHYRate(uint8_t& pHYRate) {
    (void)pHYRate;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetEthFullDuplex(bool& fullDuplex) {
    (void)fullDuplex;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetEthCarrierDetect(bool& carrierDetect) {
    (void)carrierDetect;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// An error keeps "not measured" apart from a true 0, which would read as a reset that has just
// happened.
CHIP_ERROR DiagnosticDataProvider::GetEthTimeSinceReset(uint64_t& timeSinceReset) {
    (void)timeSinceReset;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetEthPacketRxCount(uint64_t& packetRxCount) {
    (void)packetRxCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetEthPacketTxCount(uint64_t& packetTxCount) {
    (void)packetTxCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetEthTxErrCount(uint64_t& txErrCount) {
    (void)txErrCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetEthCollisionCount(uint64_t& collisionCount) {
    (void)collisionCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetEthOverrunCount(uint64_t& overrunCount) {
    (void)overrunCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// A device that overrides the Ethernet counters has to override this too, or they can be read but
// not reset.
CHIP_ERROR DiagnosticDataProvider::ResetEthNetworkDiagnosticsCounts() {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// The span keeps its size as well as its bytes, so after this error its length doesn't mean that
// an address was written.
CHIP_ERROR DiagnosticDataProvider::GetWiFiBssId(MutableByteSpan& value) {
    (void)value;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiSecurityType(uint8_t& securityType) {
    (void)securityType;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiVersion(uint8_t& wiFiVersion) {
    (void)wiFiVersion;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiChannelNumber(uint16_t& channelNumber) {
    (void)channelNumber;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// A signed reading has no spare value for "unknown", so only the returned error tells that rssi
// was not set.
CHIP_ERROR DiagnosticDataProvider::GetWiFiRssi(int8_t& rssi) {
    (void)rssi;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiBeaconLostCount(uint32_t& beaconLostCount) {
    (void)beaconLostCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiBeaconRxCount(uint32_t& beaconRxCount) {
    (void)beaconRxCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiPacketMulticastRxCount(uint32_t& packetMulticastRxCount) {
    (void)packetMulticastRxCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiPacketMulticastTxCount(uint32_t& packetMulticastTxCount) {
    (void)packetMulticastTxCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiPacketUnicastRxCount(uint32_t& packetUnicastRxCount) {
    (void)packetUnicastRxCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiPacketUnicastTxCount(uint32_t& packetUnicastTxCount) {
    (void)packetUnicastTxCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiCurrentMaxRate(uint64_t& currentMaxRate) {
    (void)currentMaxRate;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProvider::GetWiFiOverrunCount(uint64_t& overrunCount) {
    (void)overrunCount;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// The Wi-Fi counterpart of ResetEthNetworkDiagnosticsCounts; the two are separate, so supporting
// one doesn't imply the other.
CHIP_ERROR DiagnosticDataProvider::ResetWiFiNetworkDiagnosticsCounts() {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

DiagnosticDataProvider& GetDiagnosticDataProvider() {
    // The device's own provider is taken on the first call unless another was set before. This
    // also keeps the dereference below from meeting a null pointer.
    if (sInstance == nullptr) sInstance = &GetDiagnosticDataProviderImpl();
    return *sInstance;
}

void SetDiagnosticDataProvider(DiagnosticDataProvider* diagnosticDataProvider) {
    // Null doesn't leave the stack without a provider: the next GetDiagnosticDataProvider call
    // returns to the device's own. References handed out earlier still refer to the old one.
    sInstance = diagnosticDataProvider;
}

}  // namespace DeviceLayer
}  // namespace chip

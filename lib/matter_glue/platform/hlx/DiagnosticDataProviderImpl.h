#pragma once

// The device's diagnostics for General Diagnostics on the root endpoint:
// reboot count, operational hours and boot reason from the configuration
// manager, uptime from the monotonic clock, the Wi-Fi station's interface
// from lwIP. Everything else keeps the interface's "unsupported".

#include <platform/DiagnosticDataProvider.h>

namespace chip {
namespace DeviceLayer {

class DiagnosticDataProviderImpl : public DiagnosticDataProvider {
public:
    static DiagnosticDataProviderImpl& GetDefaultInstance();

    /** The stored count; 0x8F past 0xFFFF; the manager's failure passed on. */
    CHIP_ERROR GetRebootCount(uint16_t& rebootCount) override;
    /** Whole seconds of the monotonic clock. */
    CHIP_ERROR GetUpTime(uint64_t& upTime) override;
    /** 0 when never stored. */
    CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) override;
    /** 0x8F past 255. */
    CHIP_ERROR GetBootReason(BootReasonType& bootReason) override;
    /** The device tracks no faults: empty lists. */
    CHIP_ERROR GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>& hardwareFaults) override;
    CHIP_ERROR GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>& radioFaults) override;
    CHIP_ERROR GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>& networkFaults) override;
    /** One record for lwIP's interface, operational when it is up with its link up; null without
     * one. Takes the lwIP core lock. */
    CHIP_ERROR GetNetworkInterfaces(NetworkInterface** netifpp) override;
    void ReleaseNetworkInterfaces(NetworkInterface* netifp) override;
    bool SupportsWatermarks() override {
        return true;
    }
    /** No figures per thread: an empty list. */
    CHIP_ERROR GetThreadMetrics(ThreadMetrics** threadMetricsOut) override;
    void ReleaseThreadMetrics(ThreadMetrics* threadMetrics) override;
};

}  // namespace DeviceLayer
}  // namespace chip

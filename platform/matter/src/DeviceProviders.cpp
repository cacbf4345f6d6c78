// The installed providers: set by the application at start, read by the
// server, the onboarding codes and the attribute readers.

#include <credentials/DeviceAttestationCredsProvider.h>
#include <lib/support/NoDestructor.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/DeviceInfoProvider.h>
#include <platform/DeviceInstanceInfoProvider.h>
#include <platform/DiagnosticDataProvider.h>

namespace chip {
namespace DeviceLayer {

namespace {
CommissionableDataProvider* sCommissionableDataProvider = nullptr;
DeviceInstanceInfoProvider* sDeviceInstanceInfoProvider = nullptr;
DeviceInfoProvider* sDeviceInfoProvider = nullptr;
DiagnosticDataProvider* sDiagnosticDataProvider = nullptr;

class UnsupportedDiagnosticDataProvider final : public DiagnosticDataProvider {};
}  // namespace

CommissionableDataProvider* GetCommissionableDataProvider() {
    return sCommissionableDataProvider;
}
void SetCommissionableDataProvider(CommissionableDataProvider* provider) {
    sCommissionableDataProvider = provider;
}
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() {
    return sDeviceInstanceInfoProvider;
}
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider) {
    sDeviceInstanceInfoProvider = provider;
}
DeviceInfoProvider* GetDeviceInfoProvider() {
    return sDeviceInfoProvider;
}
void SetDeviceInfoProvider(DeviceInfoProvider* provider) {
    sDeviceInfoProvider = provider;
}

DiagnosticDataProvider& GetDiagnosticDataProvider() {
    return sDiagnosticDataProvider != nullptr ? *sDiagnosticDataProvider : GetDiagnosticDataProviderImpl();
}
void SetDiagnosticDataProvider(DiagnosticDataProvider* diagnosticsProvider) {
    sDiagnosticDataProvider = diagnosticsProvider;
}

// The platform's provider replaces this one where it is linked.
__attribute__((weak)) DiagnosticDataProvider& GetDiagnosticDataProviderImpl() {
    static NoDestructor<UnsupportedDiagnosticDataProvider> instance;
    return *instance;
}

}  // namespace DeviceLayer

namespace Credentials {

namespace {
DeviceAttestationCredentialsProvider* sDeviceAttestationCredentialsProvider = nullptr;
}

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() {
    return sDeviceAttestationCredentialsProvider;
}
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider) {
    sDeviceAttestationCredentialsProvider = provider;
}

}  // namespace Credentials
}  // namespace chip

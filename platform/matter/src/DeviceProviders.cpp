// The installed providers: set by the application at start, read by the
// server, the onboarding codes and the attribute readers.

#include <credentials/DeviceAttestationCredsProvider.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/DeviceInfoProvider.h>
#include <platform/DeviceInstanceInfoProvider.h>

namespace chip {
namespace DeviceLayer {

namespace {
// Holds one pointer per kind of provider, which the setters replace and the getters hand back
// unchanged. Nothing is created or freed here, so an installed provider must outlive its use. Each
// pointer is null until its setter runs, and callers have to check for that, as
// OpenBasicCommissioningWindow does.
CommissionableDataProvider* sCommissionableDataProvider = nullptr;
DeviceInstanceInfoProvider* sDeviceInstanceInfoProvider = nullptr;
DeviceInfoProvider* sDeviceInfoProvider = nullptr;
}  // namespace

CommissionableDataProvider* GetCommissionableDataProvider() {
    return sCommissionableDataProvider;
}
void SetCommissionableDataProvider(CommissionableDataProvider* provider) {
    // Replacing a provider doesn't affect callers that already fetched the old pointer; null
    // uninstalls it.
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

}  // namespace DeviceLayer

namespace Credentials {

namespace {
// Kept apart from the device-layer pointers because its type belongs to the Credentials namespace,
// but it follows the same rules.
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

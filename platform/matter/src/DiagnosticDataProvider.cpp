// The installed diagnostics provider, and a stand-in that supports nothing
// where the platform's is not linked.

#include <platform/DiagnosticDataProvider.h>

#include <lib/support/NoDestructor.h>

namespace chip {
namespace DeviceLayer {

namespace {
DiagnosticDataProvider* sDiagnosticDataProvider = nullptr;

class UnsupportedDiagnosticDataProvider final : public DiagnosticDataProvider {};
}  // namespace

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
}  // namespace chip

// The log front end: module short names, and every line to the platform's sink.

#include <stdio.h>

#include <lib/support/Span.h>
#include <lib/support/logging/CHIPLogging.h>

namespace chip {
namespace Logging {

namespace {

// One short name per LogModule, in its order.
const char* const kModuleNames[kLogModule_Max] = {
    "-",    // NotSpecified
    "IN",   // Inet
    "BLE",  // Ble
    "ML",   // MessageLayer
    "SM",   // SecurityManager
    "EM",   // ExchangeManager
    "TLV",  // TLV
    "ASN",  // ASN1
    "CR",   // Crypto
    "CTL",  // Controller
    "AL",   // Alarm
    "SC",   // SecureChannel
    "BDX",  // BDX
    "DMG",  // DataManagement
    "DC",   // DeviceControl
    "DD",   // DeviceDescription
    "ECH",  // Echo
    "FP",   // FabricProvisioning
    "NP",   // NetworkProvisioning
    "SD",   // ServiceDirectory
    "SP",   // ServiceProvisioning
    "SWU",  // SoftwareUpdate
    "FS",   // FailSafe
    "TS",   // TimeService
    "HB",   // Heartbeat
    "CSL",  // chipSystemLayer
    "EVL",  // EventLogging
    "SPT",  // Support
    "TOO",  // chipTool
    "ZCL",  // Zcl
    "SH",   // Shell
    "DL",   // DeviceLayer
    "SPL",  // SetupPayload
    "SVR",  // AppServer
    "DIS",  // Discovery
    "IM",   // InteractionModel
    "TST",  // Test
    "OSS",  // OperationalSessionSetup
    "ATM",  // Automation
    "CSM",  // CASESessionManager
    "ICD",  // ICD
};

}  // namespace

const char* GetModuleName(LogModule module) {
    if (module < kLogModule_NotSpecified || module >= kLogModule_Max)
        return kModuleNames[kLogModule_NotSpecified];
    return kModuleNames[module];
}

void LogV(uint8_t module, uint8_t category, const char* msg, va_list args) {
    // A number outside the enumeration is no LogModule at all (converting it is undefined): it is named
    // as an unspecified module before it becomes one.
    const LogModule known =
        module < kLogModule_Max ? static_cast<LogModule>(module) : kLogModule_NotSpecified;
    Platform::LogV(GetModuleName(known), category, msg, args);
}

void Log(uint8_t module, uint8_t category, const char* msg, ...) {
    va_list args;
    va_start(args, msg);
    LogV(module, category, msg, args);
    va_end(args);
}

void LogByteSpan(uint8_t module, uint8_t category, const ByteSpan& span) {
    constexpr size_t kBytesPerLine = 32;
    char line[kBytesPerLine * 6 + 1];
    for (size_t offset = 0; offset < span.size(); offset += kBytesPerLine) {
        size_t length = 0;
        for (size_t i = offset; i < span.size() && i < offset + kBytesPerLine; i++) {
            length += static_cast<size_t>(snprintf(line + length, sizeof line - length, "0x%02X, ", span[i]));
        }
        Log(module, category, "%s", line);
    }
}

}  // namespace Logging
}  // namespace chip

/*
 * Numbers the sources and the severities of log lines. The modules take consecutive values from
 * zero in the order they are written, so a module's number is its position in the list. The
 * categories carry explicit values, and each enum ends in a Max constant with a different meaning.
 */
#pragma once

// Modules and categories of the stack's log lines.

#include <stdint.h>

namespace chip {
namespace Logging {

/** Where a line comes from; each has a short name (GetModuleName). */
enum LogModule {
    kLogModule_NotSpecified = 0,
    // Numbered implicitly from here on: an entry added in the middle shifts the ones after it, so
    // anything indexed by module number has to follow the same order.
    kLogModule_Inet,
    kLogModule_Ble,
    kLogModule_MessageLayer,
    kLogModule_SecurityManager,
    kLogModule_ExchangeManager,
    kLogModule_TLV,
    kLogModule_ASN1,
    kLogModule_Crypto,
    kLogModule_Controller,
    kLogModule_Alarm,
    kLogModule_SecureChannel,
    kLogModule_BDX,
    kLogModule_DataManagement,
    kLogModule_DeviceControl,
    kLogModule_DeviceDescription,
    kLogModule_Echo,
    kLogModule_FabricProvisioning,
    kLogModule_NetworkProvisioning,
    kLogModule_ServiceDirectory,
    kLogModule_ServiceProvisioning,
    kLogModule_SoftwareUpdate,
    kLogModule_FailSafe,
    kLogModule_TimeService,
    kLogModule_Heartbeat,
    kLogModule_chipSystemLayer,
    kLogModule_EventLogging,
    kLogModule_Support,
    kLogModule_chipTool,
    kLogModule_Zcl,
    kLogModule_Shell,
    kLogModule_DeviceLayer,
    kLogModule_SetupPayload,
    kLogModule_AppServer,
    kLogModule_Discovery,
    kLogModule_InteractionModel,
    kLogModule_Test,
    kLogModule_OperationalSessionSetup,
    kLogModule_Automation,
    kLogModule_CASESessionManager,
    kLogModule_ICD,
    // One past the last module: 41 here, with valid modules from 0 to 40.
    kLogModule_Max
};

/** How important a line is. */
enum LogCategory {
    kLogCategory_None = 0,
    kLogCategory_Error = 1,
    kLogCategory_Progress = 2,
    kLogCategory_Detail = 3,
    kLogCategory_Automation = 4,
    // Equal to the highest category, 4, not one past it, so a table indexed by category needs
    // kLogCategory_Max + 1 entries.
    kLogCategory_Max = kLogCategory_Automation
};

}  // namespace Logging
}  // namespace chip

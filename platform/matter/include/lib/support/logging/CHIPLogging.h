#pragma once

// The stack's log front end. Every category is compiled in; each line goes,
// formatted by the platform, to Platform::LogV with its module's short name.

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <lib/support/logging/Constants.h>

namespace chip {

template <class T>
class Span;

namespace Logging {

/** The module's short name ("DL", "CR", ...); "-" for one outside the table. */
const char* GetModuleName(LogModule module);

void Log(uint8_t module, uint8_t category, const char* msg, ...) __attribute__((format(printf, 3, 4)));
void LogV(uint8_t module, uint8_t category, const char* msg, va_list args)
    __attribute__((format(printf, 3, 0)));
/** The bytes as hexadecimal, up to 32 bytes a line. */
void LogByteSpan(uint8_t module, uint8_t category, const Span<const uint8_t>& span);

namespace Platform {
/** The platform's sink of every log line; module is the short name. */
void LogV(const char* module, uint8_t category, const char* msg, va_list args)
    __attribute__((format(printf, 3, 0)));
}  // namespace Platform

}  // namespace Logging
}  // namespace chip

#define ChipLogError(MOD, MSG, ...)                                                                   \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Error, MSG, \
                         ##__VA_ARGS__)
#define ChipLogProgress(MOD, MSG, ...)                                                                   \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Progress, MSG, \
                         ##__VA_ARGS__)
#define ChipLogDetail(MOD, MSG, ...)                                                                   \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Detail, MSG, \
                         ##__VA_ARGS__)
#define ChipLogAutomation(MSG, ...)                                                                        \
    ::chip::Logging::Log(::chip::Logging::kLogModule_Automation, ::chip::Logging::kLogCategory_Automation, \
                         MSG, ##__VA_ARGS__)
#define ChipLogByteSpan(MOD, SPAN)                                                                        \
    ::chip::Logging::LogByteSpan(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Detail, \
                                 SPAN)

#define ChipLogFormatX64 "0x%08lX%08lX"
#define ChipLogValueX64(aValue) \
    static_cast<unsigned long>((aValue) >> 32), static_cast<unsigned long>((aValue)&0xFFFFFFFFu)

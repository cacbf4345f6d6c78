#pragma once

// The device-information report: once per boot, after the link's synchronisation, every pair of the
// device's description goes to the host on the SlInfo channel, one frame per pair.

#include <stdbool.h>
#include <stdint.h>

#include "intercom.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SL_INFO_TEXT_MAX 128u

/** One pair as the host receives it: both texts NUL-terminated and cut to SL_INFO_TEXT_MAX characters. */
typedef struct __attribute__((packed)) {
    char key[SL_INFO_TEXT_MAX + 1];
    char value[SL_INFO_TEXT_MAX + 1];
    uint8_t is_last; /**< 1 on the report's final pair */
} SlInfoIntercomFrame;

/** The start-up hook: waits for the link, sends the report, ends. */
void sl_info_on_system_start(void);
/** Sends every pair on channel. */
void sl_info_send_data(IntercomChannel* channel);
/** The pair callback; context is the channel (not null). */
void sl_info_property_callback(const char* key, const char* value, bool last, void* context);

#ifdef __cplusplus
}
#endif

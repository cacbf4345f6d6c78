/*
 * Sends the device's description to the host as fixed-size frames. The start-up hook opens the
 * link's record and a channel, then passes the channel as context to the HAL's property walk. The
 * callback turns each pair into one frame on its stack and hands it to the link before returning,
 * so no list is gathered first.
 */
#include "sl_info_backend.h"

#include <string.h>

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "record.h"
#include "vorn_hal_info.h"

#define TAG "SlInfo"

static constexpr const char* kIntercomRecord = "intercom";

static_assert(sizeof(SlInfoIntercomFrame) == 259, "the host reads 259-byte frames");

namespace {

// Copies at most SL_INFO_TEXT_MAX characters and always terminates, whatever the source's length.
void copy_text(char (&to)[SL_INFO_TEXT_MAX + 1], const char* from) {
    // A null source gives an empty text. A text of 200 characters is cut to 128, and the fill
    // below then writes the one byte left; for a short text it also keeps stale stack bytes out of
    // the frame.
    size_t n = from != nullptr ? strnlen(from, SL_INFO_TEXT_MAX) : 0;
    memcpy(to, from, n);
    memset(to + n, 0, sizeof to - n);
}

}  // namespace

extern "C" {

void sl_info_property_callback(const char* key, const char* value, bool last, void* context) {
    vorn_check(context != nullptr);
    IntercomChannel* channel = (IntercomChannel*)context;
    SlInfoIntercomFrame frame;
    copy_text(frame.key, key);
    copy_text(frame.value, value);
    frame.is_last = last ? 1u : 0u;
    const size_t sent = intercom_tx(channel, &frame, sizeof frame, VornWaitForever);
    vorn_check(sent == sizeof frame);
}

void sl_info_send_data(IntercomChannel* channel) {
    vorn_check(channel != nullptr);
    VORN_LOG_D(TAG, "Sending info ...");
    vorn_hal_info_get(sl_info_property_callback, '_', channel);
    VORN_LOG_D(TAG, "Info sent");
}

void sl_info_on_system_start(void) {
    Intercom* intercom = (Intercom*)vorn_record_open(kIntercomRecord);
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdSlInfo, nullptr, nullptr);
    sl_info_send_data(channel);
    vorn_record_close(kIntercomRecord);
}

}  // extern "C"

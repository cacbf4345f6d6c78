// The eleven service channels: callback binding, delivery, readiness.

#include "intercom_i.h"

#include "check.h"
#include "log.h"

namespace {

// Indexed by channel id, so the order must follow the IntercomChannelId values. A missing name
// would still compile and leave a null at the end.
const char* const intercom_channel_names[INTERCOM_SERVICE_CHANNELS] = {
    "Input",        "Wifi",      "WifiData", "StatusLights", "Cli",   "Ble",
    "CryptoBackup", "TlsCrypto", "Matter",   "SlInfo",       "Debug",
};

}  // namespace

const char* intercom_channel_get_name(IntercomChannelId id) {
    vorn_check(id < INTERCOM_SERVICE_CHANNELS);
    return intercom_channel_names[id];
}

void intercom_channel_init(IntercomChannel* channel, Intercom* intercom) {
    vorn_check(channel != NULL && intercom != NULL);
    channel->owner = intercom;
    channel->flags = vorn_event_flag_alloc();
    channel->rx_callback = NULL;
    channel->rx_callback_context = NULL;
}

void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback, void* context) {
    vorn_check(channel != NULL);
    // The context goes in first, since intercom_channel_call_callback takes a non-null callback as
    // the sign that the pair can be used.
    channel->rx_callback_context = context;
    channel->rx_callback = callback;
}

void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t size) {
    vorn_check(channel != NULL);
    IntercomRxCallback callback = channel->rx_callback;
    if (callback == NULL) {
        VORN_LOG_W("IntercomChannel", "Receive callback is NOT set, but other side is sending data");
        // The frame is dropped and the link keeps running: an unbound channel is not a framing
        // error.
        return;
    }
    callback(data, size, channel->rx_callback_context);
}

uint32_t intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout) {
    vorn_check(channel != NULL);
    // VornFlagNoClear leaves the flag up, so one announcement by the host lets every later wait
    // through. Were it cleared, the next sender would block until another announcement.
    return vorn_event_flag_wait(channel->flags, IntercomChannelFlagReady, VornFlagWaitAny | VornFlagNoClear,
                                timeout);
}

void intercom_channel_mark_as_ready(IntercomChannel* channel) {
    vorn_check(channel != NULL);
    vorn_event_flag_set(channel->flags, IntercomChannelFlagReady);
}

bool intercom_channel_is_ready(IntercomChannel* channel) {
    vorn_check(channel != NULL);
    // A timeout of 0 makes the wait a poll. A flag not yet set comes back as an error value, not
    // as a set of bits, so the error mask is tested.
    uint32_t bits = intercom_channel_wait_until_ready(channel, 0);
    return (bits & VornFlagError) == 0;
}

// The link's own channel: each side announces the channels it has opened
// (ChannelReady), and a heartbeat.

#include "intercom_i.h"

#include "check.h"
#include "log.h"

#define TAG "IntercomMeta"

static_assert(sizeof(IntercomMetaFrame) == 2, "a meta frame is two bytes");

// Goes straight to intercom_tx_internal: the meta channel has id 11 and no IntercomChannel entry,
// hence no ready flag to wait for. The caller blocks until the transmit slot is free, which cannot
// happen before synchronisation.
void intercom_meta_send_frame(Intercom* intercom, const IntercomMetaFrame* meta) {
    size_t sent = intercom_tx_internal(intercom, IntercomChannelIdMax, meta, sizeof *meta, VornWaitForever);
    // Two bytes fit in one frame and the wait has no limit, so a short count is treated as fatal.
    vorn_check(sent == sizeof *meta);
}

void intercom_meta_activate_channel(Intercom* intercom, IntercomChannelId id) {
    IntercomMetaFrame meta = {IntercomMetaFrameTypeChannelReady, id};
    intercom_meta_send_frame(intercom, &meta);
    VORN_LOG_D(TAG, "THIS side ready: %s", intercom_channel_get_name(id));
}

void intercom_meta_send_heartbeat(Intercom* intercom) {
    IntercomMetaFrame meta = {IntercomMetaFrameTypeHeartbeat, 0};
    intercom_meta_send_frame(intercom, &meta);
}

bool intercom_meta_frame_is_good(const IntercomFrame* frame) {
    vorn_check(frame != NULL);
    if (frame->channel_id != IntercomChannelIdMax || frame->data_size != sizeof(IntercomMetaFrame))
        return false;
    const IntercomMetaFrame* meta = (const IntercomMetaFrame*)frame->data;
    switch (meta->type) {
        case IntercomMetaFrameTypeChannelReady:
            // This bound protects the index into channels in intercom_meta_process_frame: 10 is
            // the last entry, 11 would be past the end.
            return meta->channel_id < INTERCOM_SERVICE_CHANNELS;
        case IntercomMetaFrameTypeHeartbeat:
            return true;  // the second byte carries nothing
        default:
            // An unknown type makes the frame bad, and the receive thread then stops the link. A
            // new type must therefore be known to the receiver before it is sent.
            return false;
    }
}

bool intercom_meta_process_frame(Intercom* intercom, const IntercomFrame* frame) {
    vorn_check(intercom != NULL);
    if (!intercom_meta_frame_is_good(frame)) return false;
    const IntercomMetaFrame* meta = (const IntercomMetaFrame*)frame->data;
    if (meta->type == IntercomMetaFrameTypeChannelReady) {
        // A repeated announcement sets a flag that is already set and changes nothing.
        intercom_channel_mark_as_ready(&intercom->channels[meta->channel_id]);
        VORN_LOG_D(TAG, "OTHER side ready: %s", intercom_channel_get_name(meta->channel_id));
    }
    return true;
}

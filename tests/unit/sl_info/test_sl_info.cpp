// The device-information report's frames over a scripted host on the link, in stepped time: one 259-byte
// frame per pair, the flag as given, texts cut to 128 characters and always terminated.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "chip_sdk/wifi_sim.h"
#include "fake_host_link.h"
#include "intercom_i.h"
#include "kernel.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_info.h"
#include "record.h"
#include "sl_info_backend.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

// Keeps the order in which the host received the frames, so the caller can match frame i with case
// i. Frames on other channels are skipped and don't affect the count.
std::vector<SlInfoIntercomFrame> report_frames() {
    std::vector<SlInfoIntercomFrame> out;
    for (size_t i = 0; i < fake_host_frame_count(); ++i) {
        const IntercomFrame& f = fake_host_frame(i);
        if (f.channel_id != IntercomChannelIdSlInfo) continue;
        EXPECT_EQ(uint16_t(f.data_size), sizeof(SlInfoIntercomFrame));
        SlInfoIntercomFrame frame;
        // The payload is copied into a real struct, so the fields are not read through a cast
        // pointer into the frame's bytes.
        memcpy(&frame, f.data, sizeof frame);
        out.push_back(frame);
    }
    return out;
}

void prepare() {
    netproc_reset();
    netproc_calls_reset();
    chip_sdk_wifi_sim_reset();
    netproc_info_reset();
}

TEST(SlInfo, TextsAreCutTo128CharactersAndTerminated) {
    struct Case {
        size_t key_length, value_length;
        size_t key_sent, value_sent;
    };
    // 128 is the longest text that passes whole and 129 the first that is cut. The last two rows
    // pair a long text with a short one, so each must be cut by its own length.
    const Case cases[] = {
        {0, 0, 0, 0}, {128, 128, 128, 128}, {129, 129, 128, 128}, {500, 1, 128, 1}, {3, 4000, 3, 128},
    };
    prepare();
    vorn_test_run([&] {
        vorn_record_init();
        Intercom* intercom = fake_host_link_start();
        IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdSlInfo, nullptr, nullptr);
        // The host announces the channel once the link is up.
        fake_host_link_announce(IntercomChannelIdSlInfo);
        vorn_delay_ms(50);
        for (const Case& c : cases) {
            const std::string key(c.key_length, 'k');
            const std::string value(c.value_length, 'v');
            // Only the {500, 1} case passes true, and it is fourth of five, so the flag has to
            // come from the argument and not from the frame's position.
            sl_info_property_callback(key.c_str(), value.c_str(), c.value_length == 1, channel);
        }
        vorn_delay_ms(500);
        const std::vector<SlInfoIntercomFrame> frames = report_frames();
        // Must stop the test on a mismatch, because the loop below indexes cases by frame number
        // and extra frames would read past its end.
        ASSERT_EQ(frames.size(), sizeof cases / sizeof *cases);
        for (size_t i = 0; i < frames.size(); ++i) {
            // strnlen stops at the field's end, so a missing terminator can't carry the count into
            // the next field.
            EXPECT_EQ(strnlen(frames[i].key, sizeof frames[i].key), cases[i].key_sent) << i;
            EXPECT_EQ(strnlen(frames[i].value, sizeof frames[i].value), cases[i].value_sent) << i;
            EXPECT_EQ(frames[i].is_last, cases[i].value_length == 1 ? 1 : 0) << i;
        }
        vorn_record_close("intercom");
    });
}

TEST(SlInfo, ANullChannelIsFatal) {
    // Both texts are valid, which leaves the null channel as the one bad argument.
    EXPECT_EQ(vorn_test_run_death([] { sl_info_property_callback("k", "v", false, nullptr); }).status, 3);
}

}  // namespace

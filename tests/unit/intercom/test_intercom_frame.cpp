// The frame on its own: CRC, build, validity, the meta format and the dump.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "intercom_frame.h"
#include "intercom_i.h"
#include "vorn_test.h"

namespace {

// Lays out the bytes the checksum covers: channel, size with its low byte first, then a payload of
// 0, 1, 2 and so on, starting again at 0 after 255. For example counting(2, 1019) begins 02 FB 03,
// since 1019 is 0x03FB.
std::vector<uint8_t> counting(uint8_t channel, uint16_t size) {
    std::vector<uint8_t> bytes = {channel, (uint8_t)(size & 0xFF), (uint8_t)(size >> 8)};
    for (uint16_t i = 0; i < size; i++) bytes.push_back((uint8_t)i);
    return bytes;
}

// bytes holds the whole CRC input, so a vector that stands for a frame includes its three header
// bytes but not the stored check.
struct CrcVector {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t crc;
};

std::vector<CrcVector> crc_vectors() {
    std::vector<CrcVector> v = {
        {"check string", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xEF6F},
        {"heartbeat", {0x0B, 0x02, 0x00, 0x01, 0x00}, 0x2EE5},
        {"heartbeat, second byte 5", {0x0B, 0x02, 0x00, 0x01, 0x05}, 0x2EFE},
        {"empty frame", {0x00, 0x00, 0x00}, 0x0000},
        {"Cli hello", {0x04, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'}, 0xF6B2},
        {"full zero payload", {}, 0x9274},
        {"full counting payload", counting(2, 1019), 0x2B2C},
        {"462 counting bytes", counting(2, 462), 0xC681},
    };
    // Index 5 is the "full zero payload" entry, left empty in the list above. An entry inserted
    // before it would shift the index, and this would overwrite the wrong vector. The header says
    // size 1019 and the resize adds that many zero bytes.
    v[5].bytes = {0x00, 0xFB, 0x03};
    v[5].bytes.resize(3 + 1019, 0);
    const uint16_t ready[11] = {0x29E5, 0x29E2, 0x29EB, 0x29EC, 0x29F9, 0x29FE,
                                0x29F7, 0x29F0, 0x29DD, 0x29DA, 0x29D3};
    // The eleven ids are the channels a ChannelReady may name. Only the last byte differs between
    // these vectors, so ready[id] must stay in id order.
    for (uint8_t id = 0; id <= 10; id++) {
        v.push_back({"ChannelReady", {0x0B, 0x02, 0x00, 0x00, id}, ready[id]});
    }
    return v;
}

// Both forms are held against fixed values and not only against each other, so a mistake they
// shared would still show.
TEST(IntercomCrc, VectorsInBothForms) {
    for (const CrcVector& vector : crc_vectors()) {
        SCOPED_TRACE(vector.name);
        EXPECT_EQ(intercom_crc16_bitwise(0, vector.bytes.data(), vector.bytes.size()), vector.crc);
        EXPECT_EQ(intercom_crc16(0, vector.bytes.data(), vector.bytes.size()), vector.crc);
    }
}

// The frame's checksum is the byte-wise form over the header as stored.
TEST(IntercomCrc, FrameChecksumMatchesTheVectors) {
    for (const CrcVector& vector : crc_vectors()) {
        // Keeps only vectors whose length agrees with the size in their own header. The check
        // string drops out: its second and third bytes, '2' and '3', read as size 0x3332, which is
        // 13106 and far from its 9 bytes.
        if (vector.bytes.size() < 3 || vector.bytes.size() != 3u + (vector.bytes[1] | vector.bytes[2] << 8))
            continue;
        SCOPED_TRACE(vector.name);
        IntercomFrame frame = {};
        // The largest vector is 3 + 1019 = 1022 bytes, so the copy ends just before the stored
        // check and cannot touch it.
        memcpy(&frame, vector.bytes.data(), vector.bytes.size());
        EXPECT_EQ(intercom_frame_get_checksum(&frame), vector.crc);
    }
}

// The fixed generator seed gives the same inputs in every run, so a failing round can be repeated.
// Lengths run from 0 to 1099, which takes in empty input and input longer than a frame, and the
// random start value covers CRCs that do not begin at 0.
TEST(IntercomCrc, ByteWiseEqualsBitwiseOnRandomInput) {
    std::mt19937 random(1017);
    for (int round = 0; round < 500; round++) {
        std::vector<uint8_t> bytes(random() % 1100);
        for (uint8_t& b : bytes) b = (uint8_t)random();
        uint16_t seed = (uint16_t)random();
        ASSERT_EQ(intercom_crc16(seed, bytes.data(), bytes.size()),
                  intercom_crc16_bitwise(seed, bytes.data(), bytes.size()))
            << "round " << round;
    }
}

// The frame carries two payload bytes, yet the check is expected at offsets 1022 and 1023: its
// place is fixed and does not follow the data. The CRC 0x2EE5 is stored as E5, then 2E.
TEST(IntercomFrame, StoredCheckIsLittleEndianAtTheEnd) {
    IntercomFrame frame;
    const uint8_t heartbeat[2] = {1, 0};
    intercom_build_frame(&frame, 11, heartbeat, 2);
    const uint8_t* raw = (const uint8_t*)&frame;
    EXPECT_EQ(raw[0], 0x0B);
    EXPECT_EQ(raw[1], 0x02);
    EXPECT_EQ(raw[2], 0x00);
    EXPECT_EQ(raw[1022], 0xE5);
    EXPECT_EQ(raw[1023], 0x2E);
}

// For a size above the payload area only the area itself is filled and check stays 0, because a
// checksum over that size would cover bytes outside the frame. Callers that ask for such a size
// put in their own check.
IntercomFrame valid_frame(uint8_t channel, uint16_t size) {
    IntercomFrame frame = {};
    frame.channel_id = channel;
    frame.data_size = size;
    for (uint16_t i = 0; i < size && i < INTERCOM_FRAME_DATA_MAX; i++) frame.data[i] = (uint8_t)(i * 7 + 1);
    if (size <= INTERCOM_FRAME_DATA_MAX) frame.check = intercom_frame_get_checksum(&frame);
    return frame;
}

// Validity here means size and CRC only. Channels 12 and 255 therefore pass with a right CRC;
// turning them away is the link's task, which BadFramesStopTheLinkForGood in
// test_intercom_link.cpp covers.
TEST(IntercomFrame, Validity) {
    struct Case {
        const char* name;
        IntercomFrame frame;
        bool valid;
    };
    // A frame of zeros counts as valid: it reads as channel 0, size 0, and the CRC of three zero
    // bytes is 0x0000, equal to the stored check.
    IntercomFrame zeros;
    memset(&zeros, 0, sizeof zeros);
    IntercomFrame beyond = valid_frame(3, 10);
    // With size 10, data[9] is the last byte under the CRC and data[10] the first one outside it.
    // Changing one on each side of that border pins where the checksum stops; data[1018] is the
    // far end of the padding.
    beyond.data[10] ^= 0xFF;
    beyond.data[1018] ^= 0x55;
    IntercomFrame covered = valid_frame(3, 10);
    covered.data[9] ^= 0x01;
    IntercomFrame header = valid_frame(3, 10);
    header.channel_id = 4;
    IntercomFrame check_low = valid_frame(3, 10);
    check_low.check ^= 0x0001;
    IntercomFrame check_high = valid_frame(3, 10);
    check_high.check ^= 0x8000;
    std::vector<Case> cases = {
        {"1024 zero bytes", zeros, true},
        {"size 1019, right CRC", valid_frame(5, 1019), true},
        {"changed byte past data_size", beyond, true},
        {"changed covered payload byte", covered, false},
        {"changed channel id", header, false},
        {"check low bit flipped", check_low, false},
        {"check high bit flipped", check_high, false},
        {"channel 12, right CRC", valid_frame(12, 4), true},
        {"channel 255, right CRC", valid_frame(255, 0), true},
    };
    // 1020 is the first size over the limit and 0xFFFF the largest the field can hold.
    for (uint16_t size : {1020, 1021, 0xFFFF}) {
        // Whatever check holds, including the CRC of the bytes the size would
        // cover if it were read past the payload area.
        for (uint16_t check : {0x0000, 0xFFFF, 0x1234}) {
            IntercomFrame oversized = valid_frame(1, size);
            oversized.check = check;
            cases.push_back({"oversized", oversized, false});
        }
    }
    for (const Case& c : cases) {
        EXPECT_EQ(intercom_frame_is_valid(&c.frame), c.valid) << c.name << " size " << c.frame.data_size;
    }
}

// Too long a source is cut, not refused: 1020 bytes given yield a return value of 1019 and a valid
// frame, so the caller must use the return value to send the rest.
TEST(IntercomFrame, BuildCopiesAtMostOneFrameOfPayload) {
    struct Case {
        size_t given;
        size_t copied;
    };
    std::vector<uint8_t> source(1500);
    for (size_t i = 0; i < source.size(); i++) source[i] = (uint8_t)(i + 1);
    for (Case c :
         {Case{0, 0}, Case{1, 1}, Case{1018, 1018}, Case{1019, 1019}, Case{1020, 1019}, Case{1500, 1019}}) {
        SCOPED_TRACE(c.given);
        IntercomFrame frame;
        // The fill makes a field that the build leaves unwritten visible, where a zeroed frame
        // could hide it.
        memset(&frame, 0xA5, sizeof frame);
        EXPECT_EQ(intercom_build_frame(&frame, 7, source.data(), c.given), c.copied);
        EXPECT_EQ(frame.channel_id, 7);
        EXPECT_EQ(uint16_t(frame.data_size), c.copied);
        EXPECT_EQ(memcmp(frame.data, source.data(), c.copied), 0);
        EXPECT_TRUE(intercom_frame_is_valid(&frame));
    }
}

// A frame built after a longer one must not carry the earlier payload in its
// padding: it may have been key material for another channel.
TEST(IntercomFrame, ShortFrameAfterLongLeavesNoStaleBytes) {
    IntercomFrame frame;
    std::vector<uint8_t> secret(1019, 0x5A);
    intercom_build_frame(&frame, 6, secret.data(), secret.size());
    const uint8_t heartbeat[2] = {1, 0};
    intercom_build_frame(&frame, 11, heartbeat, 2);
    // The check covers just the header and two payload bytes here, so leftovers further on would
    // not make the frame invalid. That is why the padding is read byte by byte.
    for (size_t i = 2; i < INTERCOM_FRAME_DATA_MAX; i++) ASSERT_EQ(frame.data[i], 0) << "index " << i;
    EXPECT_EQ(frame.check, 0x2EE5);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

IntercomFrame meta_frame(uint8_t channel, std::vector<uint8_t> payload) {
    IntercomFrame frame;
    intercom_build_frame(&frame, channel, payload.data(), payload.size());
    return frame;
}

// The frames have a right CRC, so a refusal can come only from the meta rules: channel 11, size
// exactly 2, and type 0 with a channel up to 10 or type 1 with whatever second byte.
TEST(IntercomMeta, FrameValidationTable) {
    struct Case {
        const char* name;
        IntercomFrame frame;
        bool good;
    };
    std::vector<Case> cases = {
        {"heartbeat {1, 0}", meta_frame(11, {1, 0}), true},
        {"heartbeat, second byte not checked", meta_frame(11, {1, 0xFF}), true},
        {"ChannelReady 0", meta_frame(11, {0, 0}), true},
        {"ChannelReady 10", meta_frame(11, {0, 10}), true},
        {"ChannelReady 11", meta_frame(11, {0, 11}), false},
        {"ChannelReady 255", meta_frame(11, {0, 255}), false},
        {"type 2", meta_frame(11, {2, 0}), false},
        {"type 255", meta_frame(11, {255, 1}), false},
        {"size 0", meta_frame(11, {}), false},
        {"size 1", meta_frame(11, {1}), false},
        {"size 3", meta_frame(11, {1, 0, 0}), false},
        {"channel 12 carrying a heartbeat", meta_frame(12, {1, 0}), false},
        {"channel 255 carrying a heartbeat", meta_frame(255, {1, 0}), false},
    };
    for (const Case& c : cases) {
        // Proves that the generic test passes first; otherwise a badly built frame could be
        // refused for the wrong reason.
        ASSERT_TRUE(intercom_frame_is_valid(&c.frame)) << c.name;
        EXPECT_EQ(intercom_meta_frame_is_good(&c.frame), c.good) << c.name;
    }
}

// The link tests search the log for some of these names, such as "OTHER side ready: Matter", so a
// changed name has to be changed there too.
TEST(IntercomChannelNames, LogNames) {
    const char* expected[11] = {"Input",        "Wifi",      "WifiData", "StatusLights", "Cli",  "Ble",
                                "CryptoBackup", "TlsCrypto", "Matter",   "SlInfo",       "Debug"};
    for (uint8_t id = 0; id <= 10; id++) EXPECT_STREQ(intercom_channel_get_name(id), expected[id]);
}

// Elapsed time is an unsigned difference, which stays right when the tick passes zero. From
// 0xFFFFFF00 to 0x00000100 it is 0x200 = 512, leaving 2000 - 512 = 1488. At 0x000006D0 it is
// exactly 2000, leaving 0, and later ticks must stay at 0 and not wrap to a huge value.
TEST(IntercomTime, TimeLeftIsRightAcrossTheTickWrap) {
    struct Case {
        uint32_t start, length, now, left;
    };
    for (Case c : {Case{100, 2000, 100, 2000}, Case{100, 2000, 2099, 1}, Case{100, 2000, 2100, 0},
                   Case{100, 2000, 50000, 0}, Case{0xFFFFFF00u, 2000, 0xFFFFFFFFu, 1745},
                   Case{0xFFFFFF00u, 2000, 0x00000100u, 1488}, Case{0xFFFFFF00u, 2000, 0x000006D0u, 0},
                   Case{0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0}}) {
        EXPECT_EQ(intercom_time_left(c.start, c.length, c.now), c.left) << c.start << " " << c.now;
    }
}

// Bad frames are described to the log, but their payload (pass-phrases, key
// store records, signing requests) never reaches it.
TEST(IntercomDump, ShowsHeaderAndChecksNeverPayload) {
    IntercomFrame secret_frame;
    const char secret[] = "pass-phrase:hunter2";
    intercom_build_frame(&secret_frame, 1, secret, sizeof secret - 1);
    // Flipping the low byte keeps the right CRC recoverable: the same XOR below gives back the
    // value expected on the "calc" line.
    secret_frame.check ^= 0x00FF;  // made bad in transit
    IntercomFrame oversized = valid_frame(6, 1019);
    // With this size no CRC may be worked out, since it would read beyond the frame; the dump has
    // to say so in place of a number.
    oversized.data_size = 0xFFFF;
    std::string first, second;
    vorn_test_run([&]() {
        intercom_dump_frame(&secret_frame);
        // The log keeps growing during the run, so this copy marks where the first dump ends and
        // its length is used to cut out the second.
        first = vorn_test_log();
        intercom_dump_frame(&oversized);
    });
    second = vorn_test_log().substr(first.size());
    char check_line[64];
    snprintf(check_line, sizeof check_line, "check: 0x%04X\r\ncalc : 0x%04X\r\n", secret_frame.check,
             (unsigned)(secret_frame.check ^ 0x00FF));
    EXPECT_EQ(first, std::string("chan : 1\r\nsize : 19\r\ndata : not shown\r\n") + check_line);
    EXPECT_EQ(first.find("hunter2"), std::string::npos);
    EXPECT_EQ(first.find("68 75 6E"), std::string::npos);  // nor as hex
    EXPECT_NE(second.find("size : 65535\r\n"), std::string::npos) << second;
    EXPECT_NE(second.find("calc : none, size above 1019\r\n"), std::string::npos) << second;
}

}  // namespace

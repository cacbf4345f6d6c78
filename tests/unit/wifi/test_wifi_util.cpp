// The WifiControl records as the host reads them, and the conversions between them and the chip SDK's.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "wifi_backend_util.h"
#include "wifi_common.h"

namespace {

// Two SDK codes, 0x10008 and 0x10028, fold into the same host status, so the mapping cannot be
// reversed. The neighbour rows fail if the decoder ever matches a range instead of exact values:
// 0x10027 and 0x10029 sit on either side of a mapped code and must still give Error.
TEST(WifiStatusMap, EveryRowAndTheCodesAroundThem) {
    const struct {
        uint32_t sdk;
        WifiStatus host;
    } rows[] = {
        {0, WifiStatusOk},
        {0x10002, WifiStatusScanNotPossible},
        {0x10003, WifiStatusAccessPointNotFound},
        {0x10008, WifiStatusAuthenticationFailed},
        {0x10028, WifiStatusAuthenticationFailed},
        // Anything else is Error, also the neighbours of the mapped codes and the SDK's own "in progress".
        {1, WifiStatusError},
        {5, WifiStatusError},
        {7, WifiStatusError},
        {0x10001, WifiStatusError},
        {0x10004, WifiStatusError},
        {0x10009, WifiStatusError},
        {0x10027, WifiStatusError},
        {0x10029, WifiStatusError},
        {0x20003, WifiStatusError},
        {0x80010003u, WifiStatusError},
        {0xFFFFFFFFu, WifiStatusError},
    };
    for (const auto& row : rows) EXPECT_EQ(wifi_decode_sl_status(row.sdk), row.host) << std::hex << row.sdk;
}

// The array index is the host mode and the value is the SDK code. The two numberings agree up to
// 3, then the host skips the SDK's 4 and 5, so host mode 4 becomes 6.
TEST(WifiSecurity, EncodeForConnect) {
    // Host mode -> SDK code; Unsupported and anything past it configure an open network.
    const uint8_t expected[] = {0, 1, 2, 3, 6, 7, 8, 0};
    for (uint8_t mode = 0; mode < sizeof expected; ++mode)
        EXPECT_EQ(wifi_encode_security_mode(mode), expected[mode]) << int(mode);
    // Modes beyond the table must take the same open-network fallback as index 7, up to the
    // largest value a byte can hold.
    for (unsigned mode : {8u, 9u, 127u, 255u})
        EXPECT_EQ(wifi_encode_security_mode(uint8_t(mode)), SL_WIFI_OPEN);
}

// Inverse of the encoding for the modes both sides know: SDK 6 decodes to host 4, which encodes to
// 6 again. SDK codes 4, 5, 9 and 10 do not survive the round trip, because they decode to 7 and 7
// encodes to 0.
TEST(WifiSecurity, DecodeForScanResults) {
    // SDK code -> host mode; codes the SDK does not define are Unsupported, never a read past a table.
    const uint8_t expected[] = {0, 1, 2, 3, 7, 7, 4, 5, 6, 7, 7};
    for (uint8_t code = 0; code < sizeof expected; ++code)
        EXPECT_EQ(wifi_decode_security_mode(code), expected[code]) << int(code);
    // The loop variable is unsigned rather than uint8_t so that a failure message prints a number,
    // not a character.
    for (unsigned code : {11u, 12u, 128u, 255u})
        EXPECT_EQ(wifi_decode_security_mode(uint8_t(code)), WifiSecurityModeUnsupported) << code;
}

TEST(WifiSsid, EncodeUsesAtMost32Bytes) {
    const struct {
        const char* name;
        // Entries list just the leading bytes; the zeroed buffer in the loop supplies the rest.
        std::vector<uint8_t> field;  // the request's 34 bytes (NUL-padded to the end)
        size_t length;
    } cases[] = {
        {"empty", {}, 0},
        {"short, NUL-terminated", {'K', 'e', 'l', 'u'}, 4},
        {"31 characters", std::vector<uint8_t>(31, 'a'), 31},
        {"32 characters, no terminator", std::vector<uint8_t>(32, 'b'), 32},
        {"34 characters: the 33rd and 34th are ignored", std::vector<uint8_t>(34, 'c'), 32},
        {"NUL inside ends the name", {'a', 'b', 0, 'c'}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t field[WIFI_SSID_FIELD_SIZE] = {};
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!c.field.empty()) memcpy(field, c.field.data(), c.field.size());
        const sl_wifi_ssid_t ssid = wifi_encode_ssid(field);
        EXPECT_EQ(ssid.length, c.length);
        EXPECT_EQ(memcmp(ssid.value, field, c.length), 0);
        // Bytes after the length must be zero, not leftovers of the field. For 'a', 'b', NUL, 'c'
        // the length is 2, so value[3] must be 0 although field[3] holds 'c'.
        for (size_t i = c.length; i < sizeof ssid.value; ++i) EXPECT_EQ(ssid.value[i], 0) << i;
    }
}

TEST(WifiPassphrase, LengthIsCountedWithinTheField) {
    uint8_t field[WIFI_PASSPHRASE_FIELD_SIZE] = {};
    EXPECT_EQ(wifi_passphrase_length(field), 0u);
    // Copies the 13 letters without their NUL; the zeroed field ends the string.
    memcpy(field, "correct horse", 13);
    EXPECT_EQ(wifi_passphrase_length(field), 13u);
    // With no NUL in the field, the count has to stop at the field's size; an unbounded search
    // would read past the array.
    memset(field, 'p', sizeof field);  // all 64 used: no terminator
    EXPECT_EQ(wifi_passphrase_length(field), 64u);
}

// The host addresses these records by byte offset, so a reordered or resized member breaks it even
// when everything compiles. In the request, the SSID takes bytes 1 to 34, the passphrase 35 to 98
// and the security mode byte 99, which makes 100.
TEST(WifiRecords, SizesAndOffsetsOnTheWire) {
    EXPECT_EQ(sizeof(WifiRequest), 100u);
    EXPECT_EQ(sizeof(WifiResponse), 1016u);
    EXPECT_EQ(sizeof(WifiScanResult), 36u);
    EXPECT_EQ(sizeof(sl_wifi_extended_scan_result_t), 44u);
    EXPECT_EQ(offsetof(WifiRequest, connect_request.credentials.ssid), 1u);
    EXPECT_EQ(offsetof(WifiRequest, connect_request.credentials.passphrase), 35u);
    EXPECT_EQ(offsetof(WifiRequest, connect_request.credentials.security_mode), 99u);
    EXPECT_EQ(offsetof(WifiResponse, status), 1u);
    EXPECT_EQ(offsetof(WifiResponse, hw_address), 4u);
    EXPECT_EQ(offsetof(WifiResponse, scan_results.results[1]), 40u);
    // The last of the 28 records ends with this byte, 4 + 972 + 35 = 1011, directly before the
    // count at 1012.
    EXPECT_EQ(offsetof(WifiResponse, scan_results.results[27].rssi), 4u + 36u * 27u + 35u);
    EXPECT_EQ(offsetof(WifiResponse, scan_results.count), 1012u);
    EXPECT_EQ(offsetof(WifiResponse, backend_info.state), 4u);
    EXPECT_EQ(offsetof(WifiResponse, backend_info.bssid), 5u);
    EXPECT_EQ(offsetof(WifiResponse, backend_info.rssi), 12u);
    EXPECT_EQ(offsetof(WifiResponse, backend_info.channel), 16u);

    // Little-endian, as the host reads the bytes.
    WifiResponse r;
    memset(&r, 0, sizeof r);
    // As a 32-bit two's complement value, -45 is 0xFFFFFFD3, so the low byte D3 comes first and
    // byte 15 holds the sign extension.
    r.backend_info.rssi = -45;
    r.backend_info.channel = 0x0102;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(bytes[12], 0xD3);
    EXPECT_EQ(bytes[15], 0xFF);
    EXPECT_EQ(bytes[16], 0x02);
    EXPECT_EQ(bytes[17], 0x01);
}

// Builds n records that differ in name and rssi, so a record copied to the wrong slot shows up.
// The security codes cycle through 0 to 11, which brings the undefined 11 in at indexes 11 and 23,
// both within the 28 that fit.
std::vector<sl_wifi_extended_scan_result_t> records(size_t n) {
    std::vector<sl_wifi_extended_scan_result_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        memset(&out[i], 0, sizeof out[i]);
        snprintf(reinterpret_cast<char*>(out[i].ssid), sizeof out[i].ssid, "net-%02zu", i);
        out[i].security_mode = uint8_t(i % 12);  // 11 is not an SDK code
        out[i].rssi = uint8_t(40 + i);
    }
    return out;
}

TEST(WifiScanPacking, CountsAndRecords) {
    // The counts cover no input, one record, both sides of the 28-record capacity, and far more
    // than fits.
    for (size_t n : {0u, 1u, 27u, 28u, 29u, 40u}) {
        SCOPED_TRACE(n);
        const auto in = records(n);
        WifiResponse r;
        memset(&r, 0, sizeof r);
        wifi_pack_scan_results(&r.scan_results, in.data(), in.size());
        // Surplus records are dropped from the end: with 40 inputs, the first 28 are kept in
        // order.
        const size_t packed = n < 28 ? n : 28;
        EXPECT_EQ(r.scan_results.count, packed);
        for (size_t i = 0; i < packed; ++i) {
            EXPECT_EQ(memcmp(r.scan_results.results[i].ssid, in[i].ssid, 34), 0);
            EXPECT_EQ(r.scan_results.results[i].security_mode,
                      wifi_decode_security_mode(in[i].security_mode));
            EXPECT_EQ(r.scan_results.results[i].rssi, in[i].rssi);
        }
        // Records past the count stay zero, and so do the bytes after it.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
        // For one record the checked range is 40 to 1011; for 28 it is empty, as 4 + 36 * 28 is
        // 1012. ASSERT stops at the first wrong byte instead of reporting hundreds.
        for (size_t at = 4 + 36 * packed; at < 1012; ++at) ASSERT_EQ(bytes[at], 0) << at;
        for (size_t at = 1013; at < 1016; ++at) EXPECT_EQ(bytes[at], 0) << at;
    }
}

// Unlike wifi_encode_ssid, which stops at 32 bytes, packing keeps the whole 34-byte field, so a
// reader must bound the name by the field size and not rely on a NUL.
TEST(WifiScanPacking, A34ByteNameIsCopiedRawWithoutTerminator) {
    sl_wifi_extended_scan_result_t in;
    memset(&in, 0, sizeof in);
    memset(in.ssid, 'z', sizeof in.ssid);
    in.rssi = 200;  // unsigned, unchanged
    WifiResponse r;
    memset(&r, 0, sizeof r);
    wifi_pack_scan_results(&r.scan_results, &in, 1);
    EXPECT_EQ(memcmp(r.scan_results.results[0].ssid, std::vector<uint8_t>(34, 'z').data(), 34), 0);
    // Passing through a signed byte would turn 200 into -56 and fail here.
    EXPECT_EQ(r.scan_results.results[0].rssi, 200);
}

}  // namespace

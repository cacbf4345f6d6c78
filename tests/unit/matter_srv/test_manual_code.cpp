// The manual pairing code as the host shows it: hyphenated in place in its 27-byte field, with no digit
// lost and nothing written past the field; the lengths the generators never make are the firmware's own
// misuse. And the channel's frame layout, byte for byte as the host reads it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "matter_frame.h"
#include "matter_srv.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;

std::string hyphenated(const std::string& text) {
    // The field with a guard band behind it.
    char buffer[MATTER_MANUAL_CODE_SIZE + 8];
    memset(buffer, 0x5A, sizeof buffer);
    memcpy(buffer, text.c_str(), text.size() + 1);
    matter_hyphenate_manual_code(buffer, MATTER_MANUAL_CODE_SIZE);
    for (size_t i = MATTER_MANUAL_CODE_SIZE; i < sizeof buffer; i++)
        EXPECT_EQ(buffer[i], 0x5A) << "byte " << i;
    EXPECT_LT(strnlen(buffer, MATTER_MANUAL_CODE_SIZE), size_t(MATTER_MANUAL_CODE_SIZE));
    return buffer;
}

TEST(MatterManualCode, GroupsOfFourAndThree) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"34970112332", "3497-011-2332"},
        {"00000000000", "0000-000-0000"},
        {"123456789012345678901", "1234-567-8901-234-5678-901"},
    };
    for (const Case& c : cases) EXPECT_EQ(hyphenated(c.in), c.out) << c.in;
}

TEST(MatterManualCode, TwentyOneDigitsFillTheField) {
    const std::string out = hyphenated("987654321098765432109");
    EXPECT_EQ(out.size(), size_t(MATTER_MANUAL_CODE_SIZE - 1));
    std::string digits;
    for (char c : out)
        if (c != '-') digits += c;
    EXPECT_EQ(digits, "987654321098765432109");
}

TEST(MatterManualCode, MisuseIsFatal) {
    const char* const texts[] = {"1", "1234567890", "123456789012", "12345678901234567890"};
    for (const char* text : texts) {
        const VornTestDeath death = vorn_test_run_death([text] {
            char buffer[MATTER_MANUAL_CODE_SIZE] = {};
            strcpy(buffer, text);
            matter_hyphenate_manual_code(buffer, sizeof buffer);
        });
        EXPECT_EQ(death.status, kCrashStatus) << text;
    }
    // A field shorter than 27 bytes, even for a text that would fit.
    const VornTestDeath death = vorn_test_run_death([] {
        char buffer[MATTER_MANUAL_CODE_SIZE] = "34970112332";
        matter_hyphenate_manual_code(buffer, MATTER_MANUAL_CODE_SIZE - 1);
    });
    EXPECT_EQ(death.status, kCrashStatus);
}

TEST(MatterFrame, LayoutAsTheHostReadsIt) {
    EXPECT_EQ(sizeof(MatterIntercomFrame), 538u);
    EXPECT_EQ(offsetof(MatterIntercomFrame, body), 2u);
    EXPECT_EQ(offsetof(MatterIntercomFrame, body.initialization.hardware_version_num), 2u);
    EXPECT_EQ(offsetof(MatterIntercomFrame, body.initialization.hardware_version_str), 3u);
    EXPECT_EQ(offsetof(MatterIntercomFrame, body.initialization.cd.data), 24u);
    EXPECT_EQ(offsetof(MatterIntercomFrame, body.initialization.cd.length), 536u);
    EXPECT_EQ(offsetof(MatterIntercomFrame, body.pairing_codes.qr_code), 2u);
    EXPECT_EQ(offsetof(MatterIntercomFrame, body.pairing_codes.manual_code), 258u);
    EXPECT_EQ(offsetof(MatterIntercomFrame, body.switch_state.state), 2u);
    EXPECT_EQ(offsetof(MatterIntercomFrame, body.fabric_count_update.fabric_count), 2u);
}

}  // namespace

/*
 * Checks the text that sl_rps_format_nwp_version makes from a version record, and that a null
 * string or null record halts the system.
 */
#include <gtest/gtest.h>

#include <string>

#include "sl_rps.h"
#include "vorn_string.h"
#include "vorn_test.h"

TEST(SlRps, NwpVersionText) {
    struct Case {
        SlRpsNwpVersion version;
        const char* text;
    };
    // Fields: major, minor, patch, build, security, rom_id, chip_id, customer_id.
    const Case cases[] = {
        {{2, 13, 4, 6, 1, 0xb, 0x17, 0}, "17b.2.13.1.4.0.6"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "00.0.0.0.0.0.0"},
        {{255, 254, 253, 252, 251, 0xff, 0xa, 250}, "aff.255.254.251.253.250.252"},
    };
    // Starting with "old" and reusing the string shows that each call replaces the text and does
    // not append.
    VornString* text = vorn_string_alloc_set_str("old");
    for (const Case& c : cases) {
        sl_rps_format_nwp_version(text, &c.version);
        EXPECT_STREQ(vorn_string_get_cstr(text), c.text);
    }
    vorn_string_free(text);
}

TEST(SlRpsDeathTest, NullArgumentsStopTheSystem) {
    VornTestDeath no_string = vorn_test_run_death([]() {
        SlRpsNwpVersion version = {};
        sl_rps_format_nwp_version(nullptr, &version);
    });
    EXPECT_NE(no_string.log.find("[CRASH][Test] vorn_check failed"), std::string::npos) << no_string.log;
    VornTestDeath no_version =
        vorn_test_run_death([]() { sl_rps_format_nwp_version(vorn_string_alloc(), nullptr); });
    EXPECT_NE(no_version.log.find("[CRASH][Test] vorn_check failed"), std::string::npos) << no_version.log;
}

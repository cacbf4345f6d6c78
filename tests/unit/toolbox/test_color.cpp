/*
 * Checks color_hsv_to_rgb in three ways: exact channel values from a table, the byte order of the
 * result in memory, and grey output when saturation is 0. Each test builds its own input and
 * shares no state with the others.
 */
#include <gtest/gtest.h>

#include "color.h"

TEST(Color, HsvToRgbTable) {
    struct Case {
        uint8_t h, s, v;
        uint8_t r, g, b;
    };
    // One row per region start and end, plus partial saturation and value.
    const Case cases[] = {
        {0, 255, 255, 255, 0, 0},     {20, 255, 255, 255, 120, 0}, {43, 255, 255, 254, 255, 0},
        {85, 255, 255, 3, 255, 0},    {86, 255, 255, 0, 255, 0},   {128, 255, 255, 0, 255, 252},
        {129, 255, 255, 0, 254, 255}, {172, 255, 255, 0, 0, 255},  {215, 255, 255, 255, 0, 254},
        {255, 255, 255, 255, 0, 15},  {0, 128, 200, 200, 100, 99}, {100, 200, 100, 21, 100, 47},
        {0, 255, 0, 0, 0, 0},         {77, 0, 128, 128, 128, 128}, {255, 0, 255, 255, 255, 255},
    };
    for (const Case& c : cases) {
        const Color rgb = color_hsv_to_rgb(ColorHsv{c.h, c.s, c.v, 0});
        // The unary plus promotes the byte to int, so a failure prints hue 43 as a number and not
        // as the character with that code.
        EXPECT_EQ(rgb.r, c.r) << "h " << +c.h << " s " << +c.s << " v " << +c.v;
        EXPECT_EQ(rgb.g, c.g) << "h " << +c.h << " s " << +c.s << " v " << +c.v;
        EXPECT_EQ(rgb.b, c.b) << "h " << +c.h << " s " << +c.s << " v " << +c.v;
    }
}

TEST(Color, AlphaIsCopiedAndLayoutIsBgra) {
    const Color rgb = color_hsv_to_rgb(ColorHsv{0, 255, 255, 0x5A});
    // Reading the struct as raw bytes checks the order in memory, which the member names alone
    // can't show.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&rgb);
    EXPECT_EQ(sizeof(Color), 4u);
    EXPECT_EQ(bytes[0], 0);     // b
    EXPECT_EQ(bytes[1], 0);     // g
    EXPECT_EQ(bytes[2], 255);   // r
    EXPECT_EQ(bytes[3], 0x5A);  // a
}

TEST(Color, GreyWhenUnsaturatedForEveryHue) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int h = 0; h < 256; ++h) {
        const Color rgb = color_hsv_to_rgb(ColorHsv{static_cast<uint8_t>(h), 0, 128, 0});
        ASSERT_TRUE(rgb.r == 128 && rgb.g == 128 && rgb.b == 128) << "h " << h;
    }
}

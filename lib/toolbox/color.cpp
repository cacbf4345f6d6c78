/*
 * Converts 8-bit HSV to RGB in integer arithmetic: the hue picks a region and a position in it,
 * which set how far the channels lie between v and the floor p.
 */
#include "color.h"

namespace {

// The hue circle in six regions of 43 steps (43 × 6 = 258 covers 0..255).
constexpr uint32_t kRegionSize = 43;

Color rgb(uint32_t r, uint32_t g, uint32_t b, uint8_t a) {
    Color color = {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), a};
    return color;
}

}  // namespace

extern "C" Color color_hsv_to_rgb(ColorHsv hsv) {
    const uint32_t v = hsv.v;
    const uint32_t s = hsv.s;
    // Grey returns early to keep v exact: the shifts below would turn 255 into 254 in two
    // channels.
    if (s == 0) return rgb(v, v, v, hsv.a);

    const uint32_t region = hsv.h / kRegionSize;
    const uint32_t remainder = (hsv.h - region * kRegionSize) * 6;
    const uint32_t p = (v * (255 - s)) >> 8;
    // Hue 50 with s = v = 255 gives region 1, remainder 42, q = 213 and so (213, 255, 0).
    const uint32_t q = (v * (255 - ((s * remainder) >> 8))) >> 8;
    const uint32_t t = (v * (255 - ((s * (255 - remainder)) >> 8))) >> 8;
    switch (region) {
        case 0:
            return rgb(v, t, p, hsv.a);
        case 1:
            return rgb(q, v, p, hsv.a);
        case 2:
            return rgb(p, v, t, hsv.a);
        case 3:
            return rgb(p, q, v, hsv.a);
        case 4:
            return rgb(t, p, v, hsv.a);
        default:
            return rgb(v, p, q, hsv.a);
    }
}

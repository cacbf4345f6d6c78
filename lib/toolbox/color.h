#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A colour in the byte order the light drivers take. */
typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

/** Hue, saturation and value each span 0..255. */
typedef struct {
    uint8_t h;
    uint8_t s;
    uint8_t v;
    uint8_t a;
} ColorHsv;

/** Integer HSV to RGB; alpha is copied. */
Color color_hsv_to_rgb(ColorHsv hsv);

#ifdef __cplusplus
}
#endif

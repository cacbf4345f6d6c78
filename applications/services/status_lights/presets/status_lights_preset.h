#pragma once

// What a preset is to the service: a period and three functions. alloc makes
// the preset's state from the colour it was started with, run writes the
// next colour on each step (the first step comes at once), free releases the
// state. All three run in the service thread.

#include "color.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*StatusLightsPresetAlloc)(const Color* color);
typedef void (*StatusLightsPresetFree)(void* instance);
typedef void (*StatusLightsPresetRun)(void* instance, Color* out);

typedef struct {
    int period_ms; /**< ticks between steps */
    StatusLightsPresetAlloc alloc;
    StatusLightsPresetFree free;
    StatusLightsPresetRun run;
} StatusLightsPresetBase;

#ifdef __cplusplus
}
#endif

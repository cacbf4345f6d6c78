#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** Called by the crash routine just before it halts; nothing on this board. */
void vorn_hal_debug_enable(void);

#ifdef __cplusplus
}
#endif

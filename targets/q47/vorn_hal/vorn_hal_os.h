#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** Logs "Init OK" (before any log sink exists, so it reaches no port). */
void vorn_hal_os_init(void);
/** From SysTick: passes the tick to the kernel once its scheduler has
 * started (ticks while it is suspended are counted as pended ticks). */
void vorn_hal_os_tick(void);

#ifdef __cplusplus
}
#endif

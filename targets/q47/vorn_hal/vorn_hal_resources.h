#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** Pin clocks and input pins (before the scheduler). */
void vorn_hal_resources_init_early(void);
/** Pin interrupt lines; logs "Init OK". */
void vorn_hal_resources_init(void);

#ifdef __cplusplus
}
#endif

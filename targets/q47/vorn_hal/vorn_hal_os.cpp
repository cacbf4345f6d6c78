/*
 * Logs one start-up line and forwards each tick to the FreeRTOS port handler once the scheduler
 * has started.
 */
#include "vorn_hal_os.h"

#include "FreeRTOS.h"
#include "log.h"
#include "task.h"
#include "vorn_hal_ramfunc.h"

void vorn_hal_os_init(void) {
    vorn_log_print_format(VornLogLevelInfo, "VornHalOs", "Init OK");
}

VORN_HAL_RAMFUNC void vorn_hal_os_tick(void) {
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return;
    xPortSysTickHandler();
}

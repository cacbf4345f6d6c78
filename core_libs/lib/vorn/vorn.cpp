#include "vorn.h"

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "record.h"
#include "thread.h"

// Both steps belong to main alone: later, threads would already rely on the
// objects vorn_init creates, and a second scheduler start is meaningless.
static void vorn_check_before_scheduler(void) {
    vorn_check(!vorn_kernel_is_irq_or_masked());
    vorn_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

void vorn_init(void) {
    vorn_check_before_scheduler();
    vorn_thread_init();
    vorn_log_init();
    vorn_record_init();
}

void vorn_run(void) {
    vorn_check_before_scheduler();
    vTaskStartScheduler();
}

void vorn_background(void) {
    vorn_thread_scrub();
}

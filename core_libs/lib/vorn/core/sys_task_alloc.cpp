// What the kernel asks of the application: the memory of its own two tasks
// (the idle task and the timer task) and the end of a failed assertion.
#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "memmgr.h"

static constexpr uint32_t kSysTaskStackBytes = 2048;

static void sys_task_alloc(StaticTask_t** tcb, StackType_t** stack, configSTACK_DEPTH_TYPE* depth) {
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(kSysTaskStackBytes));
    *depth = kSysTaskStackBytes / sizeof(uint32_t);
}

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                              configSTACK_DEPTH_TYPE* depth) {
    sys_task_alloc(tcb, stack, depth);
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                               configSTACK_DEPTH_TYPE* depth) {
    sys_task_alloc(tcb, stack, depth);
}

extern "C" void vorn_kernel_assert_failed(const char* file, int line) {
    (void)file;
    (void)line;
    vorn_crash("FreeRTOS Assert");
}

// Port of the kernel to the simulator's virtual Cortex-M4 (sim/vcpu).
//
// Mechanism. Each task is a host thread of the virtual CPU; exactly one holds the baton and runs firmware
// code. The port mirrors the Cortex-M4F port's shape: PendSV (level 15) switches tasks, SysTick (level 15)
// drives the tick, critical sections raise BASEPRI to the kernel ceiling (0x14) with a nesting count, and
// ISRs end with a PendSV-style deferred switch. A switch is the PendSV handler choosing pxCurrentTCB; the
// virtual CPU hands the baton to that task's thread when it returns to thread mode.
//
// Preemption: safe points, not signals. A task is preempted only at a safe point: every kernel call (each
// passes a BASEPRI write), every core-register access and cycle-counter read, and every function entry and
// exit of firmware code built with -finstrument-functions. A busy task that calls functions is therefore
// time-sliced and preempted by interrupts as on the chip; a loop that calls nothing is not (it can call
// vcpu_safe_point()). Why: C-library and simulator code is never instrumented, so no switch can happen while
// a host lock is held (malloc, stdio, the simulator's own mutex), and switches happen at deterministic
// points, so stepped-clock tests are exact. No host lock is held across a switch: the virtual CPU's mutex is
// released while waiting for the baton.
//
// Stacks. The task's stack buffer is the firmware's nominal stack: it is not executed on. The initial frame
// at its top records the virtual CPU context, the entry and its parameter (as the chip's initial frame
// records PC and R0); the virtual CPU paints the host stack depth below it so the watermark reads a plausible
// figure.
#include <string.h>

#include <stdio.h>

#include "FreeRTOS.h"
#include "task.h"

extern "C" {
extern void* volatile pxCurrentTCB;
}

// Words of the initial frame: the size of the chip's exception frame plus the callee-saved registers.
#define portINITIAL_FRAME_WORDS 16U

typedef struct {
    VcpuContext* pxContext;
    TaskFunction_t pxCode;
    void* pvParameters;
} SimFrame_t;

static_assert(sizeof(SimFrame_t) <= portINITIAL_FRAME_WORDS * sizeof(StackType_t), "the frame must fit");

static UBaseType_t uxCriticalNesting = 0;

// Reads the frame that pxPortInitialiseStack wrote at the task's top of stack.
static SimFrame_t prvReadFrame(const StackType_t* pxTopOfStack);
static VcpuContext* prvContextOfCurrentTask(void);
// First code of every task's host thread.
static void prvTaskStart(void* pvFrame);
// A task function that returned: it had to delete itself instead.
static void prvTaskExitError(void);
static void prvPendSVHandler(void);

/*-----------------------------------------------------------*/

static SimFrame_t prvReadFrame(const StackType_t* pxTopOfStack) {
    SimFrame_t xFrame;
    memcpy(&xFrame, pxTopOfStack, sizeof xFrame);
    return xFrame;
}

static VcpuContext* prvContextOfCurrentTask(void) {
    const StackType_t* const pxTopOfStack = *(StackType_t* const*)pxCurrentTCB;
    return prvReadFrame(pxTopOfStack).pxContext;
}

static void prvTaskStart(void* pvFrame) {
    const SimFrame_t xFrame = prvReadFrame((const StackType_t*)pvFrame);
    xFrame.pxCode(xFrame.pvParameters);
    prvTaskExitError();
}

static void prvTaskExitError(void) {
    configASSERT(pdFALSE);
    portDISABLE_INTERRUPTS();
    for (;;) {
        vcpu_wfi();
    }
}

StackType_t* pxPortInitialiseStack(StackType_t* pxTopOfStack, StackType_t* pxStackLimit,
                                   TaskFunction_t pxCode, void* pvParameters) {
    StackType_t* pxFrame = pxTopOfStack + 1 - portINITIAL_FRAME_WORDS;
    pxFrame = (StackType_t*)((uintptr_t)pxFrame & ~((uintptr_t)portBYTE_ALIGNMENT_MASK));
    memset(pxFrame, 0, portINITIAL_FRAME_WORDS * sizeof(StackType_t));
    SimFrame_t xFrame;
    xFrame.pxCode = pxCode;
    xFrame.pvParameters = pvParameters;
    xFrame.pxContext = vcpu_context_create(prvTaskStart, pxFrame, (void*)pxStackLimit, (void*)pxFrame);
    memcpy(pxFrame, &xFrame, sizeof xFrame);
    return pxFrame;
}

/*-----------------------------------------------------------*/

// A deadlock report: every task and its state (none is ready but the idle task).
static void prvReportBlockedTasks(void) {
    static TaskStatus_t xStatus[64];
    static const char* const pcStates[] = {"running", "ready",  "blocked", "suspended or waiting for ever",
                                           "deleted", "invalid"};
    const UBaseType_t uxCount = uxTaskGetSystemState(xStatus, 64, NULL);
    fprintf(stderr, "vcpu: blocked contexts (%u tasks):\n", (unsigned)uxCount);
    for (UBaseType_t i = 0; i < uxCount; i++) {
        fprintf(stderr, "vcpu:   \"%s\" priority %u, %s\n", xStatus[i].pcTaskName,
                (unsigned)xStatus[i].uxCurrentPriority, pcStates[xStatus[i].eCurrentState]);
    }
}

void vPortIdleWait(void) {
    // Masked, an interrupt cannot change the answer between the question and the wait; it still ends the
    // wait and is taken once the mask is lifted.
    // The ticks before the next time-out change nothing but the tick count, so the core may let them pass
    // untaken; the count is put right before the mask is lifted and the next tick is taken.
    vcpu_set_primask(1);
    const TickType_t xIdleTicks = xTaskGetExpectedIdleTicks();
    const uint32_t ulPassed =
        vcpu_wfi_tickless(xIdleTicks > 1U ? (uint32_t)(xIdleTicks - 1U) : 0U, xTaskAnyTimedWait() != pdFALSE);
    if (ulPassed != 0U) vTaskStepTick((TickType_t)ulPassed);
    vcpu_set_primask(0);
}

BaseType_t xPortStartScheduler(void) {
    configASSERT(configMAX_SYSCALL_INTERRUPT_PRIORITY != 0);
    vcpu_nvic_set_priority(VcpuIrqPendsv, configKERNEL_INTERRUPT_PRIORITY);
    vcpu_nvic_set_priority(VcpuIrqSystick, configKERNEL_INTERRUPT_PRIORITY);
    vcpu_set_vector(VcpuIrqPendsv, prvPendSVHandler);
    vcpu_set_deadlock_reporter(prvReportBlockedTasks);
    // The application may have installed its own SysTick handler (which calls xPortSysTickHandler).
    if (vcpu_get_vector(VcpuIrqSystick) == NULL) vcpu_set_vector(VcpuIrqSystick, xPortSysTickHandler);
    vcpu_systick_config((uint32_t)(configCPU_CLOCK_HZ / configTICK_RATE_HZ) - 1U, true);
    uxCriticalNesting = 0;
    vcpu_set_primask(0);
    vPortSetBASEPRI(0);
    vcpu_start(prvContextOfCurrentTask());
    uxCriticalNesting = 0;
    return pdFALSE;
}

void vPortEndScheduler(void) {
    vcpu_systick_config(0, false);
    vcpu_stop();
}

void vPortTaskDeleted(StackType_t* pxTopOfStack, BaseType_t xIsRunningTask) {
    VcpuContext* const pxContext = prvReadFrame(pxTopOfStack).pxContext;
    if (xIsRunningTask != pdFALSE) {
        vcpu_context_exit_on_switch(pxContext);
    } else {
        vcpu_context_destroy(pxContext);
    }
}

/*-----------------------------------------------------------*/

static void prvPendSVHandler(void) {
    const uint32_t ulSaved = ulPortRaiseBASEPRI();
    vTaskSwitchContext();
    vPortSetBASEPRI(ulSaved);
    vcpu_switch_to(prvContextOfCurrentTask());
}

void xPortSysTickHandler(void) {
    const uint32_t ulSaved = ulPortRaiseBASEPRI();
    // One interrupt may stand for several periods (a host that stopped the core's thread): each is a tick.
    uint32_t ulTicks = 1U + vcpu_systick_take_missed();
    BaseType_t xSwitch = pdFALSE;
    while (ulTicks-- != 0U) {
        if (xTaskIncrementTick() != pdFALSE) xSwitch = pdTRUE;
    }
    if (xSwitch != pdFALSE) vcpu_pend_sv();
    vPortSetBASEPRI(ulSaved);
}

/*-----------------------------------------------------------*/

void vPortEnterCritical(void) {
    portDISABLE_INTERRUPTS();
    uxCriticalNesting++;
    // Interrupts have their own form (portSET_INTERRUPT_MASK_FROM_ISR).
    if (uxCriticalNesting == 1U) configASSERT(vcpu_get_ipsr() == 0U);
}

void vPortExitCritical(void) {
    configASSERT(uxCriticalNesting != 0U);
    uxCriticalNesting--;
    if (uxCriticalNesting == 0U) portENABLE_INTERRUPTS();
}

uint32_t ulPortRaiseBASEPRI(void) {
    const uint32_t ulOriginal = vcpu_get_basepri();
    vcpu_set_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    vcpu_isb();
    vcpu_dsb();
    return ulOriginal;
}

void vPortSetBASEPRI(uint32_t ulNewMaskValue) {
    vcpu_set_basepri(ulNewMaskValue);
}

void vPortValidateInterruptPriority(void) {
    const uint32_t ulCurrentInterrupt = vcpu_get_ipsr();
    // Peripheral interrupts above the ceiling are never masked by the kernel and so must not call it.
    if (ulCurrentInterrupt >= 16U) {
        const uint32_t ulPriority = vcpu_nvic_get_priority((int32_t)ulCurrentInterrupt - 16);
        configASSERT(ulPriority >= (uint32_t)configMAX_SYSCALL_INTERRUPT_PRIORITY);
    }
}

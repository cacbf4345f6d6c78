// Port of the kernel to the Cortex-M4F (ARMv7-M, single-precision FPU), GCC.
//
// Mechanism. Tasks run in thread mode on the process stack (PSP); handlers and the kernel's exceptions run on
// the main stack (MSP). A switch is PendSV at the least urgent level (15): it saves r4-r11 and EXC_RETURN,
// plus s16-s31 when the task has a floating-point context, on the task's stack, asks vTaskSwitchContext for
// the next task and restores that task's registers the same way. The hardware saves r0-r3, r12, lr, pc and
// xPSR, and for a task with a floating-point context reserves room for s0-s15 and FPSCR, which it fills only
// when a handler first uses the FPU (lazy stacking, FPCCR ASPEN and LSPEN). EXC_RETURN bit 4 clear says the
// frame has that floating-point part; it is kept per task so a task that never touched the FPU pays nothing.
//
// Start. xPortStartScheduler sets the kernel's exception levels and the tick, resets MSP to the vector
// table's initial value (main's stack frames are not needed any more) and raises SVC 0; the SVC handler
// (level 0) unstacks the first task's initial frame as if it had been switched away from.
//
// Masks. Critical sections raise BASEPRI to the kernel ceiling (level 5, 0x14), with a nesting count in
// thread mode; PRIMASK is left to the runtime. Interrupts at levels 0 to 4 are never held off and must not
// call the kernel: the FromISR calls check the active exception's level.
//
// RAM. The switch, the tick and the critical sections run from RAM (.ramfunc, copied at reset), beside the
// hardware layer's interrupt code, so that a flash clock change or a slow flash read never stalls them.
#include <string.h>

#include "FreeRTOS.h"
#include "task.h"

extern "C" {
extern void* volatile pxCurrentTCB;
}

#define portRAMFUNC __attribute__((section(".ramfunc"), noinline))

#define portSTR_(x) #x
#define portSTR(x) portSTR_(x)

// ---------------------------------------------------------------- registers
#define portSCB_VTOR_REG (*(volatile uint32_t*)0xE000ED08UL)
#define portSCB_SHPR_BYTES ((volatile uint8_t*)0xE000ED18UL)  // system handler levels, from exception 4
#define portSCB_SHPR2_REG (*(volatile uint32_t*)0xE000ED1CUL)
#define portSCB_SHPR3_REG (*(volatile uint32_t*)0xE000ED20UL)
#define portNVIC_IPR_BYTES ((volatile uint8_t*)0xE000E400UL)
#define portSYSTICK_CTRL_REG (*(volatile uint32_t*)0xE000E010UL)
#define portSYSTICK_LOAD_REG (*(volatile uint32_t*)0xE000E014UL)
#define portSYSTICK_VAL_REG (*(volatile uint32_t*)0xE000E018UL)
#define portFPU_FPCCR_REG (*(volatile uint32_t*)0xE000EF34UL)

#define portSYSTICK_ENABLE_BIT (1UL << 0)
#define portSYSTICK_TICKINT_BIT (1UL << 1)
#define portSYSTICK_CLK_CORE_BIT (1UL << 2)
#define portSYSTICK_MAX_RELOAD 0x00FFFFFFUL
#define portFPCCR_ASPEN_BIT (1UL << 31)
#define portFPCCR_LSPEN_BIT (1UL << 30)

#define portFIRST_USER_INTERRUPT 16U
#define portFIRST_CONFIGURABLE_EXCEPTION 4U

// ---------------------------------------------------------------- initial frame
#define portINITIAL_XPSR 0x01000000UL  // Thumb state
// Return to thread mode on PSP with a basic frame: a new task has no floating-point context yet.
#define portINITIAL_EXC_RETURN 0xFFFFFFFDUL
#define portHW_FRAME_WORDS 8U  // r0-r3, r12, lr, pc, xPSR
#define portSW_FRAME_WORDS 9U  // r4-r11, EXC_RETURN

static UBaseType_t uxCriticalNesting = 0;

// A task function that returned: it had to delete itself instead.
static void prvTaskExitError(void);
// Resets MSP and raises the SVC that starts the first task; does not return.
static void prvStartFirstTask(void) __attribute__((naked, noreturn));
// The level of exception ulException as the priority registers hold it.
static inline uint32_t prvExceptionPriority(uint32_t ulException) __attribute__((always_inline));

/*-----------------------------------------------------------*/

static void prvTaskExitError(void) {
    configASSERT(pdFALSE);
    portDISABLE_INTERRUPTS();
    for (;;) {
        __asm volatile("wfi");
    }
}

StackType_t* pxPortInitialiseStack(StackType_t* pxTopOfStack, StackType_t* pxStackLimit,
                                   TaskFunction_t pxCode, void* pvParameters) {
    // One past the highest usable word, 8-byte aligned; the hardware frame is 32 bytes, so the task function
    // is entered with an aligned stack pointer.
    StackType_t* const pxEnd =
        (StackType_t*)(((uintptr_t)(pxTopOfStack + 1)) & ~((uintptr_t)portBYTE_ALIGNMENT_MASK));
    StackType_t* const pxHw = pxEnd - portHW_FRAME_WORDS;
    StackType_t* const pxSw = pxHw - portSW_FRAME_WORDS;
    configASSERT(pxSw >= pxStackLimit);

    memset(pxSw, 0, (portHW_FRAME_WORDS + portSW_FRAME_WORDS) * sizeof(StackType_t));
    pxHw[0] = (StackType_t)(uintptr_t)pvParameters;                       // r0
    pxHw[5] = (StackType_t)(uintptr_t)prvTaskExitError;                   // lr
    pxHw[6] = (StackType_t)((uintptr_t)pxCode & ~(uintptr_t)1U);          // pc: bit 0 must be clear
    pxHw[7] = (StackType_t)portINITIAL_XPSR;                              // xPSR
    pxSw[portSW_FRAME_WORDS - 1U] = (StackType_t)portINITIAL_EXC_RETURN;  // after r4-r11
    return pxSw;
}

/*-----------------------------------------------------------*/

BaseType_t xPortStartScheduler(void) {
    configASSERT(configMAX_SYSCALL_INTERRUPT_PRIORITY != 0);
    // The ceiling and the kernel's level need the configured priority bits: a core with fewer would merge
    // levels and let a level-4 handler be masked (or a level-5 one not).
    {
        volatile uint8_t* const pucFirst = &portNVIC_IPR_BYTES[0];
        const uint8_t ucSaved = *pucFirst;
        *pucFirst = 0xFFU;
        const uint8_t ucImplemented = *pucFirst;
        *pucFirst = ucSaved;
        const uint8_t ucNeeded = (uint8_t)(0xFFU << (8 - configPRIO_BITS));
        configASSERT((ucImplemented & ucNeeded) == ucNeeded);
    }

    // SVCall level 0 (the start must not be masked by the ceiling already in force), PendSV and SysTick 15.
    portSCB_SHPR2_REG = portSCB_SHPR2_REG & 0x00FFFFFFUL;
    portSCB_SHPR3_REG = (portSCB_SHPR3_REG & 0x0000FFFFUL) |
                        ((uint32_t)configKERNEL_INTERRUPT_PRIORITY << 16) |
                        ((uint32_t)configKERNEL_INTERRUPT_PRIORITY << 24);

    // The switch relies on lazy stacking: the hardware reserves s0-s15/FPSCR, PendSV saves s16-s31.
    portFPU_FPCCR_REG = portFPU_FPCCR_REG | portFPCCR_ASPEN_BIT | portFPCCR_LSPEN_BIT;

    // The tick: 1 kHz from the core clock.
    const uint32_t ulReload = (uint32_t)(configCPU_CLOCK_HZ / configTICK_RATE_HZ) - 1U;
    configASSERT(ulReload <= portSYSTICK_MAX_RELOAD);
    portSYSTICK_CTRL_REG = 0;
    portSYSTICK_VAL_REG = 0;
    portSYSTICK_LOAD_REG = ulReload;
    portSYSTICK_CTRL_REG = portSYSTICK_CLK_CORE_BIT | portSYSTICK_TICKINT_BIT | portSYSTICK_ENABLE_BIT;

    uxCriticalNesting = 0;
    prvStartFirstTask();
}

static void prvStartFirstTask(void) {
    __asm volatile(
        "ldr r0, =0xE000ED08\n"  // VTOR
        "ldr r0, [r0]\n"
        "ldr r0, [r0]\n"  // the initial main stack pointer
        "msr msp, r0\n"
        "mov r0, #0\n"  // privileged, MSP, no floating-point context
        "msr control, r0\n"
        "isb\n"
        "cpsie i\n"
        "cpsie f\n"
        "dsb\n"
        "isb\n"
        "svc 0\n"
        "nop\n"
        ".ltorg\n");
}

void vPortEndScheduler(void) {
    // main's stack was given to the handlers at the start: there is nothing to return to.
    portSYSTICK_CTRL_REG = 0;
    configASSERT(pdFALSE);
}

void vPortTaskDeleted(StackType_t* pxTopOfStack, BaseType_t xIsRunningTask) {
    // A task's whole state is its stack and control block, which the kernel hands back.
    (void)pxTopOfStack;
    (void)xIsRunningTask;
}

/*-----------------------------------------------------------*/

extern "C" __attribute__((naked)) void SVC_Handler(void) {
    __asm volatile(
        "movw r3, #:lower16:pxCurrentTCB\n"
        "movt r3, #:upper16:pxCurrentTCB\n"
        "ldr r1, [r3]\n"
        "ldr r0, [r1]\n"  // the first TCB word: its top of stack
        "ldmia r0!, {r4-r11, r14}\n"
        "msr psp, r0\n"
        "isb\n"
        "mov r0, #0\n"
        "msr basepri, r0\n"
        "bx r14\n");
}

extern "C" __attribute__((naked)) portRAMFUNC void PendSV_Handler(void) {
    __asm volatile(
        "mrs r0, psp\n"
        "isb\n"
        "movw r3, #:lower16:pxCurrentTCB\n"
        "movt r3, #:upper16:pxCurrentTCB\n"
        "ldr r2, [r3]\n"
        // EXC_RETURN bit 4 clear: the task has a floating-point context, save its callee-saved half.
        // This first FPU instruction also makes the hardware fill the reserved s0-s15/FPSCR slots.
        "tst r14, #0x10\n"
        "it eq\n"
        "vstmdbeq r0!, {s16-s31}\n"
        "stmdb r0!, {r4-r11, r14}\n"
        "str r0, [r2]\n"
        "push {r3, r14}\n"
        "mov r0, #" portSTR(configMAX_SYSCALL_INTERRUPT_PRIORITY) "\n"
        "msr basepri, r0\n"
        "dsb\n"
        "isb\n"
        "bl vTaskSwitchContext\n"
        "mov r0, #0\n"
        "msr basepri, r0\n"
        "pop {r3, r14}\n"
        "ldr r1, [r3]\n"
        "ldr r0, [r1]\n"
        "ldmia r0!, {r4-r11, r14}\n"
        "tst r14, #0x10\n"
        "it eq\n"
        "vldmiaeq r0!, {s16-s31}\n"
        "msr psp, r0\n"
        "isb\n"
        "bx r14\n");
}

portRAMFUNC void xPortSysTickHandler(void) {
    const uint32_t ulSaved = ulPortRaiseBASEPRI();
    if (xTaskIncrementTick() != pdFALSE) portNVIC_ICSR_REG = portNVIC_PENDSVSET_BIT;
    vPortSetBASEPRI(ulSaved);
}

/*-----------------------------------------------------------*/

portRAMFUNC void vPortEnterCritical(void) {
    portDISABLE_INTERRUPTS();
    uxCriticalNesting++;
    // Handlers have their own form (portSET_INTERRUPT_MASK_FROM_ISR), which restores what it found.
    if (uxCriticalNesting == 1U) configASSERT((portNVIC_ICSR_REG & portNVIC_VECTACTIVE_MASK) == 0U);
}

portRAMFUNC void vPortExitCritical(void) {
    configASSERT(uxCriticalNesting != 0U);
    uxCriticalNesting--;
    if (uxCriticalNesting == 0U) portENABLE_INTERRUPTS();
}

static inline uint32_t prvExceptionPriority(uint32_t ulException) {
    if (ulException >= portFIRST_USER_INTERRUPT) {
        return portNVIC_IPR_BYTES[ulException - portFIRST_USER_INTERRUPT];
    }
    if (ulException >= portFIRST_CONFIGURABLE_EXCEPTION) {
        return portSCB_SHPR_BYTES[ulException - portFIRST_CONFIGURABLE_EXCEPTION];
    }
    return 0U;  // NMI and HardFault: above every configurable level
}

portRAMFUNC void vPortValidateInterruptPriority(void) {
    uint32_t ulIpsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ulIpsr));
    const uint32_t ulException = ulIpsr & portNVIC_VECTACTIVE_MASK;
    // Levels above the ceiling are never masked by the kernel, so a kernel call from them races its lists.
    if (ulException != 0U) {
        configASSERT(prvExceptionPriority(ulException) >= (uint32_t)configMAX_SYSCALL_INTERRUPT_PRIORITY);
    }
}

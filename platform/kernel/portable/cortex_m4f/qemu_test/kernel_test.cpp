// The kernel on a real Cortex-M4F instruction set: scheduling, preemption by the tick and by interrupts,
// priority inheritance, a stream buffer fed from an interrupt, the floating-point context across switches,
// the interrupt ceiling and the kernel's checks of interrupt context. One runner task (priority 20) runs the
// cases in turn; each case makes its own tasks from a pool and waits for them with a deadline.
#include <stddef.h>
#include <string.h>

#include "FreeRTOS.h"
#include "semphr.h"
#include "stream_buffer.h"
#include "task.h"
#include "test_support.h"

// ---------------------------------------------------------------- harness
#define RUNNER_PRIORITY 20U
#define POOL_TASKS 24U
#define POOL_STACK_WORDS 512U
#define CASE_DEADLINE_TICKS 3000U

typedef void (*TaskBody)(void);

typedef struct {
    StaticTask_t xTcb;
    StackType_t xStack[POOL_STACK_WORDS];
    TaskHandle_t xHandle;
    TaskBody pxBody;
    volatile bool bAlive;
} PoolTask;

static PoolTask xPool[POOL_TASKS];
static uint32_t ulPoolUsed;
static StaticSemaphore_t xDoneBuffer;
static SemaphoreHandle_t xDone;  // given by each pool task when its body returns
static bool bCaseFailed;

// Kernel assertions: a case that provokes one says so; any other stops the run.
static volatile bool bAssertExpected;
static volatile uint32_t ulAssertCount;

#define CHECK(cond)                                   \
    do {                                              \
        if (!(cond)) prvCheckFailed(#cond, __LINE__); \
    } while (0)

static void prvCheckFailed(const char* pcExpr, uint32_t ulLine) {
    test_out("  check failed, line ");
    test_out_u32(ulLine);
    test_out(": ");
    test_out(pcExpr);
    test_out("\n");
    bCaseFailed = true;
}

static void prvPoolEntry(void* pv) {
    PoolTask* const pxTask = (PoolTask*)pv;
    pxTask->pxBody();
    pxTask->bAlive = false;
    (void)xSemaphoreGive(xDone);
    vTaskDelete(NULL);
}

static TaskHandle_t prvSpawn(const char* pcName, TaskBody pxBody, UBaseType_t uxPriority) {
    configASSERT(ulPoolUsed < POOL_TASKS);
    PoolTask* const pxTask = &xPool[ulPoolUsed++];
    pxTask->pxBody = pxBody;
    pxTask->bAlive = true;
    pxTask->xHandle = xTaskCreateStatic(prvPoolEntry, pcName, POOL_STACK_WORDS, pxTask, uxPriority,
                                        pxTask->xStack, &pxTask->xTcb);
    return pxTask->xHandle;
}

// Waits until uxCount pool tasks have finished; false at the deadline.
static bool prvJoin(UBaseType_t uxCount) {
    const TickType_t xEnd = xTaskGetTickCount() + CASE_DEADLINE_TICKS;
    for (UBaseType_t i = 0; i < uxCount; i++) {
        const TickType_t xNow = xTaskGetTickCount();
        if (xNow >= xEnd || xSemaphoreTake(xDone, xEnd - xNow) != pdTRUE) {
            prvCheckFailed("the case's tasks finished before the deadline", __LINE__);
            return false;
        }
    }
    return true;
}

// A failed case may leave tasks behind: they must not starve the next one.
static void prvReapLeftovers(void) {
    for (uint32_t i = 0; i < ulPoolUsed; i++) {
        if (xPool[i].bAlive) {
            vTaskDelete(xPool[i].xHandle);
            xPool[i].bAlive = false;
        }
    }
    while (xSemaphoreTake(xDone, 0) == pdTRUE) {
    }
    for (uint32_t i = 0; i < TestIrqCount; i++) test_isr[i] = nullptr;
}

// An order-of-events log.
static volatile uint32_t ulEvents[16];
static volatile uint32_t ulEventCount;
static void prvEvent(uint32_t ulWhat) {
    taskENTER_CRITICAL();
    if (ulEventCount < 16U) ulEvents[ulEventCount++] = ulWhat;
    taskEXIT_CRITICAL();
}
static void prvEventsReset(void) {
    ulEventCount = 0;
}
static bool prvEventsAre(const uint32_t* pulExpected, uint32_t ulCount) {
    if (ulEventCount != ulCount) return false;
    for (uint32_t i = 0; i < ulCount; i++) {
        if (ulEvents[i] != pulExpected[i]) return false;
    }
    return true;
}

// ---------------------------------------------------------------- several priorities
// Created while the runner holds the core, the tasks run highest first; a task that creates a more urgent
// one is preempted inside the create call.
static void prvPrio7(void) {
    prvEvent(7);
}
static void prvPrio5(void) {
    prvEvent(5);
}
static void prvPrio9(void) {
    prvEvent(9);
}
static void prvPrio3(void) {
    prvEvent(3);
    (void)prvSpawn("p9", prvPrio9, 9);
    prvEvent(33);
}

static void prvCasePriorities(void) {
    prvEventsReset();
    (void)prvSpawn("p3", prvPrio3, 3);
    (void)prvSpawn("p7", prvPrio7, 7);
    (void)prvSpawn("p5", prvPrio5, 5);
    CHECK(ulEventCount == 0U);
    if (!prvJoin(4)) return;
    static const uint32_t ulExpected[] = {7, 5, 3, 9, 33};
    CHECK(prvEventsAre(ulExpected, 5));
}

// ---------------------------------------------------------------- time slicing
// Two busy tasks of one priority that never block take turns at every tick.
#define SLICE_TICKS 20U
static volatile TickType_t xSliceEnd;
static volatile uint32_t ulSliceLast;
static volatile uint32_t ulSliceTurns;
static volatile uint32_t ulSliceWork[2];

static void prvSliceBody(uint32_t ulMe) {
    while (xTaskGetTickCount() < xSliceEnd) {
        if (ulSliceLast != ulMe) {
            ulSliceLast = ulMe;
            ulSliceTurns = ulSliceTurns + 1U;
        }
        ulSliceWork[ulMe] = ulSliceWork[ulMe] + 1U;
    }
}
static void prvSliceA(void) {
    prvSliceBody(0);
}
static void prvSliceB(void) {
    prvSliceBody(1);
}

static void prvCaseTimeSlicing(void) {
    ulSliceLast = 2;
    ulSliceTurns = 0;
    xSliceEnd = xTaskGetTickCount() + SLICE_TICKS;
    (void)prvSpawn("sliceA", prvSliceA, 4);
    (void)prvSpawn("sliceB", prvSliceB, 4);
    if (!prvJoin(2)) return;
    CHECK(ulSliceWork[0] > 0U && ulSliceWork[1] > 0U);
    // One turn per tick, give or take the first and the last.
    CHECK(ulSliceTurns >= SLICE_TICKS - 3U);
    CHECK(ulSliceTurns <= SLICE_TICKS + 3U);
}

// ---------------------------------------------------------------- preemption from SysTick
// A sleeping task wakes on the tick it asked for and preempts a busy task of lower priority.
#define SLEEP_TICKS 5U
static volatile TickType_t xSleepFrom, xSleepWoke;
static volatile bool bWoke, bSpinnerSawWake;

static void prvSleeper(void) {
    xSleepFrom = xTaskGetTickCount();
    vTaskDelay(SLEEP_TICKS);
    xSleepWoke = xTaskGetTickCount();
    bWoke = true;
}
static void prvBusyLow(void) {
    const TickType_t xEnd = xTaskGetTickCount() + 10U * SLEEP_TICKS;
    while (!bWoke && xTaskGetTickCount() < xEnd) {
    }
    bSpinnerSawWake = bWoke;
}

static void prvCaseSysTickPreemption(void) {
    bWoke = false;
    bSpinnerSawWake = false;
    (void)prvSpawn("sleeper", prvSleeper, 6);
    (void)prvSpawn("busy", prvBusyLow, 2);
    if (!prvJoin(2)) return;
    CHECK(bSpinnerSawWake);
    CHECK(xSleepWoke - xSleepFrom == SLEEP_TICKS);
}

// ---------------------------------------------------------------- preemption from an interrupt
// An interrupt gives a semaphore that a more urgent task waits on: the task runs before the interrupted
// task executes its next instruction.
#define IRQ_ROUNDS 100U
static StaticSemaphore_t xWakeSemBuffer;
static SemaphoreHandle_t xWakeSem;
static volatile uint32_t ulWaiterRuns;
static volatile uint32_t ulPreemptedRounds;

static void prvWakeIsr(void) {
    BaseType_t xWoken = pdFALSE;
    (void)xSemaphoreGiveFromISR(xWakeSem, &xWoken);
    portYIELD_FROM_ISR(xWoken);
}
static void prvWaiter(void) {
    for (uint32_t i = 0; i < IRQ_ROUNDS; i++) {
        if (xSemaphoreTake(xWakeSem, 100) != pdTRUE) return;
        ulWaiterRuns = ulWaiterRuns + 1U;
    }
}
static void prvTrigger(void) {
    for (uint32_t i = 0; i < IRQ_ROUNDS; i++) {
        const uint32_t ulBefore = ulWaiterRuns;
        test_irq_pend(TestIrqWake);
        if (ulWaiterRuns == ulBefore + 1U) ulPreemptedRounds = ulPreemptedRounds + 1U;
    }
}

static void prvCaseInterruptPreemption(void) {
    xWakeSem = xSemaphoreCreateBinaryStatic(&xWakeSemBuffer);
    ulWaiterRuns = 0;
    ulPreemptedRounds = 0;
    test_isr[TestIrqWake] = prvWakeIsr;
    (void)prvSpawn("waiter", prvWaiter, 8);
    (void)prvSpawn("trigger", prvTrigger, 3);
    if (!prvJoin(2)) return;
    CHECK(ulWaiterRuns == IRQ_ROUNDS);
    CHECK(ulPreemptedRounds == IRQ_ROUNDS);
}

// ---------------------------------------------------------------- mutex with priority inheritance
// L holds the mutex that H waits for: L runs at H's priority, so M (between them) cannot starve H; when L
// gives the mutex it drops back and H, then M, run before L goes on.
enum { EvLTook = 1, EvHWaits, EvLInherited, EvLMadeM, EvHGot, EvMRan, EvLBack };
static StaticSemaphore_t xMutexBuffer;
static SemaphoreHandle_t xMutex;

static void prvMutexH(void) {
    prvEvent(EvHWaits);
    if (xSemaphoreTake(xMutex, 100) != pdTRUE) return;
    prvEvent(EvHGot);
    (void)xSemaphoreGive(xMutex);
}
static void prvMutexM(void) {
    prvEvent(EvMRan);
}
static void prvMutexL(void) {
    (void)xSemaphoreTake(xMutex, 0);
    prvEvent(EvLTook);
    (void)prvSpawn("mutexH", prvMutexH, 6);
    if (uxTaskPriorityGet(NULL) == 6U) prvEvent(EvLInherited);
    (void)prvSpawn("mutexM", prvMutexM, 4);
    prvEvent(EvLMadeM);
    (void)xSemaphoreGive(xMutex);
    if (uxTaskPriorityGet(NULL) == 2U) prvEvent(EvLBack);
}

static void prvCaseMutexInheritance(void) {
    xMutex = xSemaphoreCreateMutexStatic(&xMutexBuffer);
    prvEventsReset();
    (void)prvSpawn("mutexL", prvMutexL, 2);
    if (!prvJoin(3)) return;
    static const uint32_t ulExpected[] = {EvLTook, EvHWaits, EvLInherited, EvLMadeM, EvHGot, EvMRan, EvLBack};
    CHECK(prvEventsAre(ulExpected, 7));
}

// ---------------------------------------------------------------- stream buffer from an interrupt
// An interrupt sends numbered records into a stream buffer; the receiving task, more urgent than the
// producer, has each record before the producer's next instruction, in order and intact.
#define STREAM_RECORDS 200U
#define STREAM_RECORD_BYTES 8U
static uint8_t ucStreamStorage[4 * STREAM_RECORD_BYTES + 1];
static StaticStreamBuffer_t xStreamStruct;
static StreamBufferHandle_t xStream;
static volatile uint32_t ulStreamSent, ulStreamGood, ulStreamInTime, ulStreamShort;

static void prvMakeRecord(uint32_t ulSeq, uint8_t* pucRecord) {
    memcpy(pucRecord, &ulSeq, sizeof ulSeq);
    for (uint32_t i = sizeof ulSeq; i < STREAM_RECORD_BYTES; i++) pucRecord[i] = (uint8_t)(ulSeq * 7U + i);
}
static void prvStreamIsr(void) {
    uint8_t ucRecord[STREAM_RECORD_BYTES];
    prvMakeRecord(ulStreamSent, ucRecord);
    BaseType_t xWoken = pdFALSE;
    if (xStreamBufferSendFromISR(xStream, ucRecord, sizeof ucRecord, &xWoken) != sizeof ucRecord) {
        ulStreamShort = ulStreamShort + 1U;
    }
    ulStreamSent = ulStreamSent + 1U;
    portYIELD_FROM_ISR(xWoken);
}
static void prvStreamReader(void) {
    for (uint32_t ulSeq = 0; ulSeq < STREAM_RECORDS; ulSeq++) {
        uint8_t ucGot[STREAM_RECORD_BYTES], ucWant[STREAM_RECORD_BYTES];
        if (xStreamBufferReceive(xStream, ucGot, sizeof ucGot, 100) != sizeof ucGot) return;
        prvMakeRecord(ulSeq, ucWant);
        if (memcmp(ucGot, ucWant, sizeof ucGot) == 0) ulStreamGood = ulStreamGood + 1U;
    }
}
static void prvStreamProducer(void) {
    for (uint32_t i = 0; i < STREAM_RECORDS; i++) {
        test_irq_pend(TestIrqWake);
        if (ulStreamGood == i + 1U) ulStreamInTime = ulStreamInTime + 1U;
    }
}

static void prvCaseStreamFromInterrupt(void) {
    xStream = xStreamBufferCreateStatic(sizeof ucStreamStorage, STREAM_RECORD_BYTES, ucStreamStorage,
                                        &xStreamStruct);
    ulStreamSent = ulStreamGood = ulStreamInTime = ulStreamShort = 0;
    test_isr[TestIrqWake] = prvStreamIsr;
    (void)prvSpawn("streamRx", prvStreamReader, 7);
    (void)prvSpawn("streamTx", prvStreamProducer, 3);
    if (!prvJoin(2)) return;
    CHECK(ulStreamShort == 0U);
    CHECK(ulStreamGood == STREAM_RECORDS);
    CHECK(ulStreamInTime == STREAM_RECORDS);
}

// ---------------------------------------------------------------- floating-point context
// Two tasks of one priority fill all 32 single registers and FPSCR with values of their own, then spin on
// core registers only until the other task has run (so at least two switches happened) while an interrupt
// that scribbles over s0-s15 and FPSCR keeps firing. Every register must come back as it was.
#define FPU_ROUNDS 12U
#define FPU_ROUND_LIMIT 4000000U  // iterations, several ticks: a round that ends here saw no switch
#define FPU_PEND_MASK 0x7F00U     // pend the scribbling interrupt in the first 256 of every 32768 iterations

typedef struct {
    float fIn[32];
    float fOut[32];
    uint32_t ulFpscrIn;
    uint32_t ulFpscrOut;
    volatile uint32_t ulProgress;
    uint32_t ulBadRounds;
    uint32_t ulLonelyRounds;
} FpuTask;

static FpuTask xFpu[2];

static void prvFpuScribbleIsr(void) {
    const float fJunk = (float)test_isr_count[TestIrqFpu] * 3.25f;
    const uint32_t ulJunkFpscr = 0x03C0009FUL;  // every control field and every cumulative flag
    __asm volatile(
        "vmov s0, %0\n vmov s1, %0\n vmov s2, %0\n vmov s3, %0\n"
        "vmov s4, %0\n vmov s5, %0\n vmov s6, %0\n vmov s7, %0\n"
        "vmov s8, %0\n vmov s9, %0\n vmov s10, %0\n vmov s11, %0\n"
        "vmov s12, %0\n vmov s13, %0\n vmov s14, %0\n vmov s15, %0\n"
        "vmsr fpscr, %1\n" ::"r"(fJunk),
        "r"(ulJunkFpscr)
        : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13", "s14",
          "s15");
}

#define FPU_OFF_OUT 128
#define FPU_OFF_FPSCR_IN 256
#define FPU_OFF_FPSCR_OUT 260
#define FPU_OFF_PROGRESS 264
static_assert(offsetof(FpuTask, fOut) == FPU_OFF_OUT, "layout used by the round's assembly");
static_assert(offsetof(FpuTask, ulFpscrIn) == FPU_OFF_FPSCR_IN, "layout used by the round's assembly");
static_assert(offsetof(FpuTask, ulFpscrOut) == FPU_OFF_FPSCR_OUT, "layout used by the round's assembly");
static_assert(offsetof(FpuTask, ulProgress) == FPU_OFF_PROGRESS, "layout used by the round's assembly");

// One round; returns the iterations spun.
static uint32_t prvFpuRound(FpuTask* pxMe, const FpuTask* pxPeer) {
    const uint32_t ulPeerStart = pxPeer->ulProgress;
    const uint32_t ulPendBit = 1UL << (TEST_IRQ_FIRST_LINE + (uint32_t)TestIrqFpu);
    uint32_t ulIterations;
    uint32_t ulScratch;
    __asm volatile(
        "vldmia %[me], {s0-s31}\n"
        "ldr %[t], [%[me], %[off_fpscr_in]]\n"
        "vmsr fpscr, %[t]\n"
        "mov %[n], #0\n"
        "1:\n"
        "ldr %[t], [%[me], %[off_progress]]\n"
        "add %[t], %[t], #1\n"
        "str %[t], [%[me], %[off_progress]]\n"
        "add %[n], %[n], #1\n"
        "tst %[n], %[pend_mask]\n"
        "it eq\n"
        "streq %[pend_bit], [%[ispr]]\n"
        "ldr %[t], [%[peer], %[off_progress]]\n"
        "cmp %[t], %[peer_start]\n"
        "bne 2f\n"
        "cmp %[n], %[limit]\n"
        "blo 1b\n"
        "2:\n"
        "add %[t], %[me], %[off_out]\n"
        "vstmia %[t], {s0-s31}\n"
        "vmrs %[t], fpscr\n"
        "str %[t], [%[me], %[off_fpscr_out]]\n"
        : [n] "=&r"(ulIterations), [t] "=&r"(ulScratch)
        : [me] "r"(pxMe), [peer] "r"(pxPeer), [peer_start] "r"(ulPeerStart), [limit] "r"(FPU_ROUND_LIMIT),
          [pend_bit] "r"(ulPendBit), [ispr] "r"(TEST_NVIC_ISPR0), [pend_mask] "i"(FPU_PEND_MASK),
          [off_out] "i"(FPU_OFF_OUT), [off_fpscr_in] "i"(FPU_OFF_FPSCR_IN),
          [off_fpscr_out] "i"(FPU_OFF_FPSCR_OUT), [off_progress] "i"(FPU_OFF_PROGRESS)
        : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "d14",
          "d15", "cc", "memory");
    return ulIterations;
}

static void prvFpuBody(uint32_t ulMe) {
    FpuTask* const pxMe = &xFpu[ulMe];
    const FpuTask* const pxPeer = &xFpu[1U - ulMe];
    for (uint32_t ulRound = 0; ulRound < FPU_ROUNDS; ulRound++) {
        for (uint32_t i = 0; i < 32U; i++) pxMe->fIn[i] = (float)(ulMe * 1000U + ulRound * 32U + i) + 0.5f;
        if (prvFpuRound(pxMe, pxPeer) >= FPU_ROUND_LIMIT) pxMe->ulLonelyRounds++;
        if (memcmp(pxMe->fIn, pxMe->fOut, sizeof pxMe->fIn) != 0 || pxMe->ulFpscrOut != pxMe->ulFpscrIn) {
            pxMe->ulBadRounds++;
        }
    }
}
static void prvFpuA(void) {
    prvFpuBody(0);
}
static void prvFpuB(void) {
    prvFpuBody(1);
}

static void prvCaseFpuContext(void) {
    memset(xFpu, 0, sizeof xFpu);
    // Different rounding modes, flush-to-zero and default-NaN settings, and sticky flags, per task.
    xFpu[0].ulFpscrIn = (1UL << 22) | 0x01UL;
    xFpu[1].ulFpscrIn = (2UL << 22) | (1UL << 24) | (1UL << 25) | 0x10UL;
    test_isr[TestIrqFpu] = prvFpuScribbleIsr;
    const uint32_t ulScribblesBefore = test_isr_count[TestIrqFpu];
    (void)prvSpawn("fpuA", prvFpuA, 4);
    (void)prvSpawn("fpuB", prvFpuB, 4);
    if (!prvJoin(2)) return;
    CHECK(xFpu[0].ulBadRounds == 0U);
    CHECK(xFpu[1].ulBadRounds == 0U);
    CHECK(xFpu[0].ulLonelyRounds == 0U && xFpu[1].ulLonelyRounds == 0U);
    CHECK(test_isr_count[TestIrqFpu] - ulScribblesBefore > FPU_ROUNDS);
}

// ---------------------------------------------------------------- the ceiling
// A kernel critical section holds off level 5 but not level 4, nests, and lets the held-off interrupt in
// at its outermost exit; the interrupt form restores the mask it found.
static volatile uint32_t ulIsrCeilingSeen, ulIsrAboveSeen, ulIsrCeilingInside, ulIsrAboveInside,
    ulIsrCeilingNested, ulIsrCeilingAfter;

static void prvMaskingIsr(void) {
    // Level 7: the interrupt form, nested once, as a handler that calls another masking helper would.
    const uint32_t ulBefore = test_isr_count[TestIrqCeiling];
    const UBaseType_t uxOuter = taskENTER_CRITICAL_FROM_ISR();
    const UBaseType_t uxInner = taskENTER_CRITICAL_FROM_ISR();
    test_irq_pend(TestIrqCeiling);
    test_irq_pend(TestIrqAbove);
    ulIsrCeilingInside = test_isr_count[TestIrqCeiling] - ulBefore;
    taskEXIT_CRITICAL_FROM_ISR(uxInner);
    __asm volatile("isb");
    ulIsrCeilingNested = test_isr_count[TestIrqCeiling] - ulBefore;
    taskEXIT_CRITICAL_FROM_ISR(uxOuter);
    __asm volatile("isb");
    ulIsrCeilingAfter = test_isr_count[TestIrqCeiling] - ulBefore;
}

static void prvCaseCeiling(void) {
    const uint32_t ulCeil0 = test_isr_count[TestIrqCeiling];
    const uint32_t ulAbove0 = test_isr_count[TestIrqAbove];
    taskENTER_CRITICAL();
    test_irq_pend(TestIrqCeiling);
    test_irq_pend(TestIrqAbove);
    const uint32_t ulCeilMasked = test_isr_count[TestIrqCeiling] - ulCeil0;
    const uint32_t ulAboveRan = test_isr_count[TestIrqAbove] - ulAbove0;
    taskENTER_CRITICAL();
    taskEXIT_CRITICAL();
    const uint32_t ulCeilNested = test_isr_count[TestIrqCeiling] - ulCeil0;
    taskEXIT_CRITICAL();
    __asm volatile("isb");
    const uint32_t ulCeilAfter = test_isr_count[TestIrqCeiling] - ulCeil0;
    CHECK(ulCeilMasked == 0U);
    CHECK(ulAboveRan == 1U);
    CHECK(ulCeilNested == 0U);
    CHECK(ulCeilAfter == 1U);

    const uint32_t ulAboveBefore = test_isr_count[TestIrqAbove];
    test_isr[TestIrqFpu] = prvMaskingIsr;
    test_irq_pend(TestIrqFpu);
    CHECK(ulIsrCeilingInside == 0U);
    CHECK(ulIsrCeilingNested == 0U);
    CHECK(ulIsrCeilingAfter == 1U);
    CHECK(test_isr_count[TestIrqAbove] - ulAboveBefore == 1U);
}

// ---------------------------------------------------------------- checks of interrupt context
// A FromISR call from above the ceiling and a thread-mode critical section entered from a handler are kernel
// assertions; a FromISR call at the ceiling, below it, or from the tick's level is not.
static volatile uint32_t ulAssertsInIsr;

static void prvTickQueryIsr(void) {
    const uint32_t ulBefore = ulAssertCount;
    (void)xTaskGetTickCountFromISR();
    ulAssertsInIsr = ulAssertCount - ulBefore;
}
static void prvThreadCriticalIsr(void) {
    const uint32_t ulBefore = ulAssertCount;
    taskENTER_CRITICAL();
    taskEXIT_CRITICAL();
    ulAssertsInIsr = ulAssertCount - ulBefore;
}

static void prvCaseInterruptChecks(void) {
    struct {
        TestIrq irq;
        TestIsr isr;
        uint32_t ulAsserts;
    } const xRows[] = {
        {TestIrqAbove, prvTickQueryIsr, 1},     {TestIrqCeiling, prvTickQueryIsr, 0},
        {TestIrqWake, prvTickQueryIsr, 0},      {TestIrqFpu, prvTickQueryIsr, 0},
        {TestIrqWake, prvThreadCriticalIsr, 1}, {TestIrqCeiling, prvThreadCriticalIsr, 1},
    };
    for (const auto& xRow : xRows) {
        test_isr[xRow.irq] = xRow.isr;
        ulAssertsInIsr = 0xFFFFFFFFUL;
        bAssertExpected = true;
        test_irq_pend(xRow.irq);
        bAssertExpected = false;
        test_isr[xRow.irq] = nullptr;
        if (ulAssertsInIsr != xRow.ulAsserts) {
            test_out("  level ");
            test_out_u32(test_irq_level(xRow.irq));
            test_out(": ");
        }
        CHECK(ulAssertsInIsr == xRow.ulAsserts);
    }
    // The thread form from a task is no assertion, and neither is the query there.
    const uint32_t ulBefore = ulAssertCount;
    taskENTER_CRITICAL();
    taskEXIT_CRITICAL();
    (void)xTaskGetTickCount();
    CHECK(ulAssertCount == ulBefore);
}

// ---------------------------------------------------------------- placement
extern "C" uint32_t __data_start__[], __data_end__[];
static bool prvInRam(const void* pv) {
    return (uintptr_t)pv >= (uintptr_t)__data_start__ && (uintptr_t)pv < (uintptr_t)__data_end__;
}

static void prvCaseRamPlacement(void) {
    CHECK(prvInRam((const void*)PendSV_Handler));
    CHECK(prvInRam((const void*)xPortSysTickHandler));
    CHECK(prvInRam((const void*)vPortEnterCritical));
    CHECK(prvInRam((const void*)vPortExitCritical));
    CHECK(prvInRam((const void*)vPortValidateInterruptPriority));
}

// ---------------------------------------------------------------- task switch cost (a report)
// Under QEMU's -icount shift=0 one instruction is one nanosecond of virtual time and SysTick counts the
// 25 MHz core clock, so the tick count and SysTick's counter give instructions executed.
#define SWITCH_YIELDS 20000U
static volatile uint32_t ulYields[2];

static uint64_t prvInstructionsNow(void) {
    TickType_t xTick;
    uint32_t ulVal;
    do {
        xTick = xTaskGetTickCount();
        ulVal = TEST_SYSTICK_VAL;
    } while (xTick != xTaskGetTickCount());
    const uint32_t ulPerTick = TEST_SYSTICK_LOAD + 1U;
    const uint64_t ullCounts = (uint64_t)xTick * ulPerTick + (TEST_SYSTICK_LOAD - ulVal);
    return ullCounts * (1000000000ULL / SystemCoreClock);
}

static void prvYielder(uint32_t ulMe) {
    for (uint32_t i = 0; i < SWITCH_YIELDS / 2U; i++) {
        ulYields[ulMe] = ulYields[ulMe] + 1U;
        taskYIELD();
    }
}
static void prvYielderA(void) {
    prvYielder(0);
}
static void prvYielderB(void) {
    prvYielder(1);
}
static volatile uint32_t ulEmptyLoop;
static void prvCaseSwitchCost(void) {
    // The same loop without the yield, to take the loop's own instructions out.
    const uint64_t ullLoop0 = prvInstructionsNow();
    for (uint32_t i = 0; i < SWITCH_YIELDS; i++) ulEmptyLoop = ulEmptyLoop + 1U;
    const uint64_t ullLoop = prvInstructionsNow() - ullLoop0;

    const uint64_t ullStart = prvInstructionsNow();
    (void)prvSpawn("yieldA", prvYielderA, 5);
    (void)prvSpawn("yieldB", prvYielderB, 5);
    if (!prvJoin(2)) return;
    const uint64_t ullTotal = prvInstructionsNow() - ullStart;
    CHECK(ulYields[0] == SWITCH_YIELDS / 2U && ulYields[1] == SWITCH_YIELDS / 2U);
    test_out("  task switch (yield to an equal-priority task, PendSV save/select/restore): ");
    test_out_u32((uint32_t)((ullTotal - ullLoop) / SWITCH_YIELDS));
    test_out(" instructions per switch, ");
    test_out_u32(SWITCH_YIELDS);
    test_out(" switches\n");
}

// ---------------------------------------------------------------- runner
typedef struct {
    const char* pcName;
    void (*pxRun)(void);
} TestCase;

static const TestCase xCases[] = {
    {"RAM-resident switch, tick and critical sections", prvCaseRamPlacement},
    {"several tasks at several priorities", prvCasePriorities},
    {"time slicing at equal priority", prvCaseTimeSlicing},
    {"preemption from SysTick", prvCaseSysTickPreemption},
    {"preemption from an interrupt that readies a task", prvCaseInterruptPreemption},
    {"mutex with priority inheritance", prvCaseMutexInheritance},
    {"stream buffer from an interrupt to a task", prvCaseStreamFromInterrupt},
    {"floating-point registers across switches and interrupts", prvCaseFpuContext},
    {"critical sections hold off the ceiling level, not the one above", prvCaseCeiling},
    {"interrupt-context checks of FromISR calls and critical sections", prvCaseInterruptChecks},
    {"task switch cost", prvCaseSwitchCost},
};

static StaticTask_t xRunnerTcb;
static StackType_t xRunnerStack[1024];

static void prvRunner(void*) {
    uint32_t ulPassed = 0;
    uint32_t ulFailed = 0;
    for (const TestCase& xCase : xCases) {
        bCaseFailed = false;
        xCase.pxRun();
        prvReapLeftovers();
        test_out(bCaseFailed ? "FAIL " : "ok   ");
        test_out(xCase.pcName);
        test_out("\n");
        if (bCaseFailed) {
            ulFailed++;
        } else {
            ulPassed++;
        }
    }
    test_out_u32(ulPassed);
    test_out(" passed, ");
    test_out_u32(ulFailed);
    test_out(" failed\n");
    test_exit(ulFailed == 0U);
}

// ---------------------------------------------------------------- the kernel's hooks
static StaticTask_t xIdleTcb, xTimerTcb;
static StackType_t xIdleStack[configMINIMAL_STACK_SIZE], xTimerStack[configTIMER_TASK_STACK_DEPTH];

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** ppxTcb, StackType_t** ppxStack,
                                              uint32_t* pulDepth) {
    *ppxTcb = &xIdleTcb;
    *ppxStack = xIdleStack;
    *pulDepth = configMINIMAL_STACK_SIZE;
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** ppxTcb, StackType_t** ppxStack,
                                               uint32_t* pulDepth) {
    *ppxTcb = &xTimerTcb;
    *ppxStack = xTimerStack;
    *pulDepth = configTIMER_TASK_STACK_DEPTH;
}

extern "C" void vorn_kernel_assert_failed(const char* file, int line) {
    ulAssertCount = ulAssertCount + 1U;
    if (bAssertExpected) return;
    test_out("\nunexpected kernel assertion: ");
    test_out(file);
    test_out(":");
    test_out_u32((uint32_t)line);
    test_out("\n");
    test_exit(false);
}

int test_main(void) {
    test_out("kernel on Cortex-M4F (mps2-an386)\n");
    xDone = xSemaphoreCreateCountingStatic(POOL_TASKS, 0, &xDoneBuffer);
    (void)xTaskCreateStatic(prvRunner, "runner", sizeof xRunnerStack / sizeof xRunnerStack[0], NULL,
                            RUNNER_PRIORITY, xRunnerStack, &xRunnerTcb);
    vTaskStartScheduler();
    test_out("the scheduler returned\n");
    return 1;
}

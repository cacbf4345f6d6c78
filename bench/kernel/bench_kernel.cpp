// Cost of the kernel on the virtual CPU, in host time: a task switch, and a queue round trip between two
// tasks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"
#include "vcpu/vcpu.h"

extern "C" {
uint32_t SystemCoreClock = 180000000;

void vorn_kernel_assert_failed(const char* file, int line) {
    fprintf(stderr, "FreeRTOS Assert %s:%d\n", file, line);
    abort();
}

static StaticTask_t idle_tcb, timer_tcb;
static StackType_t idle_stack[512], timer_stack[512];

void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, configSTACK_DEPTH_TYPE* depth) {
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *depth = 512;
}

void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, configSTACK_DEPTH_TYPE* depth) {
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *depth = 512;
}
}

namespace {

StaticTask_t g_tcb[2];
StackType_t g_stack[2][1024];
StaticQueue_t g_queue_buffer[2];
uint32_t g_queue_storage[2][1];
QueueHandle_t g_queue[2];
benchmark::State* g_state;

// Runs `main_task` against `peer_task` (at peer_priority) on a fresh virtual CPU in stepped time.
void run(benchmark::State& state, TaskFunction_t main_task, TaskFunction_t peer_task,
         UBaseType_t peer_priority) {
    g_state = &state;
    VcpuConfig config;
    vcpu_config_default(&config);
    config.clock_mode = VcpuClockStepped;
    vcpu_init(&config);
    g_queue[0] = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(g_queue_storage[0]),
                                    &g_queue_buffer[0]);
    g_queue[1] = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(g_queue_storage[1]),
                                    &g_queue_buffer[1]);
    xTaskCreateStatic(main_task, "Main", 1024, nullptr, 10, g_stack[0], &g_tcb[0]);
    xTaskCreateStatic(peer_task, "Peer", 1024, nullptr, peer_priority, g_stack[1], &g_tcb[1]);
    vTaskStartScheduler();
    vcpu_deinit();
}

void yield_forever(void*) {
    for (;;) taskYIELD();
}

// Two tasks of equal priority yielding to each other: two switches per iteration.
void BM_TaskSwitch(benchmark::State& state) {
    run(
        state,
        [](void*) {
            for (auto _ : *g_state) taskYIELD();
            g_state->SetItemsProcessed(int64_t(g_state->iterations()) * 2);
            vTaskEndScheduler();
        },
        yield_forever, 10);
}
BENCHMARK(BM_TaskSwitch);

void echo_forever(void*) {
    for (;;) {
        uint32_t v;
        xQueueReceive(g_queue[0], &v, portMAX_DELAY);
        xQueueSendToBack(g_queue[1], &v, portMAX_DELAY);
    }
}

// A message to a higher-priority task and its answer back: two queue transfers and two switches.
void BM_QueuePingPong(benchmark::State& state) {
    run(
        state,
        [](void*) {
            uint32_t v = 0;
            for (auto _ : *g_state) {
                xQueueSendToBack(g_queue[0], &v, portMAX_DELAY);
                xQueueReceive(g_queue[1], &v, portMAX_DELAY);
                ++v;
            }
            g_state->SetItemsProcessed(int64_t(g_state->iterations()));
            vTaskEndScheduler();
        },
        echo_forever, 12);
}
BENCHMARK(BM_QueuePingPong);

}  // namespace

BENCHMARK_MAIN();

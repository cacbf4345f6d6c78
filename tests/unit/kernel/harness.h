// Scenarios for kernel tests: the virtual CPU in stepped time, a test body run as the first task.
#pragma once

#include <functional>
#include <string>

#include "FreeRTOS.h"
#include "task.h"

constexpr uint32_t kCyclesPerTick = 180000;  // 180 MHz, 1 ms tick
constexpr uint32_t kTestStackWords = 2048;

// Runs body as task "Main" at `priority` (after the timer task, which starts first, has blocked); the
// scheduler ends when body returns, and kt_run returns after that. Calls nested in one test share nothing.
void kt_run(const std::function<void()>& body, UBaseType_t priority = 10);

// Creates a task with its own static memory; a body that returns suspends its task.
TaskHandle_t kt_spawn(const char* name, UBaseType_t priority, std::function<void()> body);

// Interrupt line `line` (0..7) at priority level `level` runs handler.
void kt_irq(int line, uint32_t level, std::function<void()> handler);
// Raises the line from the timeline `ticks` ticks (plus half a tick) from now.
void kt_irq_after(int line, uint32_t ticks);

// One call of instrumented code: a safe point, as any function call of a busy task is.
void kt_work();

// What the assert hook saw last (in-process; a real assertion still halts).
extern int kt_assert_count;

// Runs a scenario in a child process; returns its exit status and output.
struct KtDeath {
    int status;
    std::string output;
};
KtDeath kt_death(const std::function<void()>& body, UBaseType_t priority = 10);

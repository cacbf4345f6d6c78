// Thread list rows, CPU shares and the kernel walk that fills them.
#include "thread_list.h"

#include <map>
#include <vector>

#include <stdlib.h>
#include <string.h>

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "cpu.h"
#include "kernel.h"
#include "memmgr.h"
#include "thread.h"
#include "vorn_hal_interrupt.h"

// Keeps one row per kernel task across refreshes and turns cumulative run-time counters into
// shares of the last interval. A refresh walks the kernel's tasks with the scheduler suspended,
// finds or creates each row, moves its counters on and stamps it with the current tick. The
// processing step then deletes rows with another stamp and computes the shares of the rest. The
// vector owns the rows and sets their order, while the map indexes the same pointers by task, so
// both must change together.
struct VornThreadList {
    std::vector<VornThreadListItem*> items;  // order of first appearance
    std::map<VornThreadId, VornThreadListItem*> by_thread;
    uint32_t runtime_previous = 0;
    uint32_t runtime_current = 0;
    uint32_t isr_previous = 0;
    uint32_t isr_current = 0;
};

namespace {

constexpr float kCpuShareMax = 200.0f;

// Percent of the interval: a task that ran 1,800,000 of 9,000,000 cycles gets 20.
float cpu_share(const VornThreadListItem* item, uint32_t runtime_delta) {
    // Unsigned differences stay right across one wrap of a counter.
    uint32_t delta = item->counter_current - item->counter_previous;
    // A zero previous counter marks a row filled for the first time; its lifetime total would
    // otherwise pass for one interval's work.
    if (delta == 0 || item->counter_previous == 0 || item->counter_current == 0) return 0.0f;
    float share = static_cast<float>(delta) / static_cast<float>(runtime_delta) * 100.0f;
    // Beyond any real share: a counter that wrapped more than once.
    return share > kCpuShareMax ? 0.0f : share;
}

}  // namespace

extern "C" VornThreadList* vorn_thread_list_alloc(void) {
    return new VornThreadList();
}

extern "C" void vorn_thread_list_free(VornThreadList* list) {
    vorn_check(list != nullptr);
    // Rows are deleted through the vector alone, since the map holds the same pointers.
    for (VornThreadListItem* item : list->items) delete item;
    delete list;
}

extern "C" size_t vorn_thread_list_size(VornThreadList* list) {
    vorn_check(list != nullptr);
    return list->items.size();
}

// The list keeps ownership, and the pointer dies when a refresh drops the row.
extern "C" VornThreadListItem* vorn_thread_list_get_at(VornThreadList* list, size_t position) {
    vorn_check(list != nullptr);
    vorn_check(position < list->items.size());
    return list->items[position];
}

extern "C" VornThreadListItem* vorn_thread_list_get_or_insert(VornThreadList* list, VornThreadId thread) {
    vorn_check(list != nullptr);
    auto found = list->by_thread.find(thread);
    if (found != list->by_thread.end()) return found->second;
    // Value-initialised, so both counters start at 0, which cpu_share relies on for new rows. Each
    // row is its own allocation, so its address holds while the vector grows.
    VornThreadListItem* item = new VornThreadListItem();
    item->thread = thread;
    list->items.push_back(item);
    list->by_thread.emplace(thread, item);
    return item;
}

// Rows must already carry their new counters and tick, because this step only shifts the list's
// totals and judges the rows against them.
extern "C" void vorn_thread_list_process(VornThreadList* list, uint32_t runtime, uint32_t tick) {
    vorn_assert(list != nullptr);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = vorn_hal_interrupt_get_time_in_isr_total();
    // Unsigned, so one wrap is harmless: from 0xFFFFFF00 to 0x100 gives 512.
    uint32_t runtime_delta = list->runtime_current - list->runtime_previous;

    size_t position = 0;
    while (position < list->items.size()) {
        VornThreadListItem* item = list->items[position];
        if (item->tick != tick) {
            // The map entry goes first, as its key is read from the row deleted below.
            list->by_thread.erase(item->thread);
            list->items.erase(list->items.begin() + static_cast<std::ptrdiff_t>(position));
            delete item;
            // The erase moved the next row into this position, so the index stays put.
            continue;
        }
        item->cpu = cpu_share(item, runtime_delta);
        position++;
    }
}

// After the first refresh the previous totals are still 0, so the result covers everything counted
// until then.
extern "C" float vorn_thread_list_get_isr_time(VornThreadList* list) {
    vorn_check(list != nullptr);
    uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    if (runtime_delta == 0) return 0.0f;
    return static_cast<float>(list->isr_current - list->isr_previous) / static_cast<float>(runtime_delta);
}

extern "C" const char* vorn_thread_list_state_name(uint32_t state) {
    static const char* const names[] = {"Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid"};
    // The bound check covers values past the table: 5 gives "Invalid", 6 gives "?".
    return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

// ---------------------------------------------------------------- the kernel walk

namespace {

// strncpy leaves no terminator when the text fills the room, so the last byte is set by hand;
// longer texts are cut to 31 characters.
void copy_label(char* destination, const char* text) {
    strncpy(destination, text != nullptr ? text : "", VORN_THREAD_LIST_TEXT_SIZE - 1);
    destination[VORN_THREAD_LIST_TEXT_SIZE - 1] = '\0';
}

// A runtime thread knows its stack size; for other tasks the kernel's bounds
// tell it, short by the port's alignment of the top when it has one.
uint32_t stack_size_of(const TaskStatus_t* status) {
    VornThread* thread = static_cast<VornThread*>(pvTaskGetThreadLocalStoragePointer(status->xHandle, 2));
    if (thread != nullptr) return vorn_thread_get_stack_size(thread);
    uintptr_t low = reinterpret_cast<uintptr_t>(status->pxStackBase);
    uintptr_t high = reinterpret_cast<uintptr_t>(status->pxEndOfStack);
    // The upper bound is the address of the last stack word, not one past it, so that word is
    // added: 0x1000 to 0x13FC with 4-byte words is 1024 bytes.
    return static_cast<uint32_t>(high - low + sizeof(StackType_t));
}

void fill_item(VornThreadListItem* item, const TaskStatus_t* status, uint32_t tick) {
    VornThreadId id = status->xHandle;
    item->thread = id;
    copy_label(item->app_id, vorn_thread_get_appid(id));
    copy_label(item->name, status->pcTaskName);
    item->priority = static_cast<uint32_t>(status->uxCurrentPriority);
    item->stack_address = reinterpret_cast<uintptr_t>(status->pxStackBase);
    size_t heap = memmgr_heap_get_thread_memory(id);
    // SIZE_MAX is a marker rather than an amount, so the row shows 0.
    item->heap = heap == SIZE_MAX ? 0 : heap;
    item->stack_size = stack_size_of(status);
    item->stack_min_free = vorn_thread_get_stack_space(id);
    item->state = vorn_thread_list_state_name(static_cast<uint32_t>(status->eCurrentState));
    // Must run before the new counter is stored, or the interval's delta would be lost.
    item->counter_previous = item->counter_current;
    item->counter_current = static_cast<uint32_t>(status->ulRunTimeCounter);
    item->tick = tick;
}

}  // namespace

extern "C" bool vorn_thread_enumerate(VornThreadList* list) {
    vorn_check(list != nullptr);
    vorn_check(vorn_cpu_get_ipsr() == 0);
    // Keeps tasks from coming or going between the count, the status snapshot and the reads
    // through its handles. Each path below must reach xTaskResumeAll.
    vTaskSuspendAll();
    // Read once, so rows seen in this walk share the stamp that processing compares.
    const uint32_t tick = vorn_get_tick();
    UBaseType_t count = uxTaskGetNumberOfTasks();
    TaskStatus_t* statuses = nullptr;
    configRUN_TIME_COUNTER_TYPE total = 0;
    UBaseType_t filled = 0;
    if (count != 0) {
        statuses = static_cast<TaskStatus_t*>(malloc(count * sizeof(TaskStatus_t)));
        filled = uxTaskGetSystemState(statuses, count, &total);
    }
    for (UBaseType_t i = 0; i < filled; i++) {
        fill_item(vorn_thread_list_get_or_insert(list, statuses[i].xHandle), &statuses[i], tick);
    }
    free(statuses);
    // Without a status nothing was seen: processing would drop every row.
    if (filled != 0) vorn_thread_list_process(list, static_cast<uint32_t>(total), tick);
    xTaskResumeAll();
    return filled != 0;
}

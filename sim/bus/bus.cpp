// Register bus of the simulated board: a fixed table of model windows, sorted by base, searched per access.
//
// Implementation notes:
// - No allocation: bus accesses come from firmware contexts, whose C-library allocations would reach the
//   firmware heap.
// - DMA aliases are a fixed table too: slot k maps bus window SimBusDmaAliasBase + k * window to a host base.
//   Slots are filled in pairs, a host window at an even slot and the host's next window after it, so a
//   buffer crossing a host boundary is contiguous on the bus from its even slot on. A host window that is
//   already some pair's successor gets a pair of its own when a pointer into it is asked for (duplicates are
//   harmless: each bus window still names one host window), so every alias handed out has its successor.
// - The trace is a fixed ring large enough for one start-up sequence; past its end further accesses are
//   counted but not kept, and a test that reads beyond the kept part fails loudly.
#include "sim_bus/bus.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_alloc/host_alloc.h"

#include "vcpu/vcpu.h"

namespace {

constexpr size_t kMaxRegions = 48;
constexpr size_t kTraceCapacity = 1u << 14;

SimBusRegion g_regions[kMaxRegions];
size_t g_region_count = 0;
SimBusFaultHook g_fault_hook = nullptr;

constexpr uint64_t kAliasEnd =
    uint64_t(SimBusDmaAliasBase) + uint64_t(SimBusDmaAliasWindow) * SimBusDmaAliasWindows;
uintptr_t g_alias_host[SimBusDmaAliasWindows];
size_t g_alias_count = 0;

bool g_tracing = false;
size_t g_trace_count = 0;
SimBusAccess g_trace[kTraceCapacity];

// The window holding address, or null.
const SimBusRegion* bus_find(uint32_t address);
const SimBusRegion* bus_route(uint32_t address, uint32_t size, const char* what);
uint32_t bus_width_bit(uint32_t size);
void bus_trace(bool write, uint32_t address, uint32_t value, uint32_t size);
bool bus_in_alias_range(uint64_t address);
// The host memory behind [address, address + size) of the alias range.
void* bus_alias_memory(uint32_t address, uint32_t size);

// The windows are kept sorted by base and never overlap: the last one starting at or below address is the
// only one that can hold it. Every DMA element looks up both of its addresses, most of them in memory that
// no window holds, so a linear walk of the table cost a tenth of the simulator's time in bulk transfers.
const SimBusRegion* bus_find(uint32_t address) {
    size_t low = 0;
    size_t high = g_region_count;
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (g_regions[mid].base <= address) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0) return nullptr;
    const SimBusRegion& r = g_regions[low - 1];
    return address - r.base < r.size ? &r : nullptr;
}

uint32_t bus_width_bit(uint32_t size) {
    return size == 1 ? SimBusWidth8 : size == 2 ? SimBusWidth16 : SimBusWidth32;
}

const SimBusRegion* bus_route(uint32_t address, uint32_t size, const char* what) {
    const SimBusRegion* r = bus_find(address);
    if (r == nullptr) sim_bus_fail(address, "%u-bit %s of an unmodelled address", unsigned(size * 8), what);
    if ((r->widths & bus_width_bit(size)) == 0 || (address & (size - 1)) != 0)
        sim_bus_fail(address, "%u-bit %s refused by %s", unsigned(size * 8), what, r->name);
    return r;
}

bool bus_in_alias_range(uint64_t address) {
    return address >= SimBusDmaAliasBase && address < kAliasEnd;
}

void* bus_alias_memory(uint32_t address, uint32_t size) {
    const uint32_t offset = address - SimBusDmaAliasBase;
    const size_t slot = offset / SimBusDmaAliasWindow;
    const size_t last_slot = size_t((uint64_t(offset) + size - 1) / SimBusDmaAliasWindow);
    if (slot >= g_alias_count) sim_bus_fail(address, "DMA through alias window %zu, not in use", slot);
    // Only an even slot has its host successor behind it on the bus.
    if (last_slot != slot && (slot % 2 != 0 || last_slot != slot + 1))
        sim_bus_fail(address, "%u-byte DMA access runs past the end of alias window %zu", unsigned(size),
                     slot);
    return reinterpret_cast<void*>(g_alias_host[slot] + offset % SimBusDmaAliasWindow);
}

void bus_trace(bool write, uint32_t address, uint32_t value, uint32_t size) {
    if (!g_tracing) return;
    if (g_trace_count < kTraceCapacity) {
        g_trace[g_trace_count] = SimBusAccess{write, uint8_t(size), address, value};
    }
    ++g_trace_count;
}

}  // namespace

extern "C" {

void sim_bus_map(const SimBusRegion* region) {
    if (g_region_count == kMaxRegions) sim_bus_fail(region->base, "bus window table full");
    for (size_t i = 0; i < g_region_count; ++i) {
        const SimBusRegion& r = g_regions[i];
        if (region->base < r.base + r.size && r.base < region->base + region->size)
            sim_bus_fail(region->base, "window %s overlaps %s", region->name, r.name);
    }
    if (region->base < kAliasEnd && SimBusDmaAliasBase < uint64_t(region->base) + region->size)
        sim_bus_fail(region->base, "window %s overlaps the DMA alias range", region->name);
    size_t at = g_region_count;
    while (at > 0 && g_regions[at - 1].base > region->base) {
        g_regions[at] = g_regions[at - 1];
        --at;
    }
    g_regions[at] = *region;
    ++g_region_count;
}

void sim_bus_unmap_all(void) {
    g_region_count = 0;
}

bool sim_bus_is_mapped(uint32_t address) {
    return bus_find(address) != nullptr;
}

uint32_t sim_bus_read(uint32_t address, uint32_t size) {
    vcpu_safe_point();
    const SimBusRegion* r = bus_route(address, size, "read");
    const SimHostAllocScope model;
    const uint32_t value = r->read(r->model, address - r->base, size);
    bus_trace(false, address, value, size);
    return value;
}

void sim_bus_write(uint32_t address, uint32_t value, uint32_t size) {
    vcpu_safe_point();
    const SimBusRegion* r = bus_route(address, size, "write");
    bus_trace(true, address, value, size);
    const SimHostAllocScope model;
    r->write(r->model, address - r->base, value, size);
}

uint32_t sim_bus_peek(uint32_t address, uint32_t size) {
    const SimBusRegion* r = bus_route(address, size, "read");
    return r->read(r->model, address - r->base, size);
}

void sim_bus_poke(uint32_t address, uint32_t value, uint32_t size) {
    const SimBusRegion* r = bus_route(address, size, "write");
    r->write(r->model, address - r->base, value, size);
}

uint32_t sim_bus_dma_address(const volatile void* pointer) {
    const uintptr_t host = reinterpret_cast<uintptr_t>(pointer);
    if (host <= 0xFFFFFFFFu) {
        // It would be read back through a window instead of at itself.
        if (bus_in_alias_range(host)) sim_bus_fail(uint32_t(host), "host memory inside the DMA alias range");
        return uint32_t(host);
    }
    const uintptr_t base = host & ~uintptr_t(SimBusDmaAliasWindow - 1);
    size_t slot = 0;
    while (slot < g_alias_count && g_alias_host[slot] != base) slot += 2;
    if (slot == g_alias_count) {
        if (slot == SimBusDmaAliasWindows)
            sim_bus_fail(SimBusDmaAliasBase, "no DMA alias window left for host address %p",
                         const_cast<const void*>(pointer));
        g_alias_host[slot] = base;
        g_alias_host[slot + 1] = base + SimBusDmaAliasWindow;
        g_alias_count += 2;
    }
    return SimBusDmaAliasBase + uint32_t(slot) * SimBusDmaAliasWindow + uint32_t(host - base);
}

void* sim_bus_dma_memory(uint32_t address, uint32_t size) {
    if (size == 0) size = 1;
    if (bus_in_alias_range(address)) return bus_alias_memory(address, size);
    const uint64_t end = uint64_t(address) + size;
    if (end > 0x100000000u || (address < SimBusDmaAliasBase && end > SimBusDmaAliasBase))
        sim_bus_fail(address, "%u-byte DMA access runs into the DMA alias range or past 4 GiB",
                     unsigned(size));
    const SimBusRegion* r = bus_find(address);
    if (r == nullptr) r = bus_find(uint32_t(end - 1));
    if (r != nullptr)
        sim_bus_fail(address, "%u bytes of DMA memory overlap the %s window", unsigned(size), r->name);
    return reinterpret_cast<void*>(uintptr_t(address));
}

uint32_t sim_bus_dma_read(uint32_t address, uint32_t size) {
    if (bus_find(address) != nullptr) return sim_bus_peek(address, size);
    uint32_t value = 0;
    memcpy(&value, sim_bus_dma_memory(address, size), size);
    return value;
}

void sim_bus_dma_write(uint32_t address, uint32_t value, uint32_t size) {
    if (bus_find(address) != nullptr) {
        sim_bus_poke(address, value, size);
        return;
    }
    memcpy(sim_bus_dma_memory(address, size), &value, size);
}

void sim_bus_fail(uint32_t address, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) n = 0;
    char message[384];
    const double ms = vcpu_is_initialised() && vcpu_core_clock() != 0
                          ? double(vcpu_cycles()) * 1000.0 / double(vcpu_core_clock())
                          : 0.0;
    const int m = snprintf(message, sizeof message, "kelu-sim: bus fault at 0x%08x: %s (sim time %.3f ms)\n",
                           unsigned(address), text, ms);
    ssize_t written = write(STDERR_FILENO, message, size_t(m > 0 ? m : 0));
    (void)written;
    if (g_fault_hook != nullptr) g_fault_hook(message);
    // Not abort(): the firmware image replaces it with its crash routine.
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
    _exit(134);
}

void sim_bus_set_fault_hook(SimBusFaultHook hook) {
    g_fault_hook = hook;
}

void sim_bus_trace_begin(void) {
    g_trace_count = 0;
    g_tracing = true;
}

void sim_bus_trace_end(void) {
    g_tracing = false;
}

size_t sim_bus_trace_count(void) {
    return g_trace_count;
}

const SimBusAccess* sim_bus_trace_get(size_t index) {
    if (index >= g_trace_count || index >= kTraceCapacity) sim_bus_fail(0, "trace entry %zu not kept", index);
    return &g_trace[index];
}

}  // extern "C"

// The simulated board's register bus.
//
// Firmware register accesses (vorn_hal_reg_*) arrive here and are routed by address to the model that
// registered the window. Each firmware access is a safe point of the virtual CPU (pending interrupts are
// taken there and the clock moves on a little), so status bits a loop polls can come on. Models and DMA use
// the peek/poke forms, which are neither safe points nor traced. An access to an address no model owns, or
// with a width the model refuses, is a bus fault: reported with the address and the simulated time.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SimBusWidth8 = 1u << 0,
    SimBusWidth16 = 1u << 1,
    SimBusWidth32 = 1u << 2,
    SimBusWidthAny = SimBusWidth8 | SimBusWidth16 | SimBusWidth32,
};

/** One model's address window. read/write get the offset from base and the access size in bytes (1, 2, 4);
 * a read returns the value in the low bits. */
typedef struct {
    const char* name;
    uint32_t base;
    uint32_t size;
    uint32_t widths; /**< SimBusWidth* accepted */
    uint32_t (*read)(void* model, uint32_t offset, uint32_t size);
    void (*write)(void* model, uint32_t offset, uint32_t value, uint32_t size);
    void* model;
} SimBusRegion;

/** Adds a window; windows must not overlap. No allocation (a fixed table). */
void sim_bus_map(const SimBusRegion* region);
void sim_bus_unmap_all(void);
bool sim_bus_is_mapped(uint32_t address);

/** Firmware accesses: a safe point, traced when tracing. */
uint32_t sim_bus_read(uint32_t address, uint32_t size);
void sim_bus_write(uint32_t address, uint32_t value, uint32_t size);

/** Model and DMA accesses: no safe point, not traced. */
uint32_t sim_bus_peek(uint32_t address, uint32_t size);
void sim_bus_poke(uint32_t address, uint32_t value, uint32_t size);

/** DMA masters' view of memory.
 *
 * A DMA descriptor holds 32-bit bus addresses, but the host's buffers may lie above 4 GiB (a sanitizer's
 * allocator, thread stacks). A host address below 4 GiB is its own bus address; a higher one is given an
 * alias in 0xA0000000..0xDFFFFFFF, a range no model window may use. Aliases come in 16 MiB windows, made on
 * first use and kept for the life of the process, each with the host's next 16 MiB behind it on the bus, so a
 * buffer running over a 16 MiB boundary of host memory stays contiguous. An access through an alias that
 * leaves a window and its successor, or reaches a window not in use, is a bus fault. Called by the running
 * context of the virtual CPU only (no lock, no allocation). */
enum {
    SimBusDmaAliasBase = 0xA0000000u,
    SimBusDmaAliasWindow = 1u << 24,
    SimBusDmaAliasWindows = 64u,
};

/** The bus address of host memory. A bus fault if the alias windows are used up or a host buffer below 4 GiB
 * lies in the alias range. */
uint32_t sim_bus_dma_address(const volatile void* pointer);
/** The host memory of size bytes at a bus address (an alias or a host address below 4 GiB); a bus fault if
 * they are not contiguous host memory or the address is a model's window. */
void* sim_bus_dma_memory(uint32_t address, uint32_t size);
/** A DMA element: in a model's window through peek/poke, elsewhere in host memory. Not traced. */
uint32_t sim_bus_dma_read(uint32_t address, uint32_t size);
void sim_bus_dma_write(uint32_t address, uint32_t value, uint32_t size);

/** Reports a bus fault (also usable by models for misuse they detect: a clock gate off, a bad value) and
 * never returns. */
__attribute__((noreturn, format(printf, 2, 3))) void sim_bus_fail(uint32_t address, const char* format, ...);

/** What a bus fault does after its message: the default aborts the process. */
typedef void (*SimBusFaultHook)(const char* message);
void sim_bus_set_fault_hook(SimBusFaultHook hook);

/** Trace of firmware accesses (golden register traces in tests). */
typedef struct {
    bool write;
    uint8_t size;
    uint32_t address;
    uint32_t value;
} SimBusAccess;

void sim_bus_trace_begin(void);
void sim_bus_trace_end(void);
size_t sim_bus_trace_count(void);
const SimBusAccess* sim_bus_trace_get(size_t index);

#ifdef __cplusplus
}
#endif

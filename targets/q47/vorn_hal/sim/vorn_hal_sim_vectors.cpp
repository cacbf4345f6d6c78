// The simulator's vector table: the virtual CPU dispatches each exception to
// the handler symbol the chip's vector table names. Handlers of modules not
// linked (weak references left null) and lines with no handler stop the
// simulation loudly, as the chip kit's default handler would hang.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "vcpu/vcpu.h"
#include "vorn_hal_sim.h"

// Handlers of the interrupt, DMA and GPIO modules are linked in by this table;
// those of modules that arrive later are weak references.
#include "vorn_hal_dma.h"
#include "vorn_hal_gpio.h"
#include "vorn_hal_interrupt.h"
extern "C" {
#define VORN_HAL_SIM_DECLARE(name) void name(void)
#define VORN_HAL_SIM_WEAK(name) __attribute__((weak)) void name(void)
VORN_HAL_SIM_DECLARE(IRQ006_Handler);
VORN_HAL_SIM_DECLARE(IRQ007_Handler);
VORN_HAL_SIM_DECLARE(IRQ008_Handler);
VORN_HAL_SIM_DECLARE(IRQ009_Handler);
VORN_HAL_SIM_DECLARE(IRQ011_Handler);
VORN_HAL_SIM_DECLARE(IRQ013_Handler);
VORN_HAL_SIM_DECLARE(IRQ014_Handler);
VORN_HAL_SIM_DECLARE(IRQ015_Handler);
VORN_HAL_SIM_DECLARE(IRQ016_Handler);
VORN_HAL_SIM_DECLARE(IRQ017_Handler);
VORN_HAL_SIM_DECLARE(IRQ020_Handler);
VORN_HAL_SIM_DECLARE(IRQ022_Handler);
VORN_HAL_SIM_DECLARE(IRQ023_Handler);
VORN_HAL_SIM_DECLARE(IRQ024_Handler);
VORN_HAL_SIM_DECLARE(IRQ025_Handler);
VORN_HAL_SIM_DECLARE(IRQ026_Handler);
VORN_HAL_SIM_DECLARE(IRQ027_Handler);
VORN_HAL_SIM_DECLARE(IRQ028_Handler);
VORN_HAL_SIM_DECLARE(IRQ029_Handler);
VORN_HAL_SIM_DECLARE(IRQ034_Handler);
VORN_HAL_SIM_DECLARE(HIF1_IRQHandler);
VORN_HAL_SIM_DECLARE(HIF2_IRQHandler);
VORN_HAL_SIM_DECLARE(IRQ037_Handler);
VORN_HAL_SIM_DECLARE(IRQ041_Handler);
VORN_HAL_SIM_DECLARE(IRQ042_Handler);
VORN_HAL_SIM_DECLARE(IRQ044_Handler);
VORN_HAL_SIM_DECLARE(IRQ046_Handler);
VORN_HAL_SIM_DECLARE(IRQ048_Handler);
VORN_HAL_SIM_DECLARE(IRQ060_Handler);
VORN_HAL_SIM_DECLARE(IRQ061_Handler);
VORN_HAL_SIM_DECLARE(IRQ062_Handler);
VORN_HAL_SIM_DECLARE(IRQ064_Handler);
VORN_HAL_SIM_DECLARE(IRQ066_Handler);
VORN_HAL_SIM_DECLARE(IRQ068_Handler);
VORN_HAL_SIM_DECLARE(IRQ069_Handler);
VORN_HAL_SIM_DECLARE(IRQ071_Handler);
VORN_HAL_SIM_DECLARE(IRQ072_Handler);
VORN_HAL_SIM_DECLARE(IRQ073_Handler);
VORN_HAL_SIM_WEAK(IRQ012_Handler);
VORN_HAL_SIM_WEAK(IRQ038_Handler);
VORN_HAL_SIM_WEAK(IRQ039_Handler);
}

namespace {

void sim_vector_unhandled(void) {
    char text[96];
    const int n = snprintf(text, sizeof text, "kelu-sim: unhandled IRQ %d (exception %u)\n",
                           int(vcpu_get_ipsr()) - 16, unsigned(vcpu_get_ipsr()));
    ssize_t written = write(STDERR_FILENO, text, size_t(n > 0 ? n : 0));
    (void)written;
    // Not abort(): the firmware image replaces it with its crash routine.
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
    _exit(134);
}

// Exception number of a handler name: system handlers by name, lines by
// their number (HIF1/HIF2 are lines 35/36).
const struct {
    int32_t irqn;
    void (*handler)(void);
} sim_vectors[] = {
    {-14, NMI_Handler},        {-13, HardFault_Handler}, {-12, MemManage_Handler}, {-11, BusFault_Handler},
    {-10, UsageFault_Handler}, {-4, DebugMon_Handler},   {-1, SysTick_Handler},    {2, IRQ002_Handler},
    {3, IRQ003_Handler},       {4, IRQ004_Handler},      {5, IRQ005_Handler},      {6, IRQ006_Handler},
    {7, IRQ007_Handler},       {8, IRQ008_Handler},      {9, IRQ009_Handler},      {10, IRQ010_Handler},
    {11, IRQ011_Handler},      {12, IRQ012_Handler},     {13, IRQ013_Handler},     {14, IRQ014_Handler},
    {15, IRQ015_Handler},      {16, IRQ016_Handler},     {17, IRQ017_Handler},     {18, IRQ018_Handler},
    {19, IRQ019_Handler},      {20, IRQ020_Handler},     {21, IRQ021_Handler},     {22, IRQ022_Handler},
    {23, IRQ023_Handler},      {24, IRQ024_Handler},     {25, IRQ025_Handler},     {26, IRQ026_Handler},
    {27, IRQ027_Handler},      {28, IRQ028_Handler},     {29, IRQ029_Handler},     {31, IRQ031_Handler},
    {33, IRQ033_Handler},      {34, IRQ034_Handler},     {35, HIF1_IRQHandler},    {36, HIF2_IRQHandler},
    {37, IRQ037_Handler},      {38, IRQ038_Handler},     {39, IRQ039_Handler},     {41, IRQ041_Handler},
    {42, IRQ042_Handler},      {44, IRQ044_Handler},     {46, IRQ046_Handler},     {48, IRQ048_Handler},
    {49, IRQ049_Handler},      {50, IRQ050_Handler},     {51, IRQ051_Handler},     {52, IRQ052_Handler},
    {53, IRQ053_Handler},      {54, IRQ054_Handler},     {55, IRQ055_Handler},     {56, IRQ056_Handler},
    {57, IRQ057_Handler},      {58, IRQ058_Handler},     {59, IRQ059_Handler},     {60, IRQ060_Handler},
    {61, IRQ061_Handler},      {62, IRQ062_Handler},     {64, IRQ064_Handler},     {66, IRQ066_Handler},
    {68, IRQ068_Handler},      {69, IRQ069_Handler},     {71, IRQ071_Handler},     {72, IRQ072_Handler},
    {73, IRQ073_Handler},
};

}  // namespace

void vorn_hal_sim_install_vectors(void) {
    // SVCall and PendSV belong to the kernel's port, which installs its own.
    const int32_t system[] = {-14, -13, -12, -11, -10, -4, -1};
    for (int32_t irqn : system) vcpu_set_vector(irqn, sim_vector_unhandled);
    for (int32_t line = 0; line < VcpuIrqLineCount; ++line) vcpu_set_vector(line, sim_vector_unhandled);
    for (const auto& v : sim_vectors) {
        if (v.handler != nullptr) vcpu_set_vector(v.irqn, v.handler);
    }
}

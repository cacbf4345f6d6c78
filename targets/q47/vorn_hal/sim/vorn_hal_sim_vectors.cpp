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

#define VORN_HAL_SIM_WEAK(name) extern "C" __attribute__((weak)) void name(void);
#define VORN_HAL_SIM_HANDLERS(X)                                                                             \
    X(NMI_Handler)                                                                                           \
    X(HardFault_Handler) X(MemManage_Handler) X(BusFault_Handler) X(UsageFault_Handler) X(DebugMon_Handler)  \
        X(SysTick_Handler) X(IRQ002_Handler) X(IRQ003_Handler) X(IRQ004_Handler) X(IRQ005_Handler)           \
            X(IRQ006_Handler) X(IRQ007_Handler) X(IRQ008_Handler) X(IRQ009_Handler) X(IRQ010_Handler)        \
                X(IRQ011_Handler) X(IRQ012_Handler) X(IRQ013_Handler) X(IRQ014_Handler) X(IRQ015_Handler) X( \
                    IRQ016_Handler) X(IRQ017_Handler) X(IRQ018_Handler) X(IRQ019_Handler) X(IRQ020_Handler)  \
                    X(IRQ021_Handler) X(IRQ022_Handler) X(IRQ023_Handler) X(IRQ024_Handler)                  \
                        X(IRQ025_Handler) X(IRQ026_Handler) X(IRQ027_Handler) X(IRQ028_Handler)              \
                            X(IRQ029_Handler) X(IRQ031_Handler) X(IRQ033_Handler) X(IRQ034_Handler)          \
                                X(HIF1_IRQHandler) X(HIF2_IRQHandler) X(IRQ037_Handler) X(IRQ038_Handler)    \
                                    X(IRQ039_Handler) X(IRQ041_Handler) X(IRQ042_Handler) X(IRQ044_Handler)  \
                                        X(IRQ046_Handler) X(IRQ048_Handler) X(IRQ049_Handler)                \
                                            X(IRQ050_Handler) X(IRQ051_Handler) X(IRQ052_Handler)            \
                                                X(IRQ053_Handler) X(IRQ054_Handler) X(IRQ055_Handler)        \
                                                    X(IRQ056_Handler) X(IRQ057_Handler) X(IRQ058_Handler)    \
                                                        X(IRQ059_Handler) X(IRQ060_Handler)                  \
                                                            X(IRQ061_Handler) X(IRQ062_Handler)              \
                                                                X(IRQ064_Handler) X(IRQ066_Handler)          \
                                                                    X(IRQ068_Handler) X(IRQ069_Handler)      \
                                                                        X(IRQ071_Handler) X(IRQ072_Handler)  \
                                                                            X(IRQ073_Handler)

VORN_HAL_SIM_HANDLERS(VORN_HAL_SIM_WEAK)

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

/* Vector table of the application core. The chip SDK's reset handler copies
 * the RAM-resident image, runs the system initialisation and the static
 * constructors, then calls main. The kernel supplies SVCall and PendSV, the
 * hardware layer the faults, SysTick and each interrupt line's handler; a line
 * whose driver is not in the image, and every line the system has no handler
 * for, stops in the default handler. */
#include <stdint.h>

/* Tells the processor where to go at reset and on each exception: a constant array indexed by
   exception number, placed in section .isr_vector. At reset a Cortex-M loads its stack pointer
   from slot 0 and jumps through slot 1; later exceptions fetch their own slot, with no dispatch
   code between. Core exceptions use the slots below 16 and interrupt line n uses slot 16 + n. A
   handler slot holds a function the link must supply, a weak name that can fall back to the
   default loop, or that loop itself. */
extern void RSI_Default_Reset_Handler(void);
extern void SVC_Handler(void);
extern void PendSV_Handler(void);
extern void NMI_Handler(void);
extern void HardFault_Handler(void);
extern void MemManage_Handler(void);
extern void BusFault_Handler(void);
extern void UsageFault_Handler(void);
extern void DebugMon_Handler(void);
extern void SysTick_Handler(void);
extern void HIF1_IRQHandler(void);
extern void HIF2_IRQHandler(void);
extern void IRQ002_Handler(void);
extern void IRQ003_Handler(void);
extern void IRQ004_Handler(void);
extern void IRQ005_Handler(void);
extern void IRQ006_Handler(void);
extern void IRQ007_Handler(void);
extern void IRQ008_Handler(void);
extern void IRQ009_Handler(void);
extern void IRQ010_Handler(void);
extern void IRQ011_Handler(void);
extern void IRQ013_Handler(void);
extern void IRQ014_Handler(void);
extern void IRQ015_Handler(void);
extern void IRQ016_Handler(void);
extern void IRQ017_Handler(void);
extern void IRQ018_Handler(void);
extern void IRQ019_Handler(void);
extern void IRQ020_Handler(void);
extern void IRQ021_Handler(void);
extern void IRQ022_Handler(void);
extern void IRQ023_Handler(void);
extern void IRQ024_Handler(void);
extern void IRQ025_Handler(void);
extern void IRQ026_Handler(void);
extern void IRQ027_Handler(void);
extern void IRQ028_Handler(void);
extern void IRQ029_Handler(void);
extern void IRQ031_Handler(void);
extern void IRQ033_Handler(void);
extern void IRQ034_Handler(void);
extern void IRQ037_Handler(void);
extern void IRQ041_Handler(void);
extern void IRQ042_Handler(void);
extern void IRQ044_Handler(void);
extern void IRQ046_Handler(void);
extern void IRQ048_Handler(void);
extern void IRQ049_Handler(void);
extern void IRQ050_Handler(void);
extern void IRQ051_Handler(void);
extern void IRQ052_Handler(void);
extern void IRQ053_Handler(void);
extern void IRQ054_Handler(void);
extern void IRQ055_Handler(void);
extern void IRQ056_Handler(void);
extern void IRQ057_Handler(void);
extern void IRQ058_Handler(void);
extern void IRQ059_Handler(void);
extern void IRQ060_Handler(void);
extern void IRQ061_Handler(void);
extern void IRQ062_Handler(void);
extern void IRQ064_Handler(void);
extern void IRQ066_Handler(void);
extern void IRQ068_Handler(void);
extern void IRQ069_Handler(void);
extern void IRQ071_Handler(void);
extern void IRQ072_Handler(void);
extern void IRQ073_Handler(void);

/* An interrupt nobody handles: stay here, where a debugger finds it. */
void q47_default_handler(void) {
    for (;;) {
    }
}

/* Lines of drivers that may be absent from the image. */
void IRQ012_Handler(void) __attribute__((weak, alias("q47_default_handler")));
/* A strong definition elsewhere in the image replaces the weak one at link time. The alias target
   must be defined in this same source file. */
void IRQ038_Handler(void) __attribute__((weak, alias("q47_default_handler")));
void IRQ039_Handler(void) __attribute__((weak, alias("q47_default_handler")));

typedef void (*q47_vector_t)(void);

/* Initial main stack pointer. The stack grows down from here, so the first word pushed lands at
   0x0004FBFC. */
#define Q47_MAIN_STACK_TOP 0x0004FC00u
#define Q47_IRQ(n) (16 + (n))
#define Q47_VECTORS Q47_IRQ(75)

/* Every slot starts as the default handler and the used ones are then named:
 * overriding the range initialiser is the point. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverride-init"
__attribute__((section(".isr_vector"), used)) const q47_vector_t q47_vector_table[Q47_VECTORS] = {
    [0 ... Q47_VECTORS - 1] = q47_default_handler,
    [0] = (q47_vector_t)Q47_MAIN_STACK_TOP,
    [1] = RSI_Default_Reset_Handler,
    [2] = NMI_Handler,
    [3] = HardFault_Handler,
    [4] = MemManage_Handler,
    [5] = BusFault_Handler,
    [6] = UsageFault_Handler,
    [7] = q47_default_handler,
    [11] = SVC_Handler,
    [12] = DebugMon_Handler,
    [14] = PendSV_Handler,
    [15] = SysTick_Handler,
    [Q47_IRQ(2)] = IRQ002_Handler,
    [Q47_IRQ(3)] = IRQ003_Handler,
    [Q47_IRQ(4)] = IRQ004_Handler,
    [Q47_IRQ(5)] = IRQ005_Handler,
    [Q47_IRQ(6)] = IRQ006_Handler,
    [Q47_IRQ(7)] = IRQ007_Handler,
    [Q47_IRQ(8)] = IRQ008_Handler,
    [Q47_IRQ(9)] = IRQ009_Handler,
    [Q47_IRQ(10)] = IRQ010_Handler,
    [Q47_IRQ(11)] = IRQ011_Handler,
    [Q47_IRQ(12)] = IRQ012_Handler,
    [Q47_IRQ(13)] = IRQ013_Handler,
    [Q47_IRQ(14)] = IRQ014_Handler,
    [Q47_IRQ(15)] = IRQ015_Handler,
    [Q47_IRQ(16)] = IRQ016_Handler,
    [Q47_IRQ(17)] = IRQ017_Handler,
    [Q47_IRQ(18)] = IRQ018_Handler,
    [Q47_IRQ(19)] = IRQ019_Handler,
    [Q47_IRQ(20)] = IRQ020_Handler,
    [Q47_IRQ(21)] = IRQ021_Handler,
    [Q47_IRQ(22)] = IRQ022_Handler,
    [Q47_IRQ(23)] = IRQ023_Handler,
    [Q47_IRQ(24)] = IRQ024_Handler,
    [Q47_IRQ(25)] = IRQ025_Handler,
    [Q47_IRQ(26)] = IRQ026_Handler,
    [Q47_IRQ(27)] = IRQ027_Handler,
    [Q47_IRQ(28)] = IRQ028_Handler,
    [Q47_IRQ(29)] = IRQ029_Handler,
    [Q47_IRQ(31)] = IRQ031_Handler,
    [Q47_IRQ(33)] = IRQ033_Handler,
    [Q47_IRQ(34)] = IRQ034_Handler,
    [Q47_IRQ(35)] = HIF1_IRQHandler,
    [Q47_IRQ(36)] = HIF2_IRQHandler,
    [Q47_IRQ(37)] = IRQ037_Handler,
    [Q47_IRQ(38)] = IRQ038_Handler,
    [Q47_IRQ(39)] = IRQ039_Handler,
    [Q47_IRQ(41)] = IRQ041_Handler,
    [Q47_IRQ(42)] = IRQ042_Handler,
    [Q47_IRQ(44)] = IRQ044_Handler,
    [Q47_IRQ(46)] = IRQ046_Handler,
    [Q47_IRQ(48)] = IRQ048_Handler,
    [Q47_IRQ(49)] = IRQ049_Handler,
    [Q47_IRQ(50)] = IRQ050_Handler,
    [Q47_IRQ(51)] = IRQ051_Handler,
    [Q47_IRQ(52)] = IRQ052_Handler,
    [Q47_IRQ(53)] = IRQ053_Handler,
    [Q47_IRQ(54)] = IRQ054_Handler,
    [Q47_IRQ(55)] = IRQ055_Handler,
    [Q47_IRQ(56)] = IRQ056_Handler,
    [Q47_IRQ(57)] = IRQ057_Handler,
    [Q47_IRQ(58)] = IRQ058_Handler,
    [Q47_IRQ(59)] = IRQ059_Handler,
    [Q47_IRQ(60)] = IRQ060_Handler,
    [Q47_IRQ(61)] = IRQ061_Handler,
    [Q47_IRQ(62)] = IRQ062_Handler,
    [Q47_IRQ(64)] = IRQ064_Handler,
    [Q47_IRQ(66)] = IRQ066_Handler,
    [Q47_IRQ(68)] = IRQ068_Handler,
    [Q47_IRQ(69)] = IRQ069_Handler,
    [Q47_IRQ(71)] = IRQ071_Handler,
    [Q47_IRQ(72)] = IRQ072_Handler,
    [Q47_IRQ(73)] = IRQ073_Handler,
};
#pragma GCC diagnostic pop

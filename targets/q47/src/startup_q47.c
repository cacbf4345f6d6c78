/* Vector table of the application core: the system exceptions. The chip
 * SDK's reset handler copies the RAM-resident image, runs the system
 * initialisation and the static constructors, then calls main. The kernel
 * supplies SVCall and PendSV; the hardware layer's handlers take their slots
 * as they arrive. */
#include <stdint.h>

extern void RSI_Default_Reset_Handler(void);
extern void SVC_Handler(void);
extern void PendSV_Handler(void);

typedef void (*q47_vector_t)(void);

#define Q47_MAIN_STACK_TOP 0x0004FC00u

__attribute__((section(".isr_vector"), used)) const q47_vector_t q47_vector_table[16] = {
    [0] = (q47_vector_t)Q47_MAIN_STACK_TOP,
    [1] = RSI_Default_Reset_Handler,
    [11] = SVC_Handler,
    [14] = PendSV_Handler,
};

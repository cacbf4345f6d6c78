/* Vector table of the application core. The chip SDK's reset handler copies
 * the RAM-resident image, runs the system initialisation and the static
 * constructors, then calls main. */
#include <stdint.h>

extern void RSI_Default_Reset_Handler(void);

typedef void (*q47_vector_t)(void);

#define Q47_MAIN_STACK_TOP 0x0004FC00u

__attribute__((section(".isr_vector"), used)) const q47_vector_t q47_vector_table[2] = {
    (q47_vector_t)Q47_MAIN_STACK_TOP,
    RSI_Default_Reset_Handler,
};

/*
 * Starts the core's cycle counter and builds busy-wait delays and deadlines on it. Elapsed time is
 * the unsigned difference between the counter and a start reading, so one wrap of the counter in
 * between does no harm.
 */
#include "vorn_hal_cortex.h"

#include "check.h"
#include "vorn_hal_cortex_regs.h"
#include "vorn_hal_reg.h"

void vorn_hal_cortex_init_early(void) {
    vorn_hal_reg_set32(CORE_DEMCR, CORE_DEMCR_TRCENA | CORE_DEMCR_MON_EN);
    vorn_hal_reg_set32(CORE_DWT_CTRL, CORE_DWT_CTRL_CYCCNTENA);
    vorn_hal_reg_write32(CORE_DWT_CYCCNT, 0);
}

uint32_t vorn_hal_cortex_get_cycles(void) {
    return vorn_hal_reg_read32(CORE_DWT_CYCCNT);
}

static uint32_t cortex_cycles_for_us(uint32_t microseconds) {
    uint32_t cycles_per_us = SystemCoreClock / 1000000u;
    vorn_check(cycles_per_us != 0);
    // At 180 MHz a microsecond is 180 cycles and 0xFFFFFFFF / 180 = 23860929, so the longest
    // accepted time is 23860928 us, nearly 24 seconds.
    vorn_check(0xFFFFFFFFu / cycles_per_us > microseconds);
    return microseconds * cycles_per_us;
}

void vorn_hal_cortex_delay_us(uint32_t microseconds) {
    uint32_t cycles = cortex_cycles_for_us(microseconds);
    uint32_t start = vorn_hal_cortex_get_cycles();
    while (vorn_hal_cortex_get_cycles() - start < cycles) {
    }
}

VornHalCortexTimer vorn_hal_cortex_timer_get(uint32_t microseconds) {
    VornHalCortexTimer timer;
    timer.value = cortex_cycles_for_us(microseconds);
    timer.start = vorn_hal_cortex_get_cycles();
    return timer;
}

bool vorn_hal_cortex_timer_is_expired(VornHalCortexTimer timer) {
    return vorn_hal_cortex_get_cycles() - timer.start >= timer.value;
}

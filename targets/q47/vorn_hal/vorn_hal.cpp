// The hardware start-up. The order is the contract between the modules: a
// later step may rely on every earlier one.
#include "vorn_hal.h"

#include "chip_sdk/startup.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_clock.h"
#include "vorn_hal_cortex.h"
#include "vorn_hal_dma.h"
#include "vorn_hal_interrupt.h"
#include "vorn_hal_memory.h"
#include "vorn_hal_os.h"
#include "vorn_hal_pwm.h"
#include "vorn_hal_random.h"
#include "vorn_hal_resources.h"
#include "vorn_hal_serial_control.h"

void vorn_hal_init_early(void) {
    vorn_hal_cortex_init_early();
    vorn_hal_clock_init_early();
    vorn_hal_bus_init_early();
    vorn_hal_dma_init_early();
    vorn_hal_resources_init_early();
    vorn_hal_os_init();
}

void vorn_hal_init(void) {
    vorn_hal_memory_init();
    vorn_hal_clock_init();
    vorn_hal_random_init();
    vorn_hal_serial_control_init();
    vorn_hal_interrupt_init();
    vorn_hal_resources_init();
    vorn_hal_pwm_init();
    sl_mbedtls_init();
}

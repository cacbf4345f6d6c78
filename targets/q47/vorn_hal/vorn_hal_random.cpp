// Hardware random numbers. The generator runs only during a fill, and the
// words go to key material (the Matter random source, the BLE identity key),
// so fills are serialised: two callers at once would otherwise each switch the
// generator off at their end while the other still reads, and the other's
// remaining words would be constant.
#include "vorn_hal_random.h"

#include "FreeRTOS.h"
#include "semphr.h"
#include "task.h"

#include "check.h"
#include "cpu.h"
#include "log.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_rng_regs.h"

#define VORN_HAL_RANDOM_TAG "RNG"

namespace {

struct VornHalRandom {
    StaticSemaphore_t lock_storage; /**< static, so the lock needs no heap and works before the scheduler */
    SemaphoreHandle_t lock;
};

VornHalRandom vorn_hal_random;

// Blocks while another thread fills. With the scheduler not running there is
// no other thread to wait for: a lock held then is a fill interrupted by the
// suspension, which must not go on with the generator in an unknown state.
void random_lock(void) {
    const bool running = xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
    const BaseType_t taken = xSemaphoreTake(vorn_hal_random.lock, running ? portMAX_DELAY : 0);
    vorn_check(taken == pdPASS);
}

void random_unlock(void) {
    (void)xSemaphoreGive(vorn_hal_random.lock);
}

}  // namespace

void vorn_hal_random_init(void) {
    VORN_LOG_D(VORN_HAL_RANDOM_TAG, "Initializing RNG");
    vorn_hal_bus_enable(VornHalBusHWRNG_PCLK);
    vorn_hal_random.lock = xSemaphoreCreateMutexStatic(&vorn_hal_random.lock_storage);
    vorn_check(vorn_hal_random.lock != nullptr);
}

void vorn_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    vorn_check(vorn_hal_random.lock != nullptr);
    vorn_check(vorn_cpu_get_ipsr() == 0);
    vorn_check(buf != nullptr || len == 0u);
    random_lock();
    vorn_hal_reg_write32(RNG_CTRL, RNG_CTRL_ENABLE);
    for (uint32_t i = 0; i < len; i += 4u) {
        const uint32_t word = vorn_hal_reg_read32(RNG_DATA);
        const uint32_t n = len - i < 4u ? len - i : 4u;
        for (uint32_t k = 0; k < n; ++k) buf[i + k] = (uint8_t)(word >> (8u * k));
    }
    vorn_hal_reg_write32(RNG_CTRL, 0u);
    random_unlock();
}

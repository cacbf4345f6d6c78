// Encoder decoding. The position counter runs freely; the state machine only
// turns the interrupt sources over as the encoder starts, turns and stops:
// - IDLE: the wrap and position-match interrupts wait for the first step;
// - Start/Rotation: the velocity counter runs and each of its periods reports
//   the steps since the last report;
// - a period below the velocity threshold means the encoder stopped: back to
//   IDLE with the counter at 0, so the next movement is measured from 0.
#include "vorn_hal_qei.h"

#include "check.h"
#include "critical.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_gpio.h"
#include "vorn_hal_interrupt.h"
#include "vorn_hal_qei_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_resources.h"

namespace {

typedef enum {
    HalQeiStateIDLE = 0,
    HalQeiStateStart = 1,
    HalQeiStateRotation = 2,
    HalQeiStateStop = 3, /**< not used */
} VornHalQeiState;

struct VornHalQei {
    VornHalQeiState state;
    int32_t pos; /**< the counter value last reported, 0..65535 */
    VornHalQeiDeltaPosCallback delta_pos_callback;
    void* context;
};

constexpr GpioAltFn kPadFunction = 6;  // the SoC's QEI routed onto the Ulp pads
constexpr GpioAltFn kQeiFunction = 3;  // the QEI inputs on the SoC side
constexpr uint32_t kClkFreq = 511;
constexpr uint32_t kDeltaTime = 10000;
constexpr uint32_t kVelocityThreshold = 1;
constexpr uint32_t kPositionMatch = 1;
constexpr uint32_t kMovementBits = QEI_INTR_POSITION_CNT_RESET | QEI_INTR_POSITION_MATCH;
constexpr uint32_t kVelocityBits = QEI_INTR_VELOCITY_LESS | QEI_INTR_VELOCITY_COMPUTATION;

VornHalQei vorn_hal_qei;

// Reports the counter's move since the last report. The 16-bit difference
// makes a wrap between two reports come out as the small signed step.
void qei_process(uint32_t position) {
    if (vorn_hal_qei.state == HalQeiStateIDLE) {
        vorn_hal_qei.pos = 0;
        return;
    }
    const int16_t delta = (int16_t)(uint16_t)(position - (uint32_t)vorn_hal_qei.pos);
    if (delta != 0 && vorn_hal_qei.delta_pos_callback != nullptr)
        vorn_hal_qei.delta_pos_callback(delta, vorn_hal_qei.context);
    vorn_hal_qei.pos = (int32_t)position;
}

uint32_t qei_position(void) {
    return vorn_hal_reg_read32(QEI_POSITION_CNT_REG) & QEI_POSITION_CNT_MASK;
}

}  // namespace

void vorn_hal_qei_init(void) {
    vorn_hal_gpio_init_ex(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedHigh, kPadFunction);
    vorn_hal_gpio_init_ex(&gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedHigh, kQeiFunction);
    vorn_hal_gpio_init_ex(&gpio_encoder_b, GpioModeInput, GpioPullUp, GpioSpeedHigh, kPadFunction);
    vorn_hal_gpio_init_ex(&gpio_i_encoder_b, GpioModeInput, GpioPullNo, GpioSpeedHigh, kQeiFunction);
    vorn_hal_bus_enable(VornHalBusQEI_PCLK);
    vorn_hal_reg_modify32(QEI_CNTLR_INIT_REG, QEI_CNTLR_INIT_ENCODING_MODE_MASK, 1u);
    vorn_hal_reg_write32(QEI_CLK_FREQ_REG, kClkFreq);
    vorn_hal_reg_write32(QEI_DELTA_TIME_REG, kDeltaTime);
    vorn_hal_reg_write32(QEI_POSITION_MATCH_REG, kPositionMatch);
    vorn_hal_reg_write32(QEI_VELOCITY_REG, kVelocityThreshold);
    vorn_hal_reg_write32(QEI_INTR_UNMASK_REG, kMovementBits);
    vorn_hal_reg_write32(QEI_INTR_MASK_REG, QEI_INTR_VELOCITY_COMPUTATION);
    vorn_hal_interrupt_set_isr(VornHalInterruptIdQEI, vorn_qei_irq_callback, nullptr);
}

void vorn_hal_qei_set_delta_pos_callback(VornHalQeiDeltaPosCallback callback, void* context) {
    if (callback == nullptr) vorn_crash("VornHalQei callback pointer NULL");
    VORN_CRITICAL_ENTER();
    vorn_hal_qei.delta_pos_callback = callback;
    vorn_hal_qei.context = context;
    VORN_CRITICAL_EXIT();
}

// The status is read afresh for each source, so bits that come on while an
// earlier source is handled are served in the same entry.
void vorn_qei_irq_callback(void* context) {
    (void)context;
    if ((vorn_hal_reg_read32(QEI_INTR_STS_REG) & kMovementBits) != 0) {
        if (vorn_hal_qei.state == HalQeiStateIDLE) {
            vorn_hal_qei.state = HalQeiStateStart;
            qei_process(qei_position());
            vorn_hal_reg_write32(QEI_INTR_MASK_REG, kMovementBits);
            vorn_hal_reg_write32(QEI_INTR_UNMASK_REG, kVelocityBits);
            vorn_hal_reg_write32(QEI_CTRL_REG_SET, QEI_CTRL_START_VELOCITY_CNTR);
            vorn_hal_reg_write32(QEI_INTR_ACK_REG, kVelocityBits);
        }
        vorn_hal_reg_write32(QEI_INTR_ACK_REG, kMovementBits);
    }
    if ((vorn_hal_reg_read32(QEI_INTR_STS_REG) & QEI_INTR_VELOCITY_COMPUTATION) != 0) {
        vorn_hal_qei.state = HalQeiStateRotation;
        qei_process(qei_position());
        vorn_hal_reg_write32(QEI_INTR_ACK_REG, QEI_INTR_VELOCITY_COMPUTATION);
    }
    if ((vorn_hal_reg_read32(QEI_INTR_STS_REG) & QEI_INTR_VELOCITY_LESS) != 0) {
        vorn_hal_qei.state = HalQeiStateIDLE;
        qei_process(qei_position());
        vorn_hal_reg_write32(QEI_CTRL_REG_RESET, QEI_CTRL_START_VELOCITY_CNTR);
        vorn_hal_reg_write32(QEI_INTR_ACK_REG, kVelocityBits);
        vorn_hal_reg_write32(QEI_INTR_MASK_REG, kVelocityBits);
        vorn_hal_reg_write32(QEI_POSITION_CNT_REG, 0u);
        vorn_hal_reg_write32(QEI_POSITION_CNT_REG, vorn_hal_reg_read32(QEI_POSITION_CNT_REG));
        vorn_hal_reg_write32(QEI_INTR_UNMASK_REG, kMovementBits);
    }
}

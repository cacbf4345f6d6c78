#include "vorn_hal_dma.h"

#include <string.h>

#include "check.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_core.h"
#include "vorn_hal_ramfunc.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_udma_regs.h"

#if !defined(__arm__)
#include "sim_bus/bus.h"
#endif

namespace {

struct VornHalDmaChannelData {
    VornHalDmaCallback callback;
    void* context;
};

constexpr uint32_t kLevelUdma0 = 10u;
constexpr uint32_t kMaxCount = 1024u;

VornHalDmaChannelData vorn_hal_dma_channel[VornHalDmaChannelMax];

// The controller takes the address of the last element, not the one past it: 256 words from 0x1000
// give 0x1000 + (255 << 2) = 0x13FC. An address that does not increment is passed on unchanged.
uint32_t dma_end_address(uint32_t address, uint32_t count, VornHalDmaDataWidth width,
                         VornHalDmaAddressIncrement increment) {
    if (increment == VornHalDmaAddressIncrementNone) return address;
    return address + ((count - 1u) << width);
}

}  // namespace

#if defined(__arm__)
__attribute__((section(".udma_addr0"), aligned(1024)))
#else
alignas(1024)
#endif
VornHalDmaDescriptor vorn_hal_dma_descriptor[64];

static_assert(sizeof(VornHalDmaDescriptor) == 16, "the controller reads 16-byte descriptors");

uint32_t vorn_hal_dma_bus_address(const volatile void* pointer) {
#if defined(__arm__)
    const uintptr_t address = (uintptr_t)pointer;
    vorn_check(address <= 0xFFFFFFFFu);
    return (uint32_t)address;
#else
    // A host buffer may lie above 4 GiB (a sanitizer's heap, a thread's stack): the simulator's bus gives it
    // a 32-bit alias, which its uDMA model resolves back to the buffer.
    return sim_bus_dma_address(pointer);
#endif
}

// The count is stored minus one, so 1..1024 becomes 0..1023; a count of 0 would wrap, which the
// channel start rules out before calling here.
uint32_t vorn_hal_dma_config_word(const VornHalDmaTransfer* transfer) {
    return ((uint32_t)(transfer->type & 7u) << UDMA_CFG_TRANSFER_TYPE_SHIFT) |
           (((transfer->count - 1u) & UDMA_CFG_TRANSFER_COUNT_MASK) << UDMA_CFG_TRANSFER_COUNT_SHIFT) |
           ((uint32_t)(transfer->src_width & 3u) << UDMA_CFG_SRC_WIDTH_SHIFT) |
           ((uint32_t)(transfer->src_increment & 3u) << UDMA_CFG_SRC_INC_SHIFT) |
           ((uint32_t)(transfer->dst_width & 3u) << UDMA_CFG_DST_WIDTH_SHIFT) |
           ((uint32_t)(transfer->dst_increment & 3u) << UDMA_CFG_DST_INC_SHIFT);
}

void vorn_hal_dma_init_early(void) {
    vorn_hal_bus_enable(VornHalBusUDMA_HCLK);
    memset(vorn_hal_dma_descriptor, 0, sizeof vorn_hal_dma_descriptor);
    vorn_hal_reg_write32(UDMA0_CTRL_BASE_PTR, vorn_hal_dma_bus_address(vorn_hal_dma_descriptor));
    vorn_hal_reg_write32(UDMA0_CONFIG_CTRL_REG, 1u);
    vorn_hal_reg_write32(UDMA0_DMA_CFG, UDMA0_DMA_CFG_ENABLE);
    vorn_hal_core_nvic_set_level(UDMA0_IRQN, kLevelUdma0);
    vorn_hal_core_nvic_enable(UDMA0_IRQN);
}

// Register before starting the channel: a completion that finds no callback is acknowledged and
// otherwise dropped.
void vorn_hal_dma_set_callback(VornHalDmaChannel channel, VornHalDmaCallback callback, void* context) {
    vorn_check(channel < VornHalDmaChannelMax);
    vorn_hal_dma_channel[channel].callback = callback;
    vorn_hal_dma_channel[channel].context = context;
}

void vorn_hal_dma_init_channel(VornHalDmaChannel channel, const VornHalDmaTransfer* transfer) {
    vorn_check(channel < VornHalDmaChannelMax);
    vorn_check(transfer != nullptr);
    // A count of 0 or above 1024 would program a different length than the
    // end addresses describe.
    vorn_check(transfer->count >= 1u && transfer->count <= kMaxCount);
    const uint32_t mask = 1u << channel;
    // The channel is stopped before its descriptor is rewritten, so the controller does not pick
    // up a half-written one.
    vorn_hal_reg_write32(UDMA0_CHNL_ENABLE_CLR, mask);
    vorn_hal_reg_write32(UDMA0_CHNL_PRI_ALT_CLR, mask);
    vorn_hal_reg_set32(UDMA0_SKIP_DESC_FETCH_REG, mask);
    VornHalDmaDescriptor* descriptor = &vorn_hal_dma_descriptor[channel];
    descriptor->config = vorn_hal_dma_config_word(transfer);
    descriptor->src_end_addr =
        dma_end_address(transfer->src_address, transfer->count, transfer->src_width, transfer->src_increment);
    descriptor->dst_end_addr =
        dma_end_address(transfer->dst_address, transfer->count, transfer->dst_width, transfer->dst_increment);
    vorn_hal_reg_set32(UDMA_REQUEST_ENABLE_REG, 1u);
    // Enabled only once all three descriptor words are set, since the controller may fetch them
    // from here on.
    vorn_hal_reg_write32(UDMA0_CHNL_ENABLE_SET, mask);
    vorn_hal_reg_set32(UDMA_REQUEST_CHANNEL_REG, mask);
}

extern "C" {

VORN_HAL_RAMFUNC void IRQ033_Handler(void) {
    const uint32_t done = vorn_hal_reg_read32(UDMA0_DONE_STATUS_REG);
    for (uint32_t channel = 0; channel < VornHalDmaChannelMax; ++channel) {
        const uint32_t mask = 1u << channel;
        if ((done & mask) == 0) continue;
        // Copied before the call, so a callback that registers another one for its channel does
        // not disturb this call.
        const VornHalDmaChannelData data = vorn_hal_dma_channel[channel];
        if (data.callback != nullptr) data.callback(data.context);
        vorn_hal_reg_write32(UDMA0_DONE_STATUS_REG, mask);
    }
}

// uDMA1 and the general-purpose DMA controller are not used.
VORN_HAL_RAMFUNC void IRQ010_Handler(void) {
    vorn_crash(nullptr);
}

VORN_HAL_RAMFUNC void IRQ031_Handler(void) {
    vorn_crash(nullptr);
}

}  // extern "C"

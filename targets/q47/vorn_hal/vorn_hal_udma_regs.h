#pragma once

// uDMA0, the ARM PL230-compatible micro-DMA controller. Bit n of each
// per-channel register is channel n.
#define UDMA0_BASE 0x44030000u
#define UDMA0_DMA_CFG (UDMA0_BASE + 0x004u)
#define UDMA0_DMA_CFG_ENABLE (1u << 0)
#define UDMA0_CTRL_BASE_PTR (UDMA0_BASE + 0x008u)
#define UDMA0_CHNL_ENABLE_SET (UDMA0_BASE + 0x028u)
#define UDMA0_CHNL_ENABLE_CLR (UDMA0_BASE + 0x02Cu)
#define UDMA0_CHNL_PRI_ALT_CLR (UDMA0_BASE + 0x034u)
#define UDMA0_SKIP_DESC_FETCH_REG (UDMA0_BASE + 0x050u)
#define UDMA0_DONE_STATUS_REG (UDMA0_BASE + 0x800u) /* write 1 to clear */
#define UDMA0_CONFIG_CTRL_REG (UDMA0_BASE + 0x828u)

// DMA request settings, set on every channel start.
#define UDMA_REQUEST_ENABLE_REG 0x46008058u
#define UDMA_REQUEST_CHANNEL_REG 0x4611000Cu

#define UDMA0_IRQN 33
#define UDMA1_IRQN 10
#define GPDMA_IRQN 31

// Descriptor config word fields.
#define UDMA_CFG_TRANSFER_TYPE_SHIFT 0u
#define UDMA_CFG_TRANSFER_COUNT_SHIFT 4u
#define UDMA_CFG_TRANSFER_COUNT_MASK 0x3FFu
#define UDMA_CFG_SRC_WIDTH_SHIFT 24u
#define UDMA_CFG_SRC_INC_SHIFT 26u
#define UDMA_CFG_DST_WIDTH_SHIFT 28u
#define UDMA_CFG_DST_INC_SHIFT 30u
#define UDMA_INC_NONE 3u

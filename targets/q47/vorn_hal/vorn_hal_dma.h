#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** uDMA0 channel 0..31; a peripheral's channel is fixed by the chip's
 * request wiring. */
typedef uint32_t VornHalDmaChannel;
enum {
    VornHalDmaChannelSrcUsart0 = 24, /**< USART0 receive */
    VornHalDmaChannelDstUsart0 = 25, /**< USART0 transmit */
    VornHalDmaChannelSrcUart1 = 26,
    VornHalDmaChannelDstUart1 = 27,
    VornHalDmaChannelMax = 32,
};

typedef uint8_t VornHalDmaTransferType;
enum {
    VornHalDmaTransferTypeStop = 0,
    VornHalDmaTransferTypeSimple = 1,
    VornHalDmaTransferTypeAuto = 2,
    VornHalDmaTransferTypePingPong = 3,
    VornHalDmaTransferTypeMemScatterGather = 4,
    VornHalDmaTransferTypeMemAltScatterGather = 5,
    VornHalDmaTransferTypePeriScatterGather = 6,
};

/** Element size: 1 << value bytes. */
typedef uint8_t VornHalDmaDataWidth;
enum {
    VornHalDmaDataWidth8 = 0,
    VornHalDmaDataWidth16 = 1,
    VornHalDmaDataWidth32 = 2,
};

typedef uint8_t VornHalDmaAddressIncrement;
enum {
    VornHalDmaAddressIncrement8 = 0,
    VornHalDmaAddressIncrement16 = 1,
    VornHalDmaAddressIncrement32 = 2,
    VornHalDmaAddressIncrementNone = 3,
};

/** One block transfer; addresses are 32-bit bus addresses. */
typedef struct {
    uint32_t src_address;
    uint32_t dst_address;
    uint32_t count; /**< elements, 1..1024 */
    VornHalDmaTransferType type;
    VornHalDmaDataWidth src_width;
    VornHalDmaAddressIncrement src_increment;
    VornHalDmaDataWidth dst_width;
    VornHalDmaAddressIncrement dst_increment;
} VornHalDmaTransfer;

/** Called in the completion interrupt (level 10): interrupt-safe calls only. */
typedef void (*VornHalDmaCallback)(void* context);

/** The controller's descriptor, as it reads it (16 bytes, little-endian). */
typedef struct {
    uint32_t src_end_addr;
    uint32_t dst_end_addr;
    uint32_t config;
    uint32_t unused;
} VornHalDmaDescriptor;

/** 32 primary then 32 alternate descriptors, 1024-aligned. */
extern VornHalDmaDescriptor vorn_hal_dma_descriptor[64];

/** Gate on, table cleared, controller on, line 33 at level 10 (before the
 * scheduler). */
void vorn_hal_dma_init_early(void);
/** Stores a channel's completion callback (null clears). Fatal: channel above 31. */
void vorn_hal_dma_set_callback(VornHalDmaChannel channel, VornHalDmaCallback callback, void* context);
/** Programs the channel's primary descriptor and starts it; the transfer runs
 * on the peripheral's requests, completion calls the callback. Thread
 * context. Fatal: channel above 31, null transfer, count outside 1..1024. */
void vorn_hal_dma_init_channel(VornHalDmaChannel channel, const VornHalDmaTransfer* transfer);

/** The config word a transfer programs. */
uint32_t vorn_hal_dma_config_word(const VornHalDmaTransfer* transfer);

/** A pointer handed to the controller as its 32-bit bus address: the pointer
 * itself on the chip; on the simulator an alias for a host buffer above 4 GiB,
 * valid for at least 16 MiB from the pointer on. */
uint32_t vorn_hal_dma_bus_address(const volatile void* pointer);

void IRQ033_Handler(void);
void IRQ010_Handler(void);
void IRQ031_Handler(void);

#ifdef __cplusplus
}
#endif

// uDMA0 (0x44030000): the ARM PL230-compatible micro-DMA controller, 32 channels, primary descriptors only.
// PL230 Technical Reference Manual, chapters 2 (functional overview) and 3 (programmer's model).
//
// Notes (deviations from silicon):
// - Only the basic ("Simple") cycle type is served; Auto, ping-pong and scatter-gather are a bus fault.
// - Alternate descriptors, channel priorities, burst requests and bus errors are not modelled; the
//   descriptor's n_minus_1 and cycle_ctrl are not written back (the firmware never reads them).
// - The UDMA_HCLK gate (set 2, bit 6) must be on for any register access (strict mode).
//
// Implementation notes: the descriptor is fetched when the channel is enabled. A channel moves one element
// per arbitration while its peripheral's request is active, one element every `element_cycles` of virtual
// time (a virtual-CPU event); the peripheral paces the transfer by dropping its request. An element address
// inside a bus window goes to that model (peek/poke), any other address is host memory as the bus resolves
// it (itself below 4 GiB, through the bus's DMA alias windows above). A memory run that the bus cannot give
// as one piece of host memory is a bus fault when the channel is enabled, before any element moves. After
// the last element the channel is disabled, its done bit set and line 33 pended.
#include <string.h>

#include "sim_bus/bus.h"
#include "sim_models/clocks.h"
#include "sim_models/udma.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_udma_regs.h"

namespace {

constexpr unsigned kUdmaGateSet = 2;
constexpr unsigned kUdmaGateBit = 6;

struct Channel {
    unsigned number;
    uint32_t src_end;
    uint32_t dst_end;
    uint32_t config;
    uint32_t count;  // elements of the transfer
    uint32_t done;   // elements moved
    bool request;
    bool scheduled;
};

struct Udma {
    uint32_t cfg;
    uint32_t base_ptr;
    uint32_t enabled;
    uint32_t skip;
    uint32_t done_status;
    uint32_t config_ctrl;
    uint32_t element_cycles;
    Channel channels[SimUdmaChannels];
};

Udma g_udma;

void udma_schedule(Channel* ch);
void udma_service(void* context);
void udma_fetch(Channel* ch);
uint32_t udma_element_address(uint32_t end, uint32_t increment, uint32_t count, uint32_t index);
void udma_check_run(uint32_t end, uint32_t width, uint32_t increment, uint32_t count);

uint32_t udma_element_address(uint32_t end, uint32_t increment, uint32_t count, uint32_t index) {
    if (increment == UDMA_INC_NONE) return end;
    return end - (count - 1 - index) * (1u << increment);
}

// A run of elements in memory must be one piece of host memory: the bus faults otherwise (a run leaving its
// alias window), instead of letting later elements land in some other buffer.
void udma_check_run(uint32_t end, uint32_t width, uint32_t increment, uint32_t count) {
    if (increment == UDMA_INC_NONE) return;
    const uint32_t first = udma_element_address(end, increment, count, 0);
    if (sim_bus_is_mapped(first)) return;
    (void)sim_bus_dma_memory(first, end - first + (1u << width));
}

bool udma_channel_runs(const Channel* ch) {
    return (g_udma.cfg & UDMA0_DMA_CFG_ENABLE) != 0 && (g_udma.enabled & (1u << ch->number)) != 0;
}

void udma_schedule(Channel* ch) {
    if (ch->scheduled || !ch->request || !udma_channel_runs(ch)) return;
    ch->scheduled = true;
    vcpu_event_at(vcpu_event_time() + g_udma.element_cycles, udma_service, ch);
}

void udma_service(void* context) {
    Channel* ch = static_cast<Channel*>(context);
    ch->scheduled = false;
    if (!ch->request || !udma_channel_runs(ch)) return;
    const uint32_t src_width = (ch->config >> UDMA_CFG_SRC_WIDTH_SHIFT) & 3u;
    const uint32_t src_inc = (ch->config >> UDMA_CFG_SRC_INC_SHIFT) & 3u;
    const uint32_t dst_width = (ch->config >> UDMA_CFG_DST_WIDTH_SHIFT) & 3u;
    const uint32_t dst_inc = (ch->config >> UDMA_CFG_DST_INC_SHIFT) & 3u;
    if (src_width != dst_width || src_width > 2)
        sim_bus_fail(UDMA0_BASE, "channel %u: unsupported widths", ch->number);
    const uint32_t size = 1u << src_width;
    const uint32_t value =
        sim_bus_dma_read(udma_element_address(ch->src_end, src_inc, ch->count, ch->done), size);
    sim_bus_dma_write(udma_element_address(ch->dst_end, dst_inc, ch->count, ch->done), value, size);
    ++ch->done;
    if (ch->done == ch->count) {
        g_udma.enabled &= ~(1u << ch->number);
        g_udma.done_status |= 1u << ch->number;
        vcpu_nvic_set_pending(UDMA0_IRQN);  // last: the handler may run at once
        return;
    }
    udma_schedule(ch);
}

void udma_fetch(Channel* ch) {
    uint32_t descriptor[4];
    const uint32_t address = g_udma.base_ptr + 16u * ch->number;
    for (unsigned i = 0; i < 4; ++i) descriptor[i] = sim_bus_dma_read(address + 4u * i, 4);
    ch->src_end = descriptor[0];
    ch->dst_end = descriptor[1];
    ch->config = descriptor[2];
    const uint32_t type = ch->config & 7u;
    if (type != 1)
        sim_bus_fail(UDMA0_CHNL_ENABLE_SET, "channel %u: cycle type %u not modelled", ch->number,
                     unsigned(type));
    ch->count = ((ch->config >> UDMA_CFG_TRANSFER_COUNT_SHIFT) & UDMA_CFG_TRANSFER_COUNT_MASK) + 1;
    ch->done = 0;
    udma_check_run(ch->src_end, (ch->config >> UDMA_CFG_SRC_WIDTH_SHIFT) & 3u,
                   (ch->config >> UDMA_CFG_SRC_INC_SHIFT) & 3u, ch->count);
    udma_check_run(ch->dst_end, (ch->config >> UDMA_CFG_DST_WIDTH_SHIFT) & 3u,
                   (ch->config >> UDMA_CFG_DST_INC_SHIFT) & 3u, ch->count);
}

void udma_check_gate(uint32_t address) {
    if (!sim_clocks_gate_is_on(kUdmaGateSet, kUdmaGateBit))
        sim_bus_fail(address, "uDMA0 accessed with UDMA_HCLK off");
}

uint32_t udma_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = UDMA0_BASE + offset;
    udma_check_gate(address);
    switch (address) {
        case UDMA0_DMA_CFG:
            return g_udma.cfg;
        case UDMA0_CTRL_BASE_PTR:
            return g_udma.base_ptr;
        case UDMA0_CHNL_ENABLE_SET:
            return g_udma.enabled;
        case UDMA0_SKIP_DESC_FETCH_REG:
            return g_udma.skip;
        case UDMA0_DONE_STATUS_REG:
            return g_udma.done_status;
        case UDMA0_CONFIG_CTRL_REG:
            return g_udma.config_ctrl;
        default:
            sim_bus_fail(address, "read of an unmodelled uDMA0 register");
    }
}

void udma_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = UDMA0_BASE + offset;
    udma_check_gate(address);
    switch (address) {
        case UDMA0_DMA_CFG:
            g_udma.cfg = value & UDMA0_DMA_CFG_ENABLE;
            for (Channel& ch : g_udma.channels) udma_schedule(&ch);
            return;
        case UDMA0_CTRL_BASE_PTR:
            if ((value & 0x3FFu) != 0)
                sim_bus_fail(address, "descriptor table 0x%08x not 1024-aligned", unsigned(value));
            g_udma.base_ptr = value;
            return;
        case UDMA0_CHNL_ENABLE_SET:
            for (unsigned n = 0; n < SimUdmaChannels; ++n) {
                if ((value & (1u << n)) == 0) continue;
                udma_fetch(&g_udma.channels[n]);
                g_udma.enabled |= 1u << n;
                udma_schedule(&g_udma.channels[n]);
            }
            return;
        case UDMA0_CHNL_ENABLE_CLR:
            g_udma.enabled &= ~value;
            return;
        case UDMA0_CHNL_PRI_ALT_CLR:
            return;
        case UDMA0_SKIP_DESC_FETCH_REG:
            g_udma.skip = value;
            return;
        case UDMA0_DONE_STATUS_REG:
            g_udma.done_status &= ~value;
            return;
        case UDMA0_CONFIG_CTRL_REG:
            g_udma.config_ctrl = value;
            return;
        default:
            sim_bus_fail(address, "write of an unmodelled uDMA0 register");
    }
}

}  // namespace

extern "C" {

void sim_udma_reset(void) {
    memset(&g_udma, 0, sizeof g_udma);
    g_udma.element_cycles = 4;
    for (unsigned n = 0; n < SimUdmaChannels; ++n) g_udma.channels[n].number = n;
}

void sim_udma_map(void) {
    const SimBusRegion region = {"uDMA0", UDMA0_BASE, 0x1000, SimBusWidth32, udma_read, udma_write, &g_udma};
    sim_bus_map(&region);
}

void sim_udma_request(unsigned channel, bool active) {
    if (channel >= SimUdmaChannels) sim_bus_fail(UDMA0_BASE, "request on channel %u", channel);
    Channel* ch = &g_udma.channels[channel];
    ch->request = active;
    udma_schedule(ch);
}

void sim_udma_set_element_cycles(uint32_t cycles) {
    g_udma.element_cycles = cycles == 0 ? 1 : cycles;
}

uint32_t sim_udma_remaining(unsigned channel) {
    const Channel& ch = g_udma.channels[channel % SimUdmaChannels];
    return (g_udma.enabled & (1u << ch.number)) != 0 ? ch.count - ch.done : 0;
}

}  // extern "C"

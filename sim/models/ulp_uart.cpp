// ULP UART (0x24041800), the log port: a 16550-style UART of which only polled transmission is modelled.
//
// Notes (deviations from silicon):
// - THR (offset 0) writes go straight to the log endpoint: no baud-rate pacing, no FIFO.
// - LSR (offset 0x14) always reads THRE | TEMT; no receive path, no interrupts, no line settings (the
//   serial ports' full model comes with their driver).
#include <unistd.h>

#include "sim_bus/bus.h"
#include "sim_models/ulp_uart.h"

namespace {

constexpr uint32_t kBase = 0x24041800u;
constexpr uint32_t kThr = 0x00;
constexpr uint32_t kLsr = 0x14;
constexpr uint32_t kLsrThre = 1u << 5;
constexpr uint32_t kLsrTemt = 1u << 6;

int g_output_fd = -1;

uint32_t uart_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    if (offset == kLsr) return kLsrThre | kLsrTemt;
    sim_bus_fail(kBase + offset, "read of an unmodelled ULP UART register");
}

void uart_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    if (offset != kThr) sim_bus_fail(kBase + offset, "write of an unmodelled ULP UART register");
    if (g_output_fd < 0) return;
    const char byte = char(value & 0xFFu);
    ssize_t written = write(g_output_fd, &byte, 1);
    (void)written;
}

}  // namespace

extern "C" {

void sim_ulp_uart_reset(int output_fd) {
    g_output_fd = output_fd;
}

void sim_ulp_uart_map(void) {
    const SimBusRegion region = {"ULP UART", kBase, 0x100, SimBusWidth32, uart_read, uart_write, nullptr};
    sim_bus_map(&region);
}

}  // extern "C"

// The log port's peer: a receive-only terminal at 230,400 baud that passes every byte on to a file
// descriptor (kelu-sim's standard output or its --log file) the moment the byte has arrived.
#include <errno.h>
#include <unistd.h>

#include "sim_endpoints/endpoints.h"
#include "sim_models/uart.h"

namespace {

constexpr uint32_t kLogBaud = 230400;

int g_fd = -1;

void log_tx_byte(void* context, uint8_t byte) {
    (void)context;
    for (;;) {
        const ssize_t n = write(g_fd, &byte, 1);
        if (n == 1 || (n < 0 && errno != EINTR)) return;  // a closed reader loses the log, as a cable would
    }
}

}  // namespace

extern "C" void sim_endpoint_log_attach(int fd) {
    g_fd = fd;
    if (fd < 0) {
        sim_uart_attach(SimUartUlp, nullptr);
        return;
    }
    SimUartEndpoint endpoint = {};
    endpoint.tx_byte = log_tx_byte;
    endpoint.baud = kLogBaud;
    sim_uart_attach(SimUartUlp, &endpoint);
}

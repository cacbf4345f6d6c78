// The log port until the serial control thread and the UART driver arrive:
// a log sink that writes each byte polled to the ULP UART's transmit
// register. Log lines before this step reach no port, as with the real
// serial control.
#include "vorn_hal_serial_control.h"

#include <stddef.h>
#include <stdint.h>

#include "log.h"
#include "vorn_hal_reg.h"

namespace {

constexpr uint32_t kUlpUartThr = 0x24041800u;
constexpr uint32_t kUlpUartLsr = 0x24041814u;
constexpr uint32_t kLsrThre = 1u << 5;

void serial_control_log_sink(const uint8_t* data, size_t size, void* context) {
    (void)context;
    for (size_t i = 0; i < size; ++i) {
        while ((vorn_hal_reg_read32(kUlpUartLsr) & kLsrThre) == 0) {
        }
        vorn_hal_reg_write32(kUlpUartThr, data[i]);
    }
}

}  // namespace

void vorn_hal_serial_control_init(void) {
    vorn_log_add_handler(VornLogHandler{serial_control_log_sink, nullptr});
}

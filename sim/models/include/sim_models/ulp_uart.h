// The ULP UART (the log port), as far as polled transmission goes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void sim_ulp_uart_reset(int output_fd);
void sim_ulp_uart_map(void);

#ifdef __cplusplus
}
#endif

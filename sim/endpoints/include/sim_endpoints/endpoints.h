// What the simulated board's serial ports are wired to: the log port (ULP UART) to a file descriptor, the
// link port (USART0) to a Unix-domain socket whose one client is the host. UART1 stays unconnected.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The log port's peer: a terminal at 230,400 baud 8N1 that writes every byte to fd as it arrives (-1:
 * detached). */
void sim_endpoint_log_attach(int fd);

/** The link port's peer at 11,250,000 baud 8N1 with RTS/CTS: listens on a Unix socket at path (an old
 * socket file is replaced). A connected client is the host; its RTS is asserted while it is connected and
 * the socket takes bytes. Reads of the socket stop while our RTS is deasserted. false (with errno) when the
 * socket cannot be made. Call from host code, before the board runs. */
bool sim_endpoint_link_open(const char* path);
/** Stops the socket thread and removes the socket file. */
void sim_endpoint_link_close(void);
/** Blocks until a client has connected (returns at once if one is). */
void sim_endpoint_link_wait_for_host(void);
/** The host's RTS while connected (default asserted); the control socket can deassert it. */
void sim_endpoint_link_set_host_rts(bool asserted);

#ifdef __cplusplus
}
#endif

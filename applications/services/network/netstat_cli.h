#pragma once

// `netstat [options]`: the IPv6 stack's TCP and UDP control blocks, or its
// memory-pool statistics, once or redrawn every second. lwIP's tables are read
// only under its core lock, and formatted into a string there: nothing is
// printed while the lock is held.

#include <stdbool.h>
#include <stdint.h>

#include "pipe.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETSTAT_CLI_REFRESH_MS 1000u
/** An IPv6 text (46), a colon, a port (5) and the terminator. */
#define NETSTAT_CLI_ADDRESS_SIZE 56u

typedef struct {
    bool continuous;
    bool help;
    bool stats;
} NetstatCliArguments;

/** The command's entry (table row `netstat`). */
void netstat_cli_command_entry(PipeSide* pipe, VornString* args, void* context);

/** Parses the options; prints "Unknown argument: <word>" for a word it does
 * not know and asks for the usage text. */
NetstatCliArguments netstat_cli_parse_arguments(VornString* args);

void netstat_cli_print_command_usage(void);
void netstat_cli_print_pcb_table(void);
void netstat_cli_print_memp_stats(void);

/** The name of a TCP state value, "UNKNOWN" outside 0..10. */
const char* netstat_cli_tcp_state_name(uint32_t state);

/** "address:port" into out (NETSTAT_CLI_ADDRESS_SIZE bytes): "*" for no
 * address or the unspecified one, "*" for port 0. address is an lwIP
 * ip_addr_t, may be null. */
void netstat_cli_format_ip_port(const void* address, uint16_t port, char* out);

#ifdef __cplusplus
}
#endif

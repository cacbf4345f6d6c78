/*
 * Prints the state of the lwIP stack for the netstat command: either the TCP and UDP control
 * blocks or the use of the memory pools. The entry function parses the options, picks one of the
 * two printers and runs it once or in a refresh loop. Both printers collect their rows in a string
 * while they hold lwIP's core lock and print it after the release, so a slow console does not hold
 * up the network. Rows end with an erase-to-end-of-line sequence, which lets the loop redraw over
 * the previous output.
 */
#include "netstat_cli.h"

#include <stdio.h>
#include <string.h>

#include "args.h"
#include "cli_command.h"
#include "cli_commands.h"
#include "lwip/ip_addr.h"
#include "lwip/memp.h"
#include "lwip/priv/memp_priv.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

namespace {

// Indexed by lwIP's enum tcp_state, from CLOSED at 0 to TIME_WAIT at 10, so the order must stay
// the same as there.
const char* const TCP_STATE_NAMES[] = {
    "CLOSED",     "LISTEN",     "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",  "LAST-ACK",     "TIME-WAIT",
};

// lwIP's own pool list, in memp_pools order; its descriptions are compiled
// into the pools only in debugging builds.
const char* const POOL_NAMES[] = {
#define LWIP_MEMPOOL(name, num, size, desc) desc,
#include "lwip/priv/memp_std.h"
};
// POOL_NAMES is indexed with the same i as memp_pools, so a missing name would shift or overrun
// the table.
static_assert(sizeof POOL_NAMES / sizeof POOL_NAMES[0] == MEMP_MAX, "one name per pool");

// Sums the sequence space of a queue: a SYN or FIN takes one number besides the data. Segments of
// 1460 and 1460 bytes and an empty FIN give 2921; an empty queue gives 0.
uint32_t segments_length(const struct tcp_seg* seg) {
    uint32_t total = 0;
    for (; seg != NULL; seg = seg->next) {
        total += seg->len;
        if (TCPH_FLAGS(seg->tcphdr) & (TCP_SYN | TCP_FIN)) total += 1;
    }
    return total;
}

// The caller must hold the core lock, as the pcb and its queues are read directly.
void format_tcp_row(VornString* out, const struct tcp_pcb* pcb) {
    char local[NETSTAT_CLI_ADDRESS_SIZE];
    char foreign[NETSTAT_CLI_ADDRESS_SIZE];
    netstat_cli_format_ip_port(&pcb->local_ip, pcb->local_port, local);
    uint32_t recv_q = 0;
    uint32_t send_q = 0;
    if (pcb->state == CLOSED) {
        netstat_cli_format_ip_port(NULL, 0, foreign);
    } else if (pcb->state == LISTEN) {
        // A listening entry is really the shorter tcp_pcb_listen, so the remote port and the
        // queues must not be read from it. Recv-Q shows the connections waiting to be accepted
        // instead.
        recv_q = ((const struct tcp_pcb_listen*)pcb)->accepts_pending;
        netstat_cli_format_ip_port(NULL, 0, foreign);
    } else {
        netstat_cli_format_ip_port(&pcb->remote_ip, pcb->remote_port, foreign);
        // Only data that the application refused and lwIP still holds is counted, not data already
        // passed up to it.
        recv_q = pcb->refused_data != NULL ? pcb->refused_data->tot_len : 0;
        send_q = segments_length(pcb->unsent) + segments_length(pcb->unacked);
    }
    vorn_string_cat_printf(out, "TCP    %-6lu %-6lu %-22s %-22s %s\e[0K\r\n", (unsigned long)recv_q,
                           (unsigned long)send_q, local, foreign, netstat_cli_tcp_state_name(pcb->state));
}

void format_udp_row(VornString* out, const struct udp_pcb* pcb) {
    char local[NETSTAT_CLI_ADDRESS_SIZE];
    char foreign[NETSTAT_CLI_ADDRESS_SIZE];
    netstat_cli_format_ip_port(&pcb->local_ip, pcb->local_port, local);
    netstat_cli_format_ip_port(&pcb->remote_ip, pcb->remote_port, foreign);
    // A udp_pcb has no queues of its own, so both columns are fixed at 0.
    vorn_string_cat_printf(out, "UDP    %-6lu %-6lu %-22s %-22s\e[0K\r\n", 0ul, 0ul, local, foreign);
}

}  // namespace

const char* netstat_cli_tcp_state_name(uint32_t state) {
    // With 11 names, 10 gives TIME-WAIT and 11 or more gives UNKNOWN.
    if (state >= sizeof TCP_STATE_NAMES / sizeof TCP_STATE_NAMES[0]) return "UNKNOWN";
    return TCP_STATE_NAMES[state];
}

// The buffer out must have NETSTAT_CLI_ADDRESS_SIZE bytes. A null address with port 0 gives "*:*",
// and the any address with port 80 gives "*:80".
void netstat_cli_format_ip_port(const void* address, uint16_t port, char* out) {
    char text[IP6ADDR_STRLEN_MAX] = "*";
    const ip_addr_t* ip = (const ip_addr_t*)address;
    if (ip != NULL && !ip_addr_isany(ip)) {
        if (ip6addr_ntoa_r(ip_2_ip6(ip), text, sizeof text) == NULL) strcpy(text, "?");
    }
    if (port == 0) {
        snprintf(out, NETSTAT_CLI_ADDRESS_SIZE, "%s:*", text);
    } else {
        snprintf(out, NETSTAT_CLI_ADDRESS_SIZE, "%s:%hu", text, port);
    }
}

void netstat_cli_print_command_usage(void) {
    printf("Usage: netstat [options]\r\n");
    printf("Print network stack state.\r\n");
    printf("Options:\r\n");
    printf("  -c, --continuous    Continuous output mode (refresh every 1s)\r\n");
    printf("  -s, --stats         Show lwIP buffer statistics\r\n");
    printf("  -h, --help          Show this help message\r\n");
}

void netstat_cli_print_pcb_table(void) {
    printf("%-6s %-6s %-6s %-22s %-22s %s\e[0K\r\n", "Proto", "Recv-Q", "Send-Q", "Local Address",
           "Foreign Address", "State");
    VornString* text = vorn_string_alloc();
    // The lock covers both walks, since the TCP/IP thread could otherwise unlink or free a pcb in
    // the middle of a list.
    sys_mutex_lock(&lock_tcpip_core);
    for (size_t i = 0; i < NUM_TCP_PCB_LISTS; ++i)
        for (const struct tcp_pcb* pcb = *tcp_pcb_lists[i]; pcb != NULL; pcb = pcb->next)
            format_tcp_row(text, pcb);
    for (const struct udp_pcb* pcb = udp_pcbs; pcb != NULL; pcb = pcb->next) format_udp_row(text, pcb);
    sys_mutex_unlock(&lock_tcpip_core);
    printf("%s", vorn_string_get_cstr(text));
    vorn_string_free(text);
}

void netstat_cli_print_memp_stats(void) {
    printf("%-20s %6s %6s %9s %6s %6s\e[0K\r\n", "Pool", "Used", "Total", "Watermark", "Errors", "%Util");
    VornString* text = vorn_string_alloc();
    sys_mutex_lock(&lock_tcpip_core);
    for (size_t i = 0; i < MEMP_MAX; ++i) {
        const struct stats_mem* stats = memp_pools[i]->stats;
        // Whole percent, rounded down: 3 of 16 gives 300 / 16 = 18. A pool with no elements shows
        // 0 instead of dividing by zero.
        const unsigned long util =
            stats->avail == 0 ? 0ul : (unsigned long)stats->used * 100ul / stats->avail;
        vorn_string_cat_printf(text, "%-20s %6u %6u %9u %6hu %6lu\e[0K\r\n", POOL_NAMES[i],
                               (unsigned)stats->used, (unsigned)stats->avail, (unsigned)stats->max,
                               (unsigned short)stats->err, util);
    }
    sys_mutex_unlock(&lock_tcpip_core);
    printf("%s", vorn_string_get_cstr(text));
    vorn_string_free(text);
}

NetstatCliArguments netstat_cli_parse_arguments(VornString* args) {
    NetstatCliArguments parsed = {false, false, false};
    // Leading blanks are not an empty first word: options after them count.
    vorn_string_trim(args, " ");
    VornString* word = vorn_string_alloc();
    while (args_read_string_and_trim(args, word)) {
        const char* w = vorn_string_get_cstr(word);
        if (strcmp(w, "-c") == 0 || strcmp(w, "--continuous") == 0) {
            parsed.continuous = true;
        } else if (strcmp(w, "-s") == 0 || strcmp(w, "--stats") == 0) {
            parsed.stats = true;
        } else if (strcmp(w, "-h") == 0 || strcmp(w, "--help") == 0) {
            parsed.help = true;
        } else {
            printf("Unknown argument: %s\r\n", w);
            // The first unknown word ends parsing and turns the run into help, so "-c foo" prints
            // the complaint and the usage but no table. Joined options such as "-cs" are unknown
            // too.
            parsed.help = true;
            break;
        }
    }
    vorn_string_free(word);
    return parsed;
}

void netstat_cli_command_entry(PipeSide* pipe, VornString* args, void* context) {
    (void)context;
    const NetstatCliArguments parsed = netstat_cli_parse_arguments(args);
    if (parsed.help) {
        netstat_cli_print_command_usage();
        return;
    }
    void (*printer)(void) = parsed.stats ? netstat_cli_print_memp_stats : netstat_cli_print_pcb_table;
    if (!parsed.continuous) {
        printer();
        return;
    }
    for (;;) {
        // The loop ends when the pipe breaks or the user sends ETX (Ctrl+C), checked before each
        // redraw and again during the sleep.
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) return;
        // The cursor goes home without clearing the screen, which avoids flicker; after the rows,
        // the erase-below sequence removes what a longer earlier table left.
        printf("\e[1;1H");
        printer();
        printf("\e[0J");
        fflush(stdout);
        if (cli_commands_sleep_or_stop(pipe, NETSTAT_CLI_REFRESH_MS)) return;
    }
}

/*
 * lwIP options of the KELU Pane radio coprocessor firmware.
 *
 * The stack carries the Matter device's traffic over the Wi-Fi station:
 * IPv6 only, one Ethernet-framed interface, raw and UDP/TCP PCB APIs used
 * under the core lock from other threads. Everything not set here keeps
 * lwIP's default from opt.h. The same file serves the q47 and sim builds.
 */
#ifndef KELU_LWIPOPTS_H
#define KELU_LWIPOPTS_H

#include <stddef.h>

/* ---------- Operating system ---------- */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
/*
 * Threads outside "LwipWorker" (Wi-Fi, Matter, netstat) take the core lock
 * and call lwIP directly instead of queueing every call.
 */
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0

#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 2048
#define TCPIP_THREAD_PRIO 2
/*
 * Small on purpose: received frames are posted without waiting, so a full
 * mailbox drops the frame instead of holding up the chip SDK's thread.
 */
#define TCPIP_MBOX_SIZE 6
#define DEFAULT_THREAD_STACKSIZE 2048
#define DEFAULT_RAW_RECVMBOX_SIZE 6
#define DEFAULT_UDP_RECVMBOX_SIZE 6
#define DEFAULT_TCP_RECVMBOX_SIZE 6
#define DEFAULT_ACCEPTMBOX_SIZE 6

/*
 * Run-time checks of lwIP's threading rule, in the port (lwip_glue): a call
 * into the stack must come from "LwipWorker" or from a thread that holds the
 * core lock, never from an interrupt.
 */
#ifdef __cplusplus
extern "C" {
#endif
void lwip_glue_assert_core_locked(void);
void lwip_glue_mark_tcpip_thread(void);
void* lwip_glue_heap_malloc(size_t size);
void* lwip_glue_heap_calloc(size_t count, size_t size);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() lwip_glue_assert_core_locked()
#define LWIP_MARK_TCPIP_THREAD() lwip_glue_mark_tcpip_thread()

/* ---------- Memory ---------- */
/* Pool elements hold pointers: align them to the pointer size of the build. */
#define MEM_ALIGNMENT __SIZEOF_POINTER__
/* lwIP's heap requests (PBUF_RAM and the like) go to the system heap. */
#define MEM_LIBC_MALLOC 1
/*
 * Through the port, which refuses a request (lwIP then drops the packet)
 * while the system heap runs low, where the heap itself would stop the
 * system; lwIP's frees are plain frees.
 */
#define mem_clib_malloc lwip_glue_heap_malloc
#define mem_clib_calloc lwip_glue_heap_calloc
#define mem_clib_free free
#define MEMP_MEM_MALLOC 0
#define MEMP_OVERFLOW_CHECK 0

/*
 * Fixed pools. A pool buffer holds 1500 bytes after its header, so a full
 * 1514-byte Ethernet frame from the air takes two of them.
 */
#define PBUF_POOL_SIZE 32
#define PBUF_POOL_BUFSIZE 1500
#define MEMP_NUM_PBUF 16
#define MEMP_NUM_RAW_PCB 2
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_TCP_PCB 4
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_TCP_SEG 9
/* No IPv6 reassembly or fragmentation buffers: see TCP_MSS. */
#define MEMP_NUM_REASSDATA 0
#define MEMP_NUM_FRAG_PBUF 0
#define MEMP_NUM_NETBUF 2
#define MEMP_NUM_NETCONN 0
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_TCPIP_MSG_INPKT 12
/* Exactly the stack's own cyclic timers: TCP, ND, IPv6 reassembly, MLD. */
#define MEMP_NUM_SYS_TIMEOUT 4
#define MEMP_NUM_ND6_QUEUE 8
#define MEMP_NUM_MLD6_GROUP 4

/* ---------- Protocols ---------- */
#define LWIP_IPV4 0
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DNS 0
#define LWIP_IGMP 0
#define LWIP_ALTCP 0

/* ---------- IPv6 ---------- */
/* The link-local address plus room for the addresses SLAAC forms from router prefixes. */
#define LWIP_IPV6_NUM_ADDRESSES 5
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_MLD 1
#define LWIP_ND6_QUEUEING 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
/*
 * Reassembly keeps its bookkeeping inside the fragment header's 8 bytes,
 * which holds on the 32-bit chip; with 64-bit pointers (the simulator) it
 * does not fit and lwIP must copy the header aside instead.
 */
#if __SIZEOF_POINTER__ > 4
#define IPV6_FRAG_COPYHEADER 1
#endif
#define LWIP_IPV6_DHCP6 0

/*
 * The cyclic timer intervals in milliseconds (TCP 250, ND 1000, IPv6
 * reassembly 1000, MLD 100) are lwIP's fixed defaults; only TCP's can be
 * set, and it is set to the same value to keep it pinned.
 */
#define TCP_TMR_INTERVAL 250

/* ---------- TCP ---------- */
/*
 * Segments fit the IPv6 minimum MTU (1280 - 40 IPv6 - 20 TCP), so TCP never
 * needs fragmentation, for which this configuration keeps no buffers.
 */
#define TCP_MSS 1220
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (2 * TCP_MSS)
/*
 * With 32 pool buffers shared by every connection, segments that arrive out
 * of order are dropped and retransmitted rather than held.
 */
#define TCP_QUEUE_OOSEQ 0
/* Lets a listener bound the connections it has not accepted yet. */
#define TCP_LISTEN_BACKLOG 1
#define LWIP_TCP_KEEPALIVE 0

/* ---------- Sequential APIs ---------- */
/* Netconn compiles for the tcpip API messages; the firmware uses the raw PCB APIs. */
#define LWIP_NETCONN 1
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

/* ---------- Network interfaces ---------- */
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0

/* ---------- Statistics (netstat reads lwip_stats) ---------- */
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define LINK_STATS 1
#define MEMP_STATS 1
#define SYS_STATS 1
#define IP6_STATS 1
#define ICMP6_STATS 1
#define ND6_STATS 1
#define MLD6_STATS 1
#define IP6_FRAG_STATS 1
#define UDP_STATS 1
#define TCP_STATS 1

#endif /* KELU_LWIPOPTS_H */

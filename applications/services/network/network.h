#pragma once

// The network stack's start: a start-up hook runs lwIP's tcpip_init and
// publishes record "network" once the stack's thread "LwipWorker" runs.
// The record carries no data; it only marks that the stack is up, so that
// the Wi-Fi service adds its interface to a running stack.

#ifdef __cplusplus
extern "C" {
#endif

/** The network service's handle. It has no definition: record "network"
 * carries a null pointer of this type. */
typedef struct Network Network;

/** Start-up hook: starts lwIP, waits until "LwipWorker" runs, then creates
 * record "network". */
void network_on_system_start(void);

/** lwIP's tcpip_init completion, run first thing on "LwipWorker": releases
 * the start-up semaphore it is given. A null semaphore stops the system
 * ("vorn_assert failed"). */
void network_tcpip_init_done_callback(void* semaphore);

/** Per-thread set-up for a thread that will use the network; this system
 * needs none. */
void network_init_current_thread(Network* network);

#ifdef __cplusplus
}
#endif

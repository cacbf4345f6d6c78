// The network stack's start-up hook.
#include "network.h"

#include "check.h"
#include "lwip/tcpip.h"
#include "record.h"
#include "vorn_semaphore.h"

// A failed release would leave the start-up hook waiting forever, so it stops the system instead.
extern "C" void network_tcpip_init_done_callback(void* semaphore) {
    vorn_assert(semaphore != nullptr);
    vorn_check(vorn_semaphore_release(static_cast<VornSemaphore*>(semaphore)) == VornStatusOk);
}

extern "C" void network_on_system_start(void) {
    // Made with a maximum of one and none available, so the acquire below blocks until the
    // callback releases it from the stack's thread.
    VornSemaphore* started = vorn_semaphore_alloc(1, 0);
    tcpip_init(network_tcpip_init_done_callback, started);
    vorn_check(vorn_semaphore_acquire(started, VornWaitForever) == VornStatusOk);
    vorn_semaphore_free(started);
    vorn_record_create("network", nullptr);
}

extern "C" void network_init_current_thread(Network* network) {
    (void)network;
}

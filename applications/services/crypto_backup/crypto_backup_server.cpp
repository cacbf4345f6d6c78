// The key-store backup server on channel CryptoBackup.
//
// The link's receive thread takes the access semaphore, copies the request
// and starts a "CryptoBackup" worker for it; the reaper's clean-up of that
// worker gives the semaphore back. So requests are served strictly one
// after another, and a request that arrives while one is served holds the
// receive thread (and the host, by flow control) until it is done.
//
// The server works on raw flash bytes, not on keys: a backup is the key-store
// area byte for byte, private keys included, and a restore writes the same
// bytes back. The linked host is trusted with that, as with every channel;
// what it cannot do is write outside the key-store area: every write is
// bounded to it. Flash contents never go to the log.

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "chip_sdk/sl_si91x_common_flash.h"
#include "crypto_backup_server_i.h"
#include "kernel.h"
#include "log.h"
#include "record.h"

static_assert(sizeof(CryptoBackupEvent) == 524, "the message is 524 bytes on the wire");

CryptoBackupServer crypto_backup_server;

namespace {

const char* const kIntercomRecord = "intercom";
// The worker waits on it: the common flash answers only once the Wi-Fi service has started the processor.
const char* const kWifiRecord = "wifi";

void reply(CryptoBackupServer* instance, CryptoBackupEvent* event, CryptoBackupCmd cmd) {
    memset(event, 0, sizeof *event);
    event->cmd = cmd;
    crypto_backup_server_tx(instance, event);
}

void read_area(CryptoBackupServer* instance, CryptoBackupEvent* event) {
    VORN_LOG_D(CRYPTO_BACKUP_TAG, "Get command received");
    reply(instance, event, CryptoBackupCmdAsk);
    vorn_delay_ms(CRYPTO_BACKUP_PACKET_PAUSE_MS);
    uint8_t packets = 0;
    long sent = 0;
    for (uint32_t address = 0; address < CRYPTO_BACKUP_AREA_SIZE; address += CRYPTO_BACKUP_DATA_MAX) {
        memset(event, 0, sizeof *event);
        const sl_status_t status =
            sl_si91x_command_to_read_common_flash(address, CRYPTO_BACKUP_DATA_MAX, event->data);
        if (status != SL_STATUS_OK) {
            VORN_LOG_E(CRYPTO_BACKUP_TAG, "Failed to read from NWP flash: 0x%08lx", (unsigned long)status);
            // A Nack ends the transfer for the host: without it a short backup looks like a stall.
            reply(instance, event, CryptoBackupCmdNack);
            return;
        }
        event->cmd = CryptoBackupCmdRead;
        event->data_size = CRYPTO_BACKUP_DATA_MAX;
        crypto_backup_server_tx(instance, event);
        packets++;
        sent += CRYPTO_BACKUP_DATA_MAX;
        VORN_LOG_T(CRYPTO_BACKUP_TAG, "Transmitted %d packets, %ld  bytes", (int)packets, sent);
        vorn_delay_ms(CRYPTO_BACKUP_PACKET_PAUSE_MS);
    }
}

CryptoBackupCmd write_area(const uint8_t* request, uint32_t request_size) {
    VORN_LOG_D(CRYPTO_BACKUP_TAG, "Set command received");
    uint32_t address = 0;
    uint32_t data_size = 0;
    memcpy(&address, request + offsetof(CryptoBackupEvent, address), sizeof address);
    memcpy(&data_size, request + offsetof(CryptoBackupEvent, data_size), sizeof data_size);
    const uint32_t payload = request_size - CRYPTO_BACKUP_HEADER_SIZE;
    if (data_size > CRYPTO_BACKUP_DATA_MAX || data_size > payload) {
        VORN_LOG_E(CRYPTO_BACKUP_TAG, "Write of %lu bytes refused", (unsigned long)data_size);
        return CryptoBackupCmdNack;
    }
    // The host names the address: only the key-store area is its to write.
    if ((uint64_t)address + data_size > CRYPTO_BACKUP_AREA_SIZE) {
        VORN_LOG_E(CRYPTO_BACKUP_TAG, "Write of %lu bytes at 0x%08lx outside the key store refused",
                   (unsigned long)data_size, (unsigned long)address);
        return CryptoBackupCmdNack;
    }
    const sl_status_t status = sl_si91x_command_to_write_common_flash(
        address, request + CRYPTO_BACKUP_HEADER_SIZE, (uint16_t)data_size, 0);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(CRYPTO_BACKUP_TAG, "Failed to write to NWP flash: 0x%08lx", (unsigned long)status);
        return CryptoBackupCmdNack;
    }
    return CryptoBackupCmdAsk;
}

// Both partitions: the device's TLS and Matter identity goes with the user data.
CryptoBackupCmd wipe_area(void) {
    VORN_LOG_D(CRYPTO_BACKUP_TAG, "User Data Wipe command received");
    const sl_status_t status =
        sl_si91x_command_to_write_common_flash(0, NULL, (uint16_t)CRYPTO_BACKUP_AREA_SIZE, 1);
    if (status != SL_STATUS_OK) {
        VORN_LOG_E(CRYPTO_BACKUP_TAG, "Failed to wipe NWP flash: 0x%08lx", (unsigned long)status);
        return CryptoBackupCmdNack;
    }
    VORN_LOG_D(CRYPTO_BACKUP_TAG, "Wiped NWP flash");
    return CryptoBackupCmdAsk;
}

void serve(CryptoBackupServer* instance, CryptoBackupEvent* event) {
    CryptoBackupCmd cmd = 0;
    memcpy(&cmd, instance->buffer, sizeof cmd);
    VORN_LOG_D(CRYPTO_BACKUP_TAG, "Cmd: %d", (int)cmd);
    switch (cmd) {
        case CryptoBackupCmdRead:
            read_area(instance, event);
            break;
        case CryptoBackupCmdWrite:
            reply(instance, event, write_area(instance->buffer, instance->buffer_size));
            break;
        case CryptoBackupCmdNwpInit:
            VORN_LOG_D(CRYPTO_BACKUP_TAG, "NWP Init command received");
            reply(instance, event, CryptoBackupCmdAsk);
            break;
        case CryptoBackupCmdNwpDeinit:
            VORN_LOG_D(CRYPTO_BACKUP_TAG, "NWP Deinit command received");
            reply(instance, event, CryptoBackupCmdAsk);
            break;
        case CryptoBackupCmdUserDataWipe:
            reply(instance, event, wipe_area());
            break;
        default:
            VORN_LOG_E(CRYPTO_BACKUP_TAG, "Unknown command: %d", (int)cmd);
            reply(instance, event, CryptoBackupCmdError);
            break;
    }
}

}  // namespace

extern "C" {

void crypto_backup_server_init(void) {
    CryptoBackupServer* instance = &crypto_backup_server;
    VORN_LOG_I(CRYPTO_BACKUP_TAG, "Server Init");
    instance->access_semaphore = vorn_semaphore_alloc(1, 1);
    instance->buffer = NULL;
    instance->buffer_size = 0;
    Intercom* intercom = (Intercom*)vorn_record_open(kIntercomRecord);
    instance->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdCryptoBackup,
                                                  crypto_backup_server_rx_callback, instance);
}

void crypto_backup_server_rx_callback(const void* data, size_t size, void* context) {
    CryptoBackupServer* instance = (CryptoBackupServer*)context;
    vorn_check(data != NULL && instance != NULL);
    if (size < CRYPTO_BACKUP_HEADER_SIZE || size > sizeof(CryptoBackupEvent)) {
        VORN_LOG_E(CRYPTO_BACKUP_TAG, "Dropped frame of %u bytes", (unsigned)size);
        return;
    }
    vorn_check(vorn_semaphore_acquire(instance->access_semaphore, VornWaitForever) == VornStatusOk);
    instance->buffer_size = (uint32_t)size;
    instance->buffer = (uint8_t*)malloc(size);
    vorn_check(instance->buffer != NULL);
    memcpy(instance->buffer, data, size);
    crypto_backup_server_startup(instance);
}

void crypto_backup_server_startup(CryptoBackupServer* instance) {
    vorn_check(instance != NULL);
    VornThread* thread = vorn_thread_alloc_ex("CryptoBackup", CRYPTO_BACKUP_WORKER_STACK,
                                              crypto_backup_server_thread_callback, instance);
    vorn_thread_set_state_callback(thread, crypto_backup_server_thread_state_callback);
    VORN_LOG_T(CRYPTO_BACKUP_TAG, "Starting thread");
    vorn_thread_start(thread);
}

int32_t crypto_backup_server_thread_callback(void* context) {
    CryptoBackupServer* instance = (CryptoBackupServer*)context;
    vorn_check(instance != NULL && instance->buffer != NULL);
    VORN_LOG_D(CRYPTO_BACKUP_TAG, "Start");
    (void)vorn_record_open(kWifiRecord);
    CryptoBackupEvent* event = (CryptoBackupEvent*)calloc(1, sizeof(CryptoBackupEvent));
    vorn_check(event != NULL);
    serve(instance, event);
    free(event);
    VORN_LOG_D(CRYPTO_BACKUP_TAG, "Stopping thread");
    vorn_record_close(kWifiRecord);
    return 0;
}

// Runs in the reaper once the worker's task is gone: the only moment its object may be freed, and the
// moment the next request may start.
void crypto_backup_server_thread_state_callback(VornThread* thread, VornThreadState state, void* context) {
    (void)context;
    vorn_check(thread != NULL);
    if (state != VornThreadStateStopped) return;
    CryptoBackupServer* instance = &crypto_backup_server;
    vorn_thread_free(thread);
    VORN_LOG_D(CRYPTO_BACKUP_TAG, "Stop");
    free(instance->buffer);
    instance->buffer = NULL;
    instance->buffer_size = 0;
    vorn_check(vorn_semaphore_release(instance->access_semaphore) == VornStatusOk);
}

void crypto_backup_server_tx(CryptoBackupServer* instance, const CryptoBackupEvent* event) {
    vorn_check(instance != NULL && event != NULL);
    if (intercom_tx(instance->intercom_ch, event, sizeof *event, VornWaitForever) != sizeof *event)
        vorn_crash("Failed to send data");
}

}  // extern "C"

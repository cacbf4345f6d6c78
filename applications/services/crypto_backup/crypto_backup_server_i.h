#pragma once

// The backup server's records and steps, shared with its tests.
//
// `CryptoBackupEvent` is the message both ways, little-endian: cmd (u32),
// address (u32), data_size (u32), then 512 data bytes. The host may send
// only the 12-byte header and the payload it carries; every reply is the
// whole 524 bytes, zeroed except for the fields it names.

#include <stddef.h>
#include <stdint.h>

#include "crypto_backup_server.h"
#include "intercom.h"
#include "thread.h"
#include "vorn_semaphore.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_TAG "CryptoBackupServer"

#define CRYPTO_BACKUP_DATA_MAX 512u
#define CRYPTO_BACKUP_HEADER_SIZE 12u
/** The key store's two partitions, 0x0000..0x4FFF of the common flash. */
#define CRYPTO_BACKUP_AREA_SIZE 0x5000u
#define CRYPTO_BACKUP_PACKET_PAUSE_MS 10u
#define CRYPTO_BACKUP_WORKER_STACK 2048u

typedef uint32_t CryptoBackupCmd;
enum {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4, /**< erases the whole area, device identity included */
    CryptoBackupCmdAsk = 5,          /**< the acknowledge */
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFFu,
};

typedef struct __attribute__((packed)) {
    CryptoBackupCmd cmd;
    uint32_t address;   /**< common-flash address of a Write; 0 in replies */
    uint32_t data_size; /**< valid bytes in data */
    uint8_t data[CRYPTO_BACKUP_DATA_MAX];
} CryptoBackupEvent;

typedef struct {
    IntercomChannel* intercom_ch;
    VornSemaphore* access_semaphore; /**< taken from receipt until the worker is cleaned up */
    uint32_t buffer_size;            /**< bytes of the request being served, 0 when idle */
    uint8_t* buffer;                 /**< heap copy of that request, null when idle */
} CryptoBackupServer;

extern CryptoBackupServer crypto_backup_server;

void crypto_backup_server_rx_callback(const void* data, size_t size, void* context);
void crypto_backup_server_startup(CryptoBackupServer* instance);
int32_t crypto_backup_server_thread_callback(void* context);
void crypto_backup_server_thread_state_callback(VornThread* thread, VornThreadState state, void* context);
void crypto_backup_server_tx(CryptoBackupServer* instance, const CryptoBackupEvent* event);

#ifdef __cplusplus
}
#endif

#pragma once

// The key-store backup server on channel CryptoBackup: the host reads the
// whole key-store area of the network processor's common flash, writes raw
// bytes back into it and erases it. A start-up hook; each request is served
// by a short-lived "CryptoBackup" thread, one at a time.

#ifdef __cplusplus
extern "C" {
#endif

/** Start-up hook: opens the channel (returns once the link is synchronised). */
void crypto_backup_server_init(void);

#ifdef __cplusplus
}
#endif

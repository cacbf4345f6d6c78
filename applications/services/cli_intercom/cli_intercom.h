#pragma once

// The shell over the link: service "CliIntercomSrv" gives the host one
// interactive shell at a time on the intercom channel Cli, over the main
// command registry (record "cli"). Its object is published as record
// "cli_intercom"; nothing else in the system calls it.
//
// Channel Cli carries one message per frame: a status byte (bits 7-6 the
// type, bits 5-0 the payload length, 0 to 63), then the payload. Spawn (0x00)
// opens a shell, Disconnect (0x40) ends it, Data (0x80 | length) carries
// keystrokes to the device and terminal output to the host.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Thread body of "CliIntercomSrv" (2048-byte stack); never returns. */
int32_t cli_intercom_srv(void* context);

#ifdef __cplusplus
}
#endif

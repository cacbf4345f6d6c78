#pragma once

// The intercom: the framed serial link to the host on USART0. One object,
// published as record "intercom", owned by thread "IntercomSrv". Services
// open a channel on it (which returns only once the link is synchronised)
// and send with intercom_tx; the host's frames reach each channel's receive
// callback on thread "IntercomRxSrv". Every link error is final: the link
// stops for good, the rest of the system keeps running.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "intercom_frame.h"
#include "vorn_state.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

typedef uint8_t IntercomStatus;
enum {
    IntercomStatusOk = 0,           /**< synchronised, link running */
    IntercomStatusUnknown = 1,      /**< before and during synchronisation */
    IntercomStatusErrorSync = 2,    /**< synchronisation failed */
    IntercomStatusErrorFraming = 3, /**< an invalid frame was received */
    IntercomStatusErrorTimeout = 4, /**< a frame was not sent within 1000 ms */
};

typedef uint8_t IntercomChannelId;
enum {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMax = 11, /**< the link's own meta channel */
};

/** One valid host frame of the channel, on "IntercomRxSrv"; size 0..1019.
 * The data lives in the link's receive buffer: valid only until return. A
 * callback that blocks stalls every channel. */
typedef void (*IntercomRxCallback)(const void* data, size_t size, void* context);

/** Thread body of "IntercomSrv" (2048-byte stack); never returns. */
int32_t intercom_srv(void* context);

/** The link's status cell: one byte holding an IntercomStatus. */
VornState* intercom_get_state(Intercom* intercom);

/** Binds the callback (null: send-only), announces the channel to the host
 * and returns it; waits without limit for synchronisation. Fatal: null
 * object, id above 10. There is no close. */
IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId id, IntercomRxCallback callback,
                                       void* context);

/** Sends data as frames of at most 1019 bytes (no marker joins them) once
 * the host has announced the channel; returns the bytes handed to the link:
 * data_size, less when timeout_ms ran out, 0 when the host never announced
 * the channel in time. VornWaitForever waits as long as it takes; after a
 * link error such a send never returns, a finite one returns what it got.
 * The data is copied before each frame's turn ends. Not from an interrupt.
 * Fatal: null channel or data, size 0. */
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms);

/** The log name of a channel ("Wifi" for WifiControl); ids 0..10. */
const char* intercom_channel_get_name(IntercomChannelId id);

#ifdef __cplusplus
}
#endif

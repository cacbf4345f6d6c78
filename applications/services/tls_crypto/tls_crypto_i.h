#pragma once

// The TLS crypto service "TlsCryptoSrv": its instance and steps, shared with
// its tests.

#include <stddef.h>
#include <stdint.h>

#include "event_loop.h"
#include "intercom.h"
#include "tls_crypto_common.h"
#include "vorn_semaphore.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_CRYPTO_TAG "TlsCrypto"

enum {
    TlsCryptoCustomEventRequest = 1, /**< a request waits in `request` */
};

typedef struct {
    VornEventLoop* event_loop;
    IntercomChannel* intercom_ch;
    VornSemaphore* request_semaphore; /**< taken from receipt until the answer is sent */
    TlsCryptoRequest request;
    TlsCryptoResponse response;
} TlsCrypto;

typedef TlsCryptoStatus (*TlsCryptoRequestHandler)(const TlsCryptoRequest* request,
                                                   TlsCryptoResponse* response);

int32_t tls_crypto_srv(void* context);
/** Returns once the link is synchronised and the channel is open. */
TlsCrypto* tls_crypto_alloc(void);
void tls_crypto_intercom_rx_callback(const void* data, size_t size, void* context);
void tls_crypto_custom_event_callback(uint32_t events, void* context);
void tls_crypto_handle_request(TlsCrypto* instance);
TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response);
TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request,
                                                        TlsCryptoResponse* response);
void tls_crypto_send_response(TlsCrypto* instance);
void tls_crypto_log_response_status(const TlsCryptoResponse* response);

extern const TlsCryptoRequestHandler tls_crypto_request_handlers[TlsCryptoRequestTypeMax];

#ifdef __cplusplus
}
#endif

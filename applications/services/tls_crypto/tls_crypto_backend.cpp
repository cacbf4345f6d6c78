// Thread body of "TlsCryptoSrv": the host's certificate and signing requests
// on channel TlsCrypto, one at a time, answered from the key store's Main
// partition. The private keys stay on the device; nothing is written here.
//
// The link's receive thread copies a request in under the request semaphore
// and raises an event; this thread handles it, answers and gives the
// semaphore back, so a second request waits in the receive thread (and holds
// the host back by flow control) until the first is answered.
//
// The host is trusted through the link: any linked host may have the device
// sign any message with the TLS keys. Only the two TLS keys can be used: a
// key id past the device's is refused, so the host cannot reach other
// EcdsaPriv256 keys of the store.

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "log.h"
#include "record.h"
#include "tls_crypto_i.h"
#include "vorn_hal_crypto.h"
#include "vorn_hal_crypto_storage.h"

const TlsCryptoRequestHandler tls_crypto_request_handlers[TlsCryptoRequestTypeMax] = {
    tls_crypto_get_certificate_request_handler,
    tls_crypto_sign_message_request_handler,
};

namespace {

// Only the two TLS keys are the host's to use.
bool key_id_valid(TlsCryptoKeyId key_id) {
    if (key_id < TlsCryptoKeyIdMax) return true;
    VORN_LOG_E(TLS_CRYPTO_TAG, "Refused request with unknown key id %u", (unsigned)key_id);
    return false;
}

uint32_t key_store_id(TlsCryptoKeyId key_id) {
    return TLS_CRYPTO_KEY_STORE_ID_BASE + key_id;
}

}  // namespace

TlsCrypto* tls_crypto_alloc(void) {
    TlsCrypto* instance = (TlsCrypto*)calloc(1, sizeof(TlsCrypto));
    vorn_check(instance != NULL);
    instance->event_loop = vorn_event_loop_alloc();
    vorn_event_loop_set_custom_event_callback(instance->event_loop, tls_crypto_custom_event_callback,
                                              instance);
    instance->request_semaphore = vorn_semaphore_alloc(1, 1);
    Intercom* intercom = (Intercom*)vorn_record_open("intercom");
    instance->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdTlsCrypto,
                                                  tls_crypto_intercom_rx_callback, instance);
    return instance;
}

int32_t tls_crypto_srv(void* context) {
    (void)context;
    TlsCrypto* instance = tls_crypto_alloc();
    vorn_event_loop_run(instance->event_loop);
    vorn_crash("Fatal Error");
}

void tls_crypto_intercom_rx_callback(const void* data, size_t size, void* context) {
    TlsCrypto* instance = (TlsCrypto*)context;
    vorn_check(data != NULL && instance != NULL);
    if (size != sizeof(TlsCryptoRequest)) {
        VORN_LOG_E(TLS_CRYPTO_TAG, "Dropped request of %u bytes", (unsigned)size);
        return;
    }
    vorn_check(vorn_semaphore_acquire(instance->request_semaphore, VornWaitForever) == VornStatusOk);
    memcpy(&instance->request, data, sizeof instance->request);
    vorn_event_loop_set_custom_event(instance->event_loop, TlsCryptoCustomEventRequest);
}

void tls_crypto_custom_event_callback(uint32_t events, void* context) {
    TlsCrypto* instance = (TlsCrypto*)context;
    vorn_check(instance != NULL);
    if (events & TlsCryptoCustomEventRequest) tls_crypto_handle_request(instance);
}

void tls_crypto_handle_request(TlsCrypto* instance) {
    vorn_check(instance != NULL);
    const TlsCryptoRequest* request = &instance->request;
    if (request->type >= TlsCryptoRequestTypeMax) {
        VORN_LOG_E(TLS_CRYPTO_TAG, "Dropped request with unknown type %u", (unsigned)request->type);
        vorn_check(vorn_semaphore_release(instance->request_semaphore) == VornStatusOk);
        return;
    }
    // Every answer starts blank: bytes of an earlier answer never go out again.
    TlsCryptoResponse* response = &instance->response;
    memset(response, 0, sizeof *response);
    response->type = request->type;
    response->id = request->id;
    response->status = tls_crypto_request_handlers[request->type](request, response);
    tls_crypto_log_response_status(response);
    tls_crypto_send_response(instance);
    vorn_check(vorn_semaphore_release(instance->request_semaphore) == VornStatusOk);
}

TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response) {
    vorn_check(request != NULL && response != NULL);
    if (!key_id_valid(request->key_id)) return TlsCryptoStatusErrorInternal;
    VornHalCryptoKey* certificate = NULL;
    if (vorn_hal_crypto_storage_read(&certificate, VornHalCryptoPartitionMain,
                                     VornHalCryptoKeyTypeCrtDerEcdsa256,
                                     key_store_id(request->key_id)) != VornHalCryptoStatusOk)
        return TlsCryptoStatusErrorInternal;
    if (certificate->length > TLS_CRYPTO_CERTIFICATE_MAX) {
        vorn_hal_crypto_key_free(certificate);
        return TlsCryptoStatusErrorInternal;
    }
    memcpy(response->get_cert.certificate.bytes, certificate->data, certificate->length);
    response->get_cert.certificate.length = certificate->length;
    vorn_hal_crypto_key_free(certificate);
    return TlsCryptoStatusOk;
}

TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request,
                                                        TlsCryptoResponse* response) {
    vorn_check(request != NULL && response != NULL);
    const uint32_t message_length = request->sign_message.message.length;
    if (message_length > TLS_CRYPTO_MESSAGE_MAX) return TlsCryptoStatusErrorInternal;
    if (!key_id_valid(request->key_id)) return TlsCryptoStatusErrorInternal;
    VornHalCryptoKey* key = NULL;
    if (vorn_hal_crypto_storage_read(&key, VornHalCryptoPartitionMain, VornHalCryptoKeyTypeEcdsaPriv256,
                                     key_store_id(request->key_id)) != VornHalCryptoStatusOk)
        return TlsCryptoStatusErrorInternal;
    // Provisioned stores may hold the key in the clear; it still serves.
    if (!vorn_hal_crypto_key_is_wrapped(key)) VORN_LOG_W(TLS_CRYPTO_TAG, "Using unwrapped private key");
    VornHalCryptoEcdsaSign* signer = NULL;
    if (vorn_hal_crypto_ecdsa_sign_init(&signer, VornHalCryptoEcdsaModeSha256, key) !=
        VornHalCryptoStatusOk) {
        vorn_hal_crypto_key_free(key);
        return TlsCryptoStatusErrorInternal;
    }
    size_t signature_length = TLS_CRYPTO_SIGNATURE_CAPACITY;
    const VornHalCryptoStatus status =
        vorn_hal_crypto_ecdsa_sign(signer, request->sign_message.message.bytes, (uint16_t)message_length,
                                   response->sign_message.signature.bytes, &signature_length);
    vorn_hal_crypto_ecdsa_sign_deinit(signer);
    vorn_hal_crypto_key_free(key);
    if (status != VornHalCryptoStatusOk) return TlsCryptoStatusErrorInternal;
    response->sign_message.signature.length = (uint32_t)signature_length;
    return TlsCryptoStatusOk;
}

void tls_crypto_send_response(TlsCrypto* instance) {
    vorn_check(instance != NULL);
    vorn_check(intercom_tx(instance->intercom_ch, &instance->response, sizeof instance->response,
                           VornWaitForever) == sizeof instance->response);
}

void tls_crypto_log_response_status(const TlsCryptoResponse* response) {
    vorn_check(response != NULL && response->type < TlsCryptoRequestTypeMax);
    const char* name = request_type_names[response->type];
    if (response->status == TlsCryptoStatusOk) {
        VORN_LOG_D(TLS_CRYPTO_TAG, "%s OK", name);
    } else {
        VORN_LOG_E(TLS_CRYPTO_TAG, "%s (%hu) failed with error: %d", name, (unsigned short)response->id,
                   (int)response->status);
    }
}

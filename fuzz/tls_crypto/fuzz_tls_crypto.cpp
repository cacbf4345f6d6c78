// Fuzz target "tls_crypto": the TlsCrypto channel's requests, through the service's receive callback and
// request handling in its own thread (fuzz_service_thread.h), over the key store in the simulated network
// processor's flash, filled once: a 300-byte certificate for the intermediate key, an 801-byte one (too
// long to send) for the device key, and the device key's private key, wrapped.
//
// The answers are taken where the service sends them (intercom_tx, wrapped at link time). Checked for each
// message: one of another size than a request, or of an unknown type, gets no answer and leaves the
// request lock free; any other gets exactly one 808-byte answer with the request's type and id, whose
// status is what the store holds (a certificate for key 0 only, a signature with key 1 only, messages up to
// 800 bytes), with the certificate's exact bytes or a signature of 8..80 bytes, and every byte after what
// the answer carries zero (nothing of an earlier answer goes out again).
//
// Input: messages as fuzz/support/fuzz_frames.h describes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_frames.h"
#include "fuzz_service_thread.h"
#include "hal_board.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_crypto.h"
#include "netproc/netproc_flash.h"
#include "record.h"
#include "sim_models/flash.h"
#include "tls_crypto_i.h"
#include "vorn_hal_crypto.h"
#include "vorn_hal_crypto_storage.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kCertificateSize = 300;

TlsCrypto g_service_state;
FuzzServiceThread* g_service;
std::vector<Bytes> g_answers;
Bytes g_certificate;
uint8_t g_channel_storage;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_tls_crypto: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 7);
    return out;
}

void store(VornHalCryptoKey* key, uint32_t id) {
    if (vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, id, nullptr) !=
        VornHalCryptoStatusOk)
        fail("storing a key", id);
}

void store_raw(VornHalCryptoKeyType type, uint32_t id, const Bytes& data) {
    VornHalCryptoKey* key = nullptr;
    if (vorn_hal_crypto_key_init_raw(&key, type, data.data(), data.size()) != VornHalCryptoStatusOk)
        fail("a raw key", id);
    store(key, id);
    vorn_hal_crypto_key_free(key);
}

void fill_store() {
    g_certificate = pattern(kCertificateSize, 3);
    store_raw(VornHalCryptoKeyTypeCrtDerEcdsa256, TLS_CRYPTO_KEY_STORE_ID_BASE + TlsCryptoKeyIdIntermediate,
              g_certificate);
    store_raw(VornHalCryptoKeyTypeCrtDerEcdsa256, TLS_CRYPTO_KEY_STORE_ID_BASE + TlsCryptoKeyIdDevice,
              pattern(TLS_CRYPTO_CERTIFICATE_MAX + 1, 9));
    VornHalCryptoKey* priv = nullptr;
    VornHalCryptoKey* wrapped = nullptr;
    if (vorn_hal_crypto_gen_random_key(&priv, VornHalCryptoKeyTypeEcdsaPriv256) != VornHalCryptoStatusOk ||
        vorn_hal_crypto_wrap_key(priv, &wrapped) != VornHalCryptoStatusOk)
        fail("a private key");
    store(wrapped, TLS_CRYPTO_KEY_STORE_ID_BASE + TlsCryptoKeyIdDevice);
    vorn_hal_crypto_key_free(wrapped);
    vorn_hal_crypto_key_free(priv);
}

bool zero_from(const Bytes& bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i)
        if (bytes[i] != 0) return false;
    return true;
}

void check_answer(const TlsCryptoRequest& request) {
    if (g_answers.size() != 1) fail("answers to one request", g_answers.size());
    const Bytes& bytes = g_answers[0];
    if (bytes.size() != sizeof(TlsCryptoResponse)) fail("answer size", bytes.size());
    TlsCryptoResponse answer;
    memcpy(&answer, bytes.data(), sizeof answer);
    if (answer.type != request.type || answer.id != request.id) fail("answer's type or id");
    const size_t head = offsetof(TlsCryptoResponse, get_cert);
    if (request.type == TlsCryptoRequestTypeGetCertificate) {
        const bool ok = request.key_id == TlsCryptoKeyIdIntermediate;
        if (answer.status != (ok ? TlsCryptoStatusOk : TlsCryptoStatusErrorInternal))
            fail("certificate status", answer.status);
        if (!ok) {
            if (!zero_from(bytes, head)) fail("a refused certificate request carries bytes");
            return;
        }
        if (answer.get_cert.certificate.length != kCertificateSize ||
            memcmp(answer.get_cert.certificate.bytes, g_certificate.data(), kCertificateSize) != 0)
            fail("certificate bytes");
        const Bytes after(bytes.begin() + long(head + kCertificateSize),
                          bytes.begin() + long(head + TLS_CRYPTO_CERTIFICATE_MAX));
        if (!zero_from(after, 0)) fail("bytes after the certificate");
        return;
    }
    const bool ok = request.key_id == TlsCryptoKeyIdDevice &&
                    request.sign_message.message.length <= TLS_CRYPTO_MESSAGE_MAX;
    if (answer.status != (ok ? TlsCryptoStatusOk : TlsCryptoStatusErrorInternal))
        fail("signature status", answer.status);
    if (!ok) {
        if (!zero_from(bytes, head)) fail("a refused signature request carries bytes");
        return;
    }
    const uint32_t length = answer.sign_message.signature.length;
    if (length < 8 || length > TLS_CRYPTO_SIGNATURE_CAPACITY) fail("signature length", length);
    Bytes tail(answer.sign_message.signature.bytes + length,
               answer.sign_message.signature.bytes + TLS_CRYPTO_SIGNATURE_CAPACITY);
    if (!zero_from(tail, 0) || !zero_from(bytes, head + TLS_CRYPTO_SIGNATURE_CAPACITY + 4))
        fail("bytes after the signature");
}

// One message as the link hands it over, then the loop's turn if the service raised it.
void deliver(const FuzzFrame& frame) {
    TlsCrypto* s = &g_service_state;
    g_answers.clear();
    tls_crypto_intercom_rx_callback(frame.data, frame.size, s);
    const bool taken = vorn_semaphore_get_count(s->request_semaphore) == 0;
    if (taken != (frame.size == sizeof(TlsCryptoRequest))) fail("request taken or not", frame.size);
    if (taken) tls_crypto_handle_request(s);
    if (vorn_semaphore_get_count(s->request_semaphore) != 1) fail("request lock held after the request");
    if (!taken) {
        if (!g_answers.empty()) fail("an answer to a message of the wrong size", frame.size);
        return;
    }
    TlsCryptoRequest request;
    memcpy(&request, frame.data, sizeof request);
    if (request.type >= TlsCryptoRequestTypeMax) {
        if (!g_answers.empty()) fail("an answer to an unknown request type", request.type);
        return;
    }
    check_answer(request);
}

}  // namespace

extern "C" {

size_t __wrap_intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms) {
    (void)timeout_ms;
    if (channel != reinterpret_cast<IntercomChannel*>(&g_channel_storage)) fail("sent on another channel");
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    g_answers.emplace_back(bytes, bytes + data_size);
    return data_size;
}

void kelu_fuzz_before_session(void) {
    netproc_calls_reset();
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_reset();
    netproc_crypto_seed_trng(27);
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_service->run([&] {
        for (const FuzzFrame& frame : fuzz_frames_split(data, size, 16)) deliver(frame);
    });
    return 0;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    vorn_record_init();
    hal_board_reset();
    netproc_start();
    fill_store();
    // The service's objects as tls_crypto_alloc makes them, in its own thread, with the channel a stand-in
    // (the link is not this target's).
    g_service = new FuzzServiceThread("TlsCryptoSrv", 8192);
    g_service->run([] {
        TlsCrypto* s = &g_service_state;
        s->event_loop = vorn_event_loop_alloc();
        vorn_event_loop_set_custom_event_callback(s->event_loop, tls_crypto_custom_event_callback, s);
        s->request_semaphore = vorn_semaphore_alloc(1, 1);
        s->intercom_ch = reinterpret_cast<IntercomChannel*>(&g_channel_storage);
    });
    return 0;
}

}  // extern "C"

#pragma once

// The TlsCrypto channel's records: the host asks for a certificate of the
// device's TLS identity or for an ECDSA P-256 signature made with one of its
// private keys; the private keys never leave the device. Little-endian.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t TlsCryptoRequestType;
enum {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
    TlsCryptoRequestTypeMax = 2,
};

typedef uint8_t TlsCryptoStatus;
enum {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1, /**< the host's own; the device never sends it */
    TlsCryptoStatusErrorInternal = 2,
    TlsCryptoStatusMax = 3,
};

/** Key id k is key-store id 16 + k in the Main partition. */
typedef uint8_t TlsCryptoKeyId;
enum {
    TlsCryptoKeyIdIntermediate = 0,
    TlsCryptoKeyIdDevice = 1,
    TlsCryptoKeyIdMax = 2,
};

#define TLS_CRYPTO_KEY_STORE_ID_BASE 16u
#define TLS_CRYPTO_MESSAGE_MAX 800u
#define TLS_CRYPTO_CERTIFICATE_MAX 800u
#define TLS_CRYPTO_SIGNATURE_CAPACITY 80u

typedef struct __attribute__((packed)) {
    TlsCryptoRequestType type;
    uint8_t reserved0;
    uint16_t id; /**< chosen by the host, echoed in the response */
    TlsCryptoKeyId key_id;
    uint8_t reserved1[3];
    struct __attribute__((packed)) {
        struct __attribute__((packed)) {
            uint8_t bytes[TLS_CRYPTO_MESSAGE_MAX];
            uint32_t length;
        } message;
    } sign_message;
} TlsCryptoRequest;

typedef struct __attribute__((packed)) {
    TlsCryptoRequestType type;
    TlsCryptoStatus status;
    uint16_t id;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            struct __attribute__((packed)) {
                uint8_t bytes[TLS_CRYPTO_CERTIFICATE_MAX];
                uint32_t length;
            } certificate;
        } get_cert;
        struct __attribute__((packed)) {
            struct __attribute__((packed)) {
                uint8_t bytes[TLS_CRYPTO_SIGNATURE_CAPACITY];
                uint32_t length;
            } signature;
        } sign_message;
    };
} TlsCryptoResponse;

/** "GetCertificate", "SignMessage"; types 0..1. */
extern const char* const request_type_names[TlsCryptoRequestTypeMax];

#ifdef __cplusplus
}
#endif

/*
 * Builds a certificate signing request for a fixed P-256 test key and prints it as PEM text and as
 * a DER hex dump. The command starts PSA, imports the key as a volatile one and composes the
 * subject; write_csr then ties the key to an mbed TLS request through an opaque key context, so
 * the signing goes through PSA. The key, the subject and the buffer belong to the command, which
 * releases them after write_csr returns, whatever the outcome.
 */
#include <stdio.h>
#include <stdlib.h>

#include "crypto_common.h"
#include "crypto_test.h"
#include "mbedtls/pk.h"
#include "mbedtls/x509_csr.h"
#include "psa/crypto.h"

namespace {

const uint8_t kPsaKey[32] = {
    0xe2, 0xf8, 0x5a, 0x0c, 0x61, 0xd9, 0x4b, 0x37, 0xa0, 0x5e, 0x2c, 0x9f, 0x13, 0xb8, 0x7d, 0x46,
    0xc9, 0xa3, 0x1e, 0x08, 0xf5, 0x6b, 0x2d, 0x74, 0x10, 0xce, 0x93, 0xa8, 0x5f, 0x62, 0xb1, 0xd7,
};
const size_t kBufferSize = 2048;
const size_t kSubjectSize = 512;
const unsigned kProductId = 0x8005;
// The key is public (a test vector): the subject must not pass for a
// product's, so that a signed certificate of it could never be mistaken
// for a device's.
const char kSubjectName[] = "SELF-TEST";

// Sixteen bytes to a line: the break comes after indexes 15, 31 and so on. A length that is a
// multiple of 16 therefore ends with an empty line from the last puts.
void print_der(const uint8_t* der, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if ((i + 1) % 16 == 0) {
            printf("%02X", der[i]);
            puts("\r");
        } else {
            printf("%02X ", der[i]);
        }
    }
    puts("\r");
}

// Steps 3 to 5 on an imported key; true when each succeeded.
bool write_csr(psa_key_id_t id, const char* subject, uint8_t* buffer) {
    mbedtls_x509write_csr csr;
    mbedtls_pk_context pk;
    // Both contexts are initialized before the first step that can fail, so the two free calls at
    // the end are valid on every path.
    mbedtls_x509write_csr_init(&csr);
    mbedtls_pk_init(&pk);
    bool ok = false;
    int rc = mbedtls_x509write_csr_set_subject_name(&csr, subject);
    if (rc != 0) {
        printf("\e[31mFailed to set subject name: %d\r\n\e[0m", rc);
    } else {
        printf("\e[32mSubject name set to: %s\r\n\e[0m", subject);
        mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
        rc = mbedtls_pk_setup_opaque(&pk, id);
        if (rc != 0) {
            printf("\e[31mFailed to setup key context: %d\r\n\e[0m", rc);
        } else {
            printf("\e[32mKey context setup successful\r\n\e[0m");
            // The request keeps a pointer to pk rather than a copy, so pk must stay alive until
            // both forms are written.
            mbedtls_x509write_csr_set_key(&csr, &pk);
            // No random source: the opaque key signs with PSA's own generator.
            rc = mbedtls_x509write_csr_pem(&csr, buffer, kBufferSize, nullptr, nullptr);
            if (rc != 0) {
                printf("\e[31mFailed to write CSR in PEM format: %d\r\n\e[0m", rc);
            } else {
                printf("\e[32mCSR in PEM format generated successfully\r\n\e[0m");
                printf("CSR in PEM format:\r\n\r\n%s\r\n", reinterpret_cast<const char*>(buffer));
                // This reuses the buffer that holds the PEM text, which is possible because the
                // text has been printed by now. Success is a positive byte count here, not zero as
                // for PEM, hence the different test on rc.
                rc = mbedtls_x509write_csr_der(&csr, buffer, kBufferSize, nullptr, nullptr);
                if (rc < 0) {
                    printf("\e[31mFailed to write CSR in DER format: %d\r\n\e[0m", rc);
                } else {
                    printf("\e[32mCSR in DER format generated successfully\r\n\e[0m");
                    printf("CSR in DER format, size: %d bytes\r\n\r\n", rc);
                    // The writer fills the buffer from its end.
                    print_der(buffer + kBufferSize - size_t(rc), size_t(rc));
                    ok = true;
                }
            }
        }
    }
    mbedtls_x509write_csr_free(&csr);
    // Freeing an opaque context leaves the PSA key in place; the caller destroys it.
    mbedtls_pk_free(&pk);
    return ok;
}

}  // namespace

extern "C" void crypto_csr_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    const psa_status_t init = psa_crypto_init();
    if (init != PSA_SUCCESS) {
        // PSA errors are negative numbers, and the cast to 32 bits shows them in two's complement:
        // -135 prints as 0xFFFFFF79.
        printf("\e[31mPSA crypto library initialization failed with error: 0x%08lX\r\n\e[0m",
               (unsigned long)(uint32_t)init);
        crypto_common_print_result(false);
        return;
    }
    printf("\e[32mPSA crypto library initialization Success\r\n\e[0m");
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attributes, 256);
    // The request writer hashes the request itself and has the opaque key sign the hash, so
    // SIGN_HASH is the permission it depends on.
    psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE |
                                             PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    psa_set_key_lifetime(&attributes, PSA_KEY_LIFETIME_VOLATILE);
    psa_key_id_t id = 0;
    const psa_status_t imported = psa_import_key(&attributes, kPsaKey, sizeof kPsaKey, &id);
    psa_reset_key_attributes(&attributes);
    if (imported != PSA_SUCCESS) {
        printf("\e[31mImport Key failed with error: status 0x%08lX\r\n\e[0m",
               (unsigned long)(uint32_t)imported);
        crypto_common_print_result(false);
        return;
    }
    printf("\e[32mImport Key success\r\n\e[0m");

    puts("Generating CSR...\r");
    char* subject = static_cast<char*>(malloc(kSubjectSize));
    uint8_t* buffer = static_cast<uint8_t*>(malloc(kBufferSize));
    // A failed allocation skips the work and gives FAIL; the frees below accept a null pointer.
    bool passed = subject != nullptr && buffer != nullptr;
    if (passed) {
        // Gives CN=SELF-TEST, then the vendor and product ids as four hex digits each, the latter
        // as Mpid:8005.
        snprintf(subject, kSubjectSize, "CN=%s Mvid:%04X Mpid:%04X", kSubjectName,
                 unsigned(CRYPTO_TEST_MATTER_VENDOR_ID), kProductId);
        printf("Subject name: %s\r\n", subject);
        passed = write_csr(id, subject, buffer);
    }
    free(subject);
    free(buffer);
    psa_destroy_key(id);
    crypto_common_print_result(passed);
}

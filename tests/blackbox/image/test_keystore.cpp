// The key store's black-box service: on every boot it starts the network processor (the Wi-Fi service's
// job in the product), checks the records it appended on earlier boots, appends the ones that are missing
// and writes a certificate signing request to the log, so that tests can cut the power in the middle of
// the appends and look at the store after a restart.

#include <stdio.h>
#include <string.h>

#include "check.h"
#include "log.h"
#include "netproc/netproc.h"
#include "test_services.h"
#include "thread.h"
#include "vorn_hal_crypto.h"
#include "vorn_hal_crypto_storage.h"

#define TEST_KEYSTORE_TAG "TestKeyStore"
#define TEST_KEYSTORE_RECORDS 8u

namespace {

// Record id's bytes: its size and contents follow from the id.
VornHalCryptoKey* test_keystore_record(uint32_t id) {
    static uint8_t data[VORN_HAL_CRYPTO_KEY_DATA_MAX];
    const size_t size = 40 + id * 97;
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(id * 31 + i);
    VornHalCryptoKey* key = nullptr;
    vorn_check(vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeMatterDeviceInfo, data, size) ==
               VornHalCryptoStatusOk);
    return key;
}

void test_keystore_csr(void) {
    VornHalCryptoKey* priv = nullptr;
    VornHalCryptoKey* csr = nullptr;
    if (vorn_hal_crypto_gen_random_key(&priv, VornHalCryptoKeyTypeEcdsaPriv256) != VornHalCryptoStatusOk ||
        vorn_hal_crypto_gen_csr_der_ecdsa256(priv, &csr, "CN=KELU Pane test, O=KELU, C=DE") !=
            VornHalCryptoStatusOk) {
        VORN_LOG_E(TEST_KEYSTORE_TAG, "CSR failed");
    } else {
        // A request is public: its bytes may be shown.
        for (uint32_t at = 0; at < csr->length; at += 32) {
            char hex[65];
            const uint32_t n = csr->length - at < 32 ? csr->length - at : 32;
            for (uint32_t i = 0; i < n; ++i) snprintf(hex + 2 * i, 3, "%02x", csr->data[at + i]);
            VORN_LOG_I(TEST_KEYSTORE_TAG, "csr %s", hex);
        }
        VORN_LOG_I(TEST_KEYSTORE_TAG, "csr end");
        vorn_hal_crypto_key_free(csr);
    }
    if (priv != nullptr) vorn_hal_crypto_key_free(priv);
}

}  // namespace

int32_t test_keystore_srv(void* context) {
    (void)context;
    netproc_start();
    bool present[TEST_KEYSTORE_RECORDS] = {};
    for (uint32_t id = 0; id < TEST_KEYSTORE_RECORDS; ++id) {
        VornHalCryptoKey* key = nullptr;
        const VornHalCryptoStatus status = vorn_hal_crypto_storage_read(
            &key, VornHalCryptoPartitionMain, VornHalCryptoKeyTypeMatterDeviceInfo, id);
        if (status != VornHalCryptoStatusOk) {
            VORN_LOG_I(TEST_KEYSTORE_TAG, "record %lu missing (%d)", (unsigned long)id, int(status));
            continue;
        }
        VornHalCryptoKey* want = test_keystore_record(id);
        present[id] = key->length == want->length && memcmp(key->data, want->data, want->length) == 0;
        VORN_LOG_I(TEST_KEYSTORE_TAG, "record %lu %s", (unsigned long)id, present[id] ? "intact" : "wrong");
        vorn_hal_crypto_key_free(want);
        vorn_hal_crypto_key_free(key);
    }
    for (uint32_t id = 0; id < TEST_KEYSTORE_RECORDS; ++id) {
        if (present[id]) continue;
        VornHalCryptoKey* key = test_keystore_record(id);
        const VornHalCryptoStatus status =
            vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, id, nullptr);
        vorn_hal_crypto_key_free(key);
        VORN_LOG_I(TEST_KEYSTORE_TAG, "appended %lu: %d", (unsigned long)id, int(status));
    }
    VORN_LOG_I(TEST_KEYSTORE_TAG, "appends done");
    test_keystore_csr();
    for (;;) (void)vorn_thread_flags_wait(1, VornFlagWaitAny, VornWaitForever);
}

// Thread body of "Supervisor": runs the polled health checks every second.
// Failures add up; 10 s without one clears the count, and a count above ten
// stops the system with a crash report.
//
// The TLS check signs with the device key as a TLS handshake would, so a key
// store that can no longer give the key (a bad CRC on the way to it, a key
// the accelerator refuses) is found before the host needs it. A store with
// no device key is healthy: an unprovisioned device has none. A damaged slot
// counts as a damaged device key only when its header names the device key;
// damage to any other slot is no reason to stop the device at every boot.

#include <stdlib.h>

#include "check.h"
#include "log.h"
#include "radio_tool_hand_over.h"
#include "record.h"
#include "supervisor_i.h"
#include "vorn_hal_crypto.h"
#include "vorn_hal_crypto_storage.h"
#include "vorn_hal_random.h"

#define SUPERVISOR_DEVICE_KEY_ID 17u
#define SUPERVISOR_SIGNATURE_CAPACITY 72u

namespace {

const SupervisorPolledHealthCheck supervisor_polled_health_checks[] = {
    {"TlsCrypto", supervisor_is_tls_crypto_healthy},
};

// Whether a damaged slot of the Main partition names the device key (its header's type and id).
bool supervisor_device_key_slot_is_damaged(void) {
    VornHalCryptoKeyIter iter = vorn_hal_crypto_key_iter_init(VornHalCryptoPartitionMain);
    for (;;) {
        VornHalCryptoKey* key = NULL;
        VornHalCryptoKeySlot slot;
        const VornHalCryptoStatus status = vorn_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        if (status == VornHalCryptoStatusOk) {
            vorn_hal_crypto_key_free(key);
            continue;
        }
        if (status != VornHalCryptoStatusErrorCrc) return false;
        if (slot.header.type == VornHalCryptoKeyTypeEcdsaPriv256 &&
            slot.header.id == SUPERVISOR_DEVICE_KEY_ID)
            return true;
    }
}

}  // namespace

Supervisor* supervisor_alloc(void) {
    Supervisor* instance = (Supervisor*)calloc(1, sizeof(Supervisor));
    vorn_check(instance != NULL);
    instance->event_loop = vorn_event_loop_alloc();
    instance->poll_timer = vorn_event_loop_timer_alloc(instance->event_loop, supervisor_poll_timer_callback,
                                                       VornEventLoopTimerTypePeriodic, instance);
    instance->cooldown_timer = vorn_event_loop_timer_alloc(
        instance->event_loop, supervisor_cooldown_timer_callback, VornEventLoopTimerTypeOnce, instance);
    // The checks need the network processor, which the Wi-Fi service starts; its record stays open.
    (void)vorn_record_open("wifi");
    vorn_event_loop_timer_start(instance->poll_timer, SUPERVISOR_POLL_INTERVAL_MS);
    return instance;
}

int32_t supervisor_srv(void* context) {
    (void)context;
    Supervisor* instance = supervisor_alloc();
    vorn_event_loop_run(instance->event_loop);
    vorn_crash("Fatal Error");
}

void supervisor_poll_timer_callback(void* context) {
    Supervisor* instance = (Supervisor*)context;
    vorn_check(instance != NULL);
    // The network processor carries the key store and the signing accelerator. While a radio tool holds
    // it, or waits to take it, their failures would be the tool's use of the radio, not a fault: the
    // checks are skipped, and resume once the services have it again. A check in progress holds the
    // radio, so a tool's take waits for it instead of restarting the processor under one of its commands.
    uint32_t failures = 0;
    for (const SupervisorPolledHealthCheck& check : supervisor_polled_health_checks) {
        if (!radio_tool_guard_health_check_begin(check.name)) break;
        const bool healthy = check.handler();
        radio_tool_guard_health_check_end();
        if (healthy) continue;
        VORN_LOG_W(SUPERVISOR_TAG, "Health check failed: %s", check.name);
        failures++;
    }
    if (failures == 0) return;
    instance->error_count += failures;
    vorn_event_loop_timer_start(instance->cooldown_timer, SUPERVISOR_COOLDOWN_MS);
    if (instance->error_count > SUPERVISOR_ERROR_THRESHOLD) vorn_crash("Error threshold exceeded");
}

void supervisor_cooldown_timer_callback(void* context) {
    Supervisor* instance = (Supervisor*)context;
    vorn_check(instance != NULL);
    VORN_LOG_D(SUPERVISOR_TAG, "Resetting error count");
    instance->error_count = 0;
}

bool supervisor_is_tls_crypto_healthy(void) {
    VornHalCryptoKey* key = NULL;
    const VornHalCryptoStatus status = vorn_hal_crypto_storage_read(
        &key, VornHalCryptoPartitionMain, VornHalCryptoKeyTypeEcdsaPriv256, SUPERVISOR_DEVICE_KEY_ID);
    if (status == VornHalCryptoStatusNotFound) return true;
    if (status == VornHalCryptoStatusErrorCrc) return !supervisor_device_key_slot_is_damaged();
    if (status != VornHalCryptoStatusOk) return false;
    VornHalCryptoEcdsaSign* signer = NULL;
    if (vorn_hal_crypto_ecdsa_sign_init(&signer, VornHalCryptoEcdsaModeSha256, key) !=
        VornHalCryptoStatusOk) {
        vorn_hal_crypto_key_free(key);
        return false;
    }
    // Static: the input and the signature stay off the 2048-byte stack; only this thread uses them.
    static uint8_t input[SUPERVISOR_SIGN_INPUT_SIZE];
    static uint8_t signature[SUPERVISOR_SIGNATURE_CAPACITY];
    vorn_hal_random_fill_buf(input, sizeof input);
    size_t signature_length = sizeof signature;
    const bool healthy = vorn_hal_crypto_ecdsa_sign(signer, input, sizeof input, signature,
                                                    &signature_length) == VornHalCryptoStatusOk;
    vorn_hal_crypto_ecdsa_sign_deinit(signer);
    vorn_hal_crypto_key_free(key);
    return healthy;
}

// The bond and address resolution (ble_security.h). The object store is reached through record "nvm",
// opened for each operation: the first open waits until the store is up.
#include "ble_security.h"

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "log.h"
#include "nvm.h"
#include "record.h"
#include "vorn_hal_random.h"

namespace {

const char* const kNvmRecord = "nvm";

}  // namespace

BleSecurityData* ble_security_alloc(void) {
    BleSecurityData* data = (BleSecurityData*)calloc(1, sizeof(BleSecurityData));
    vorn_check(data != NULL);
    return data;
}

bool ble_security_init(BleSecurityData* data) {
    vorn_check(data != NULL);
    ble_security_load_data(data);
    ble_security_rpa_init(data);
    return ble_security_pairing_present(data);
}

bool ble_security_load_data(BleSecurityData* data) {
    vorn_check(data != NULL);
    Nvm* nvm = (Nvm*)vorn_record_open(kNvmRecord);
    bool result = false;
    size_t size = 0;
    if (!nvm_exists(nvm, NvmKeyBlePairingData, &size)) {
        VORN_LOG_W(BLE_SECURITY_TAG, "Security data missing");
    } else if (size != sizeof(BleSecurityData)) {
        VORN_LOG_W(BLE_SECURITY_TAG, "Wrong entity size %d != %d", (int)size, (int)sizeof(BleSecurityData));
    } else {
        result = nvm_read(nvm, NvmKeyBlePairingData, data, sizeof(BleSecurityData));
        if (!result) {
            VORN_LOG_W(BLE_SECURITY_TAG, "Failed to read security data");
            memset(data, 0, sizeof *data);  // a part-read record is no bond
        }
    }
    vorn_record_close(kNvmRecord);
    return result;
}

bool ble_security_save_data(const BleSecurityData* data) {
    vorn_check(data != NULL);
    Nvm* nvm = (Nvm*)vorn_record_open(kNvmRecord);
    const bool result = nvm_write(nvm, NvmKeyBlePairingData, data, sizeof(BleSecurityData));
    vorn_record_close(kNvmRecord);
    return result;
}

bool ble_security_delete_data(BleSecurityData* data) {
    vorn_check(data != NULL);
    Nvm* nvm = (Nvm*)vorn_record_open(kNvmRecord);
    const bool result = nvm_delete(nvm, NvmKeyBlePairingData);
    vorn_record_close(kNvmRecord);
    memset(data, 0, sizeof *data);
    return result;
}

void ble_security_get_pairing_data(const BleSecurityData* data, rsi_bt_event_encryption_enabled_t* out) {
    vorn_check(data != NULL && out != NULL);
    memcpy(out, &data->ltk, sizeof *out);
}

void ble_security_set_pairing_data(BleSecurityData* data, const rsi_bt_event_encryption_enabled_t* in) {
    vorn_check(data != NULL && in != NULL);
    memcpy(&data->ltk, in, sizeof *in);
}

void ble_security_get_rpa_data(const BleSecurityData* data, rsi_bt_event_le_security_keys_t* out) {
    vorn_check(data != NULL && out != NULL);
    memcpy(out, &data->irk, sizeof *out);
}

void ble_security_set_rpa_data(BleSecurityData* data, const rsi_bt_event_le_security_keys_t* in) {
    vorn_check(data != NULL && in != NULL);
    memcpy(&data->irk, in, sizeof *in);
}

bool ble_security_key_is_present(const uint8_t* key, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (key[i] != 0) return true;
    return false;
}

bool ble_security_pairing_present(const BleSecurityData* data) {
    vorn_check(data != NULL);
    return ble_security_key_is_present(data->ltk.localltk, sizeof data->ltk.localltk);
}

void ble_security_generate_and_set_irk(void) {
    uint8_t irk[16];
    vorn_hal_random_fill_buf(irk, sizeof irk);
    const int32_t status = rsi_ble_set_local_irk_value(irk);
    memset(irk, 0, sizeof irk);
    if (status != 0)
        VORN_LOG_W(BLE_SECURITY_TAG, "Failed to set generated IRK: %08lX", (unsigned long)(uint32_t)status);
}

void ble_security_rpa_init(BleSecurityData* data) {
    vorn_check(data != NULL);
    if (!ble_security_key_is_present(data->irk.local_irk, sizeof data->irk.local_irk)) {
        ble_security_generate_and_set_irk();
        return;
    }
    const int32_t status = rsi_ble_set_local_irk_value(data->irk.local_irk);
    if (status != 0) {
        VORN_LOG_W(BLE_SECURITY_TAG, "Failed to set IRK: %08lX", (unsigned long)(uint32_t)status);
        return;
    }
    if (ble_security_rpa_enable(data))
        VORN_LOG_I(BLE_SECURITY_TAG, "RPA init done");
    else
        VORN_LOG_W(BLE_SECURITY_TAG, "RPA init failed");
}

bool ble_security_rpa_enable(BleSecurityData* data) {
    vorn_check(data != NULL);
    uint8_t size = 0;
    int32_t status = rsi_ble_get_resolving_list_size(&size);
    if (status != 0) {
        VORN_LOG_W(BLE_SECURITY_TAG, "Failed to get resolving list size: 0x%08lx",
                   (unsigned long)(uint32_t)status);
        return false;
    }
    VORN_LOG_I(BLE_SECURITY_TAG, "Resolving list size: %d", (int)size);
    status = rsi_ble_resolvlist(1, data->irk.Identity_addr_type, data->irk.Identity_addr,
                                data->irk.remote_irk, data->irk.local_irk);
    if (status != 0) {
        VORN_LOG_W(BLE_SECURITY_TAG, "rsi_ble_resolvlist status: 0x%08lx", (unsigned long)(uint32_t)status);
        return false;
    }
    status = rsi_ble_set_addr_resolution_enable(1, BLE_SECURITY_RPA_TIMEOUT_S);
    if (status != 0) {
        VORN_LOG_W(BLE_SECURITY_TAG, "line %d -> status: 0x%lx", 263, (unsigned long)(uint32_t)status);
        return false;
    }
    status = rsi_ble_set_privacy_mode(data->irk.Identity_addr_type, data->irk.Identity_addr, 0);
    if (status != 0) {
        VORN_LOG_W(BLE_SECURITY_TAG, "line %d -> status: 0x%lx", 271, (unsigned long)(uint32_t)status);
        return false;
    }
    return true;
}

bool ble_security_rpa_disable(void) {
    int32_t status = rsi_ble_set_addr_resolution_enable(0, BLE_SECURITY_RPA_TIMEOUT_S);
    if (status != 0) {
        VORN_LOG_W(BLE_SECURITY_TAG, "line %d -> status: 0x%lx", 286, (unsigned long)(uint32_t)status);
        return false;
    }
    uint8_t zero_address[6] = {0};
    uint8_t zero_key[16] = {0};
    status = rsi_ble_resolvlist(3, 0, zero_address, zero_key, zero_key);
    if (status != 0) {
        VORN_LOG_W(BLE_SECURITY_TAG, "Unable to clear resolvlist %08lX", (unsigned long)(uint32_t)status);
        return false;
    }
    ble_security_generate_and_set_irk();
    VORN_LOG_I(BLE_SECURITY_TAG, "RPA disabled");
    return true;
}

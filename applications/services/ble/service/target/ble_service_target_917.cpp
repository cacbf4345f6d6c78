// The service commands of channel Ble on this radio: Init registers the service in the radio's database,
// Update carries the host's values and acknowledgements, Run reports the phone's writes.
#include <string.h>

#include "ble_service.h"
#include "ble_worker.h"
#include "check.h"
#include "log.h"

bool ble_service_target_execute(BleServiceObject* object, BleIntercomFrameType frame_type,
                                BleServiceCommandEnum command, size_t data_size, const uint8_t* data) {
    vorn_check(object != NULL);
    switch (command) {
        case BleServiceCommandInit:
            return ble_service_command_handler_init(object, frame_type, data_size, data);
        case BleServiceCommandDeinit:
            return ble_service_command_handler_deinit(object, frame_type, data_size, data);
        case BleServiceCommandRun:
            ble_service_command_handler_run(object, frame_type, data_size, data);
            return false;
        case BleServiceCommandUpdate:
            return ble_service_command_handler_update(object, frame_type, data_size, data);
        default:
            VORN_LOG_W(BLE_SERVICE_917_TAG, "Unknown command");
            return false;
    }
}

bool ble_service_command_handler_init(BleServiceObject* object, BleIntercomFrameType frame_type,
                                      size_t data_size, const uint8_t* data) {
    (void)frame_type;
    if (data_size == 0) {
        ble_service_set_error(object, "Empty init data");
        return false;
    }
    if (!ble_worker_exists()) {
        ble_service_set_error(object, "Failed to register service");
        return false;
    }
    if (object->service_handler != NULL) {
        VORN_LOG_W(BLE_SERVICE_917_TAG, "%s - already registered", object->config->name);
        return false;
    }
    if (!ble_service_parse_intercom_service_data(object, data, data_size)) {
        ble_service_set_error(object, "Failed to parse service data");
        return false;
    }
    for (uint8_t i = 0; i < object->config->char_count; ++i) {
        BleCharacteristicObject* characteristic = object->chars[i];
        ble_characteristic_register_update_callback(characteristic, ble_characteristic_update_callback,
                                                    characteristic);
        ble_characteristic_register_tx_done_callback(characteristic, ble_char_tx_done_cb, characteristic);
    }
    if (!ble_worker_register_service(object)) {
        ble_service_set_error(object, "Failed to register service");
        return false;
    }
    object->ready = true;
    return ble_service_send_data(object, BleServiceCommandInit, BleIntercomFrameTypeResponse, false);
}

bool ble_service_command_handler_update(BleServiceObject* object, BleIntercomFrameType frame_type,
                                        size_t data_size, const uint8_t* data) {
    (void)frame_type;
    if (!ble_service_parse_intercom_service_data(object, data, data_size)) {
        VORN_LOG_W(BLE_SERVICE_917_TAG, "%s - update decode error", object->config->name);
        return false;
    }
    return ble_service_send_data(object, BleServiceCommandUpdate, BleIntercomFrameTypeResponse, true);
}

bool ble_service_command_handler_run(BleServiceObject* object, BleIntercomFrameType frame_type,
                                     size_t data_size, const uint8_t* data) {
    (void)frame_type;
    (void)data_size;
    (void)data;
    return ble_service_send_data(object, BleServiceCommandUpdate, BleIntercomFrameTypeRequest, true);
}

bool ble_service_command_handler_deinit(BleServiceObject* object, BleIntercomFrameType frame_type,
                                        size_t data_size, const uint8_t* data) {
    (void)object;
    (void)frame_type;
    (void)data_size;
    (void)data;
    return false;
}

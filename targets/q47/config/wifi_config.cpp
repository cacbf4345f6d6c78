#include "wifi_config.h"

// Client mode on 2.4 GHz in the world regulatory domain, with Bluetooth LE beside it. The processor's own
// IP stack is bypassed (tcp_ip_feature_bit_map bit 0): data frames pass raw to this firmware.
const sl_wifi_device_configuration_t wifi_config_client = {
    49,                           // boot_option
    NULL,                         // mac_address: the chip's own
    SL_WIFI_BAND_2_4GHZ,          // band
    SL_WIFI_REGION_WORLD_DOMAIN,  // region_code
    {
        0,           // oper_mode: client
        0x0D,        // coex_mode
        0x37,        // feature_bit_map
        0x80000001,  // tcp_ip_feature_bit_map
        0x81000400,  // custom_feature_bit_map
        0xA0402000,  // ext_custom_feature_bit_map
        0xC0000000,  // bt_feature_bit_map
        0x80000000,  // ext_tcp_ip_feature_bit_map
        0xE81E1A50,  // ble_feature_bit_map
        0x4C02,      // ble_ext_feature_bit_map
        1,           // config_feature_bit_map
    },
    {1, 1, 1},  // ta_pool
    0,          // efuse_data_type
    0,          // nwp_fw_image_number
};

/*
 * Describes the device as key/value text pairs handed one by one to the caller's callback.
 * vorn_hal_info_get first queries the network processor into a temporary holder, gives up if there
 * is no version record, and otherwise runs out_version, out_nwp and out_mbr in that order. These
 * three share one PropertyValueContext, which carries the separator, the callback and the last
 * flag, so the order of calls is the order of the pairs. Boot-security values are bit fields that
 * mbr_field cuts out of the boot record.
 */
#include "vorn_hal_info.h"

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "chip_sdk/rsi_bt.h"
#include "chip_sdk/sl_wifi.h"
#include "kernel.h"
#include "log.h"
#include "record.h"
#include "sl_rps.h"
#include "version.h"

#define TAG "VornHalInfo"

namespace {

constexpr const char* kUnknown = "unknown";
constexpr const char* kWifiRecord = "wifi";

// Where each boot-security field lies in the boot record: byte offset, lowest bit, width.
struct MbrField {
    // shift + width must not exceed 8, because mbr_field reads a single byte; kMbrVariant uses the
    // full 0 + 8.
    uint16_t byte;
    uint8_t shift;
    uint8_t width;
};

constexpr MbrField kTaSecureBootEnable = {337, 6, 1};
constexpr MbrField kTaAntiRollBack = {337, 7, 1};
constexpr MbrField kTaDigitalSignatureValidation = {338, 0, 1};
constexpr MbrField kM4AntiRollBack = {338, 1, 1};
constexpr MbrField kM4DigitalSignatureValidation = {338, 2, 1};
constexpr MbrField kTaEncryptFirmware = {343, 1, 2};
constexpr MbrField kM4SecureBootEnable = {345, 4, 1};
constexpr MbrField kM4EncryptFirmware = {345, 5, 1};
constexpr MbrField kDisableTaJtag = {351, 4, 1};
constexpr MbrField kDisableM4Jtag = {354, 2, 1};
constexpr MbrField kDisableM4AccessFromTass = {354, 4, 1};
constexpr MbrField kM4FwEncryptionMode = {357, 4, 2};
constexpr MbrField kMbrVariant = {404, 0, 8};

// Shifts the byte down and masks it to the width. For kTaEncryptFirmware {343, 1, 2} the mask is
// (1 << 2) - 1 = 3, so a byte of 0x04 gives (0x04 >> 1) & 3 = 2, reported as "xts".
uint8_t mbr_field(const VornHalInfo917Mbr* mbr, MbrField field) {
    // The highest offset in the table above is 404, inside the 496 bytes; a struct of another size
    // stops the build.
    static_assert(sizeof(VornHalInfo917Mbr) == VORN_HAL_INFO_MBR_SIZE, "the boot record's size");
    const uint32_t mask = (1u << field.width) - 1u;
    return uint8_t((mbr->bytes[field.byte] >> field.shift) & mask);
}

const char* flag_text(bool set) {
    return set ? "true" : "false";
}

// With reversed set the last byte is printed first: 66 55 44 33 22 11 becomes "11:22:33:44:55:66".
void mac_text(VornString* string, const uint8_t bytes[6], bool reversed) {
    uint8_t b[6];
    for (size_t i = 0; i < 6; ++i) b[i] = reversed ? bytes[5 - i] : bytes[i];
    vorn_string_printf(string, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// One pair whose key has the words given and whose value is ready text.
void out_text(PropertyValueContext* context, const char* value, size_t nwords, const char* w1, const char* w2,
              const char* w3 = nullptr, const char* w4 = nullptr) {
    // The value follows the key words as the last variadic argument, so nwords must equal the
    // number of words passed. The default case needs w3 and w4 to be set.
    switch (nwords) {
        case 2:
            property_value_out(context, nullptr, 2, w1, w2, value);
            break;
        case 3:
            property_value_out(context, nullptr, 3, w1, w2, w3, value);
            break;
        default:
            property_value_out(context, nullptr, 4, w1, w2, w3, w4, value);
            break;
    }
}

void out_version(PropertyValueContext* context, const Version* version) {
    // With '.' as separator, "sl.firmware.commit" would be both a value and the parent of
    // "sl.firmware.commit.dirty", so the hash gets a word of its own. With '_' the key is simply
    // "sl_firmware_commit". Both forms emit the same number of pairs.
    const bool dot = context->sep == '.';
    if (dot) {
        out_text(context, version_get_githash(version), 4, "sl", "firmware", "commit", "hash");
    } else {
        out_text(context, version_get_githash(version), 3, "sl", "firmware", "commit");
    }
    out_text(context, flag_text(version_get_dirty_flag(version)), 4, "sl", "firmware", "commit", "dirty");
    if (dot) {
        out_text(context, version_get_gitbranch(version), 4, "sl", "firmware", "branch", "name");
    } else {
        out_text(context, version_get_gitbranch(version), 3, "sl", "firmware", "branch");
    }
    out_text(context, version_get_version(version), 3, "sl", "firmware", "version");
    out_text(context, version_get_builddate(version), 3, "sl", "firmware", "builddate");
    property_value_out(context, "%d", 3, "sl", "firmware", "target", int(version_get_target(version)));
    uint16_t major = 0;
    uint16_t minor = 0;
    vorn_hal_info_get_api_version(&major, &minor);
    property_value_out(context, "%u", 4, "sl", "firmware", "api", "major", unsigned(major));
    property_value_out(context, "%u", 4, "sl", "firmware", "api", "minor", unsigned(minor));
    out_text(context, version_get_firmware_origin(version), 4, "sl", "firmware", "origin", "fork");
    out_text(context, version_get_git_origin(version), 4, "sl", "firmware", "origin", "git");
}

void out_nwp(PropertyValueContext* context, const VornHalInfoNwp* nwp) {
    out_text(context, vorn_string_get_cstr(nwp->mac_wifi), 3, "sl", "wifi", "mac");
    out_text(context, vorn_string_get_cstr(nwp->mac_ble), 3, "sl", "ble", "mac");
    out_text(context, vorn_string_get_cstr(nwp->firmware_version), 3, "sl", "nwp", "firmware");
}

void out_mbr(PropertyValueContext* context, const VornHalInfo917Mbr* mbr) {
    out_text(context, flag_text(mbr_field(mbr, kTaAntiRollBack)), 3, "sl", "nwp", "antirollback");
    out_text(context, flag_text(mbr_field(mbr, kTaDigitalSignatureValidation)), 3, "sl", "nwp", "signature");
    // A two-bit field, so it goes through the mode names rather than flag_text; a stored 3 comes
    // out as "unknown".
    out_text(context, vorn_hal_info_get_encryption_mode(mbr_field(mbr, kTaEncryptFirmware)), 3, "sl", "nwp",
             "encrypt");
    out_text(context, flag_text(mbr_field(mbr, kTaSecureBootEnable)), 3, "sl", "nwp", "secureboot");
    out_text(context, flag_text(mbr_field(mbr, kM4AntiRollBack)), 3, "sl", "m4", "antirollback");
    out_text(context, flag_text(mbr_field(mbr, kM4DigitalSignatureValidation)), 3, "sl", "m4", "signature");
    out_text(context, flag_text(mbr_field(mbr, kM4EncryptFirmware)), 3, "sl", "m4", "encrypt");
    out_text(context, flag_text(mbr_field(mbr, kM4SecureBootEnable)), 3, "sl", "m4", "secureboot");
    out_text(context, vorn_hal_info_get_encryption_mode(mbr_field(mbr, kM4FwEncryptionMode)), 3, "sl", "m4",
             "encryptionmode");
    // The record stores this and the two JTAG settings as disable bits. They are negated so that
    // "true" means the access is open: a stored 1 is reported as "false".
    out_text(context, flag_text(!mbr_field(mbr, kDisableM4AccessFromTass)), 3, "sl", "m4", "accessfromtass");
    out_text(context, flag_text(!mbr_field(mbr, kDisableM4Jtag)), 3, "sl", "m4", "debug");
    out_text(context, flag_text(!mbr_field(mbr, kDisableTaJtag)), 3, "sl", "nwp", "debug");
    // Must be set right before the final pair. A pair added after the next call would follow one
    // already marked as last.
    context->last = true;
    property_value_out(context, "%02x", 3, "sl", "mbr", "variant", unsigned(mbr_field(mbr, kMbrVariant)));
}

}  // namespace

extern "C" {

void vorn_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    vorn_check(major != nullptr && minor != nullptr);
    *major = 0;
    *minor = 0;
}

const char* vorn_hal_info_get_encryption_mode(uint8_t mode) {
    switch (mode) {
        case 0:
            return "none";
        case 1:
            return "ctr";
        case 2:
            return "xts";
        default:
            return kUnknown;
    }
}

// Writes string only after the query has succeeded, so a failure leaves the earlier text in place.
// The two address queries do the same, which is how "unknown" survives in the holder.
bool vorn_hal_info_get_nwp_version(VornString* string) {
    vorn_check(string != nullptr);
    sl_wifi_firmware_version_t v;
    memset(&v, 0, sizeof v);
    if (sl_wifi_get_firmware_version(&v) != SL_STATUS_OK) return false;
    // Filled by position, so the order has to follow the fields of SlRpsNwpVersion. Only the low
    // byte of the build number is kept: 0x0123 becomes 0x23.
    const SlRpsNwpVersion version = {
        v.major,  v.minor,   v.patch_num,   uint8_t(v.build_num & 0xFFu), v.security_version,
        v.rom_id, v.chip_id, v.customer_id,
    };
    sl_rps_format_nwp_version(string, &version);
    return true;
}

bool vorn_hal_info_get_nwp_ble_mac(VornString* string) {
    vorn_check(string != nullptr);
    uint8_t address[6] = {0};
    if (rsi_bt_get_local_device_address(address) != 0) return false;
    // The controller gives the address least significant byte first; people read it the other way.
    mac_text(string, address, true);
    return true;
}

bool vorn_hal_info_get_nwp_wifi_mac(VornString* string) {
    vorn_check(string != nullptr);
    sl_mac_address_t address;
    memset(&address, 0, sizeof address);
    if (sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &address) != SL_STATUS_OK) return false;
    mac_text(string, address.octet, false);
    return true;
}

// Repeats the queries until one round succeeds as a whole. With 10 rounds and a pause before each
// but the first, the pauses add up to at most 9 * 10 = 90 ms, on top of the queries themselves. A
// final failure is only logged; the caller gets no result code.
void vorn_hal_info_get_nwp(VornHalInfoNwp* holder) {
    vorn_check(holder != nullptr);
    (void)vorn_record_open(kWifiRecord);
    bool done = false;
    for (uint32_t attempt = 0; attempt < VORN_HAL_INFO_NWP_TRIES && !done; ++attempt) {
        // Without a pause all rounds would pass in microseconds against a processor that is still busy.
        if (attempt != 0) vorn_delay_ms(VORN_HAL_INFO_NWP_RETRY_MS);
        // A failing query ends the round, and the next round starts again with the version. After
        // the last round, texts already fetched stay valid beside others that still read
        // "unknown".
        done = vorn_hal_info_get_nwp_version(holder->firmware_version) &&
               vorn_hal_info_get_nwp_ble_mac(holder->mac_ble) &&
               vorn_hal_info_get_nwp_wifi_mac(holder->mac_wifi);
    }
    if (!done) VORN_LOG_E(TAG, "Failed to get NWP info");
    // Balances the open above on success and on failure alike; the record is held only while the
    // queries run.
    vorn_record_close(kWifiRecord);
}

// The caller owns the holder and its three strings and returns them through
// vorn_hal_info_nwp_free.
VornHalInfoNwp* vorn_hal_info_nwp_alloc(void) {
    VornHalInfoNwp* holder = (VornHalInfoNwp*)malloc(sizeof(VornHalInfoNwp));
    vorn_check(holder != nullptr);
    holder->firmware_version = vorn_string_alloc_set_str(kUnknown);
    holder->mac_ble = vorn_string_alloc_set_str(kUnknown);
    holder->mac_wifi = vorn_string_alloc_set_str(kUnknown);
    return holder;
}

void vorn_hal_info_nwp_free(VornHalInfoNwp* holder) {
    vorn_check(holder != nullptr);
    vorn_string_free(holder->firmware_version);
    vorn_string_free(holder->mac_ble);
    vorn_string_free(holder->mac_wifi);
    free(holder);
}

void vorn_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    vorn_check(out != nullptr);
    // The holder lives only for this call and has to be freed on both ways out, the early return
    // included.
    VornHalInfoNwp* nwp = vorn_hal_info_nwp_alloc();
    vorn_hal_info_get_nwp(nwp);
    const Version* version = version_get();
    if (version == nullptr) {
        // Without this line the host would wait for a last pair that never comes, with no clue why.
        VORN_LOG_E(TAG, "No version record: no device information");
        vorn_hal_info_nwp_free(nwp);
        return;
    }
    // The key and value strings serve as shared buffers for all pairs and are freed once the last
    // pair is out.
    PropertyValueContext property = {vorn_string_alloc(), vorn_string_alloc(), out, sep, false, context};
    out_version(&property, version);
    out_nwp(&property, nwp);
    out_mbr(&property, vorn_hal_info_mbr());
    vorn_string_free(property.key);
    vorn_string_free(property.value);
    vorn_hal_info_nwp_free(nwp);
}

#if defined(__arm__)
// Points straight at the record in flash, without a copy, so the result is read-only and must not
// be freed.
const VornHalInfo917Mbr* vorn_hal_info_mbr(void) {
    return reinterpret_cast<const VornHalInfo917Mbr*>(uintptr_t(VORN_HAL_INFO_MBR_ADDRESS));
}
#endif

}  // extern "C"

/*
 * Surrounds the Matter application with what it needs under test: a key-value store in memory,
 * commissioning data, a device identity and a record of attribute changes. The getters answer from
 * member fields and fixed strings, so a test steers them through the fields. While fail_writes is
 * set, storing and deleting are refused; a nonzero fail becomes the error of the commissioning
 * getters. Board start resets the board before it starts the random numbers, and run_pase leaves
 * the passcode exchange to the commissioner.
 */
#include "matter_app_fixture.h"

#include "hal_board.h"
#include "matter_controller/matter_commissioner.h"
#include "vorn_hal_random.h"

#include <string.h>

#include <app/server/Server.h>
#include <app/util/af.h>
#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CodeUtils.h>

using namespace chip;

// Holds the changes in the order they were reported. Nothing here empties it, so entries pile up
// until a test clears it.
std::vector<AttributeChange> g_attribute_changes;

// Matter calls this by name after an attribute has changed, so defining it here routes the changes
// into the record.
void MatterPostAttributeChangeCallback(const app::ConcreteAttributePath& path, uint8_t type, uint16_t size,
                                       uint8_t* value) {
    // Copies the bytes, so the entry stays valid after the caller's buffer is gone. A size of 0
    // gives an empty vector.
    g_attribute_changes.push_back({path, type, std::vector<uint8_t>(value, value + size)});
}

// size goes in as room and comes out as bytes copied. A stored value of 10 bytes read with size 4
// gives the first 4, sets size to 4 and returns the too-small error. For an unknown key, buffer
// and size stay as they were.
CHIP_ERROR MemoryStorage::SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) {
    auto it = values.find(key);
    if (it == values.end()) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    const size_t n = it->second.size() < size ? it->second.size() : size;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) memcpy(buffer, it->second.data(), n);
    const bool short_buffer = it->second.size() > size;
    // n is at most the size passed in, so the narrowing loses nothing.
    size = static_cast<uint16_t>(n);
    return short_buffer ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

CHIP_ERROR MemoryStorage::SyncSetKeyValue(const char* key, const void* value, uint16_t size) {
    // Checked before the map is touched, so a refused write keeps the old value, which can still
    // be read.
    if (fail_writes) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    // Replaces the whole value, so a shorter one leaves no tail of the longer one before it.
    values[key] = std::vector<uint8_t>(bytes, bytes + size);
    return CHIP_NO_ERROR;
}

CHIP_ERROR MemoryStorage::SyncDeleteKeyValue(const char* key) {
    if (fail_writes) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    // erase gives the number of entries removed, 0 or 1, so deleting an unknown key is reported as
    // not found.
    return values.erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
}

namespace {

std::vector<uint8_t> from_hex(const char* hex) {
    std::vector<uint8_t> out;
    // Needs two characters for each byte: "abc" gives one byte, 0xab, and the lone last digit is
    // dropped. Testing hex[i] first keeps hex[i + 1] from reading past the end.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char byte[3] = {hex[i], hex[i + 1], 0};
        out.push_back(static_cast<uint8_t>(strtoul(byte, nullptr, 16)));
    }
    return out;
}

// w0 || w1 G of passcode 20202021, "SPAKE2P Key Salt", 1000 iterations (the Matter test identity's verifier).
constexpr char kTestVerifier[] =
    "b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb350457f8ab79ee253ab6a8e46bb09e543ae422"
    "736de501e3db37d441fe344920d09548e4c18240630c4ff4913c53513839b7c07fcc0627a1b8573a149fcd1fa466cf";

}  // namespace

// The verifier belongs to one passcode, salt and iteration count. A test that changes one of those
// fields alone leaves a verifier that no longer matches.
TestCommissionableData::TestCommissionableData() : verifier(from_hex(kTestVerifier)) {}

CHIP_ERROR TestCommissionableData::GetSetupDiscriminator(uint16_t& value) {
    value = discriminator;
    // fail is a raw error code and 0 means success. The value is written in either case.
    return CHIP_ERROR(fail);
}
CHIP_ERROR TestCommissionableData::SetSetupDiscriminator(uint16_t) {
    return CHIP_ERROR_NOT_IMPLEMENTED;
}
CHIP_ERROR TestCommissionableData::GetSpake2pIterationCount(uint32_t& value) {
    value = iterations;
    return CHIP_ERROR(fail);
}
CHIP_ERROR TestCommissionableData::GetSpake2pSalt(MutableByteSpan& saltBuf) {
    // Returns before writing, so on this failure the caller's span keeps its contents and length.
    if (fail) return CHIP_ERROR(fail);
    return CopySpanToMutableSpan(ByteSpan(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()),
                                 saltBuf);
}
CHIP_ERROR TestCommissionableData::GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) {
    if (fail) return CHIP_ERROR(fail);
    // Set before the copy, so a caller whose buffer is too small still learns the length needed.
    outVerifierLen = verifier.size();
    return CopySpanToMutableSpan(ByteSpan(verifier.data(), verifier.size()), verifierBuf);
}
CHIP_ERROR TestCommissionableData::GetSetupPasscode(uint32_t& value) {
    value = passcode;
    return CHIP_ERROR(fail);
}
CHIP_ERROR TestCommissionableData::SetSetupPasscode(uint32_t) {
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

namespace {
CHIP_ERROR copy_text(const char* text, char* buf, size_t size) {
    // Equal length is too small as well, because strcpy also writes the final zero: "KELU" needs 5
    // bytes. On failure buf is not touched.
    if (strlen(text) >= size) return CHIP_ERROR_BUFFER_TOO_SMALL;
    strcpy(buf, text);
    return CHIP_NO_ERROR;
}
}  // namespace

CHIP_ERROR TestDeviceInstanceInfo::GetVendorName(char* buf, size_t size) {
    return copy_text("KELU", buf, size);
}
CHIP_ERROR TestDeviceInstanceInfo::GetVendorId(uint16_t& value) {
    value = vendor;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestDeviceInstanceInfo::GetProductName(char* buf, size_t size) {
    return copy_text("Pane", buf, size);
}
CHIP_ERROR TestDeviceInstanceInfo::GetProductId(uint16_t& value) {
    value = product;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestDeviceInstanceInfo::GetPartNumber(char* buf, size_t size) {
    return copy_text("P-1", buf, size);
}
CHIP_ERROR TestDeviceInstanceInfo::GetProductURL(char* buf, size_t size) {
    return copy_text("https://example.com", buf, size);
}
CHIP_ERROR TestDeviceInstanceInfo::GetProductLabel(char* buf, size_t size) {
    return copy_text("Pane light", buf, size);
}
CHIP_ERROR TestDeviceInstanceInfo::GetSerialNumber(char* buf, size_t size) {
    return copy_text("SN0001", buf, size);
}
CHIP_ERROR TestDeviceInstanceInfo::GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) {
    year = 2026;
    month = 3;
    day = 9;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestDeviceInstanceInfo::GetHardwareVersion(uint16_t& value) {
    value = 2;
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestDeviceInstanceInfo::GetHardwareVersionString(char* buf, size_t size) {
    return copy_text("rev B", buf, size);
}
CHIP_ERROR TestDeviceInstanceInfo::GetRotatingDeviceIdUniqueId(MutableByteSpan&) {
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

void app_test_board_start() {
    hal_board_reset();
    vorn_hal_random_init();
}

// The passcode comes from the caller and not from TestCommissionableData, so a test can offer one
// that does not match the verifier.
CHIP_ERROR run_pase(uint32_t passcode) {
    return matter_commissioner_run_pase(passcode);
}

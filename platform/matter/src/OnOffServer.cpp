// The On/Off server of endpoint 1 and its attribute store: OnOff and
// StartUpOnOff persisted under "g/a/<endpoint>/<cluster>/<attribute>"
// (hexadecimal), one byte each; StartUpOnOff's null is 0xFF, as the
// cluster's nullable enumeration encodes it.

#include <app/clusters/on-off-server/on-off-server.h>

#include <app-common/zap-generated/attributes/Accessors.h>
#include <app-common/zap-generated/ids/Attributes.h>
#include <app-common/zap-generated/ids/Clusters.h>
#include <app-common/zap-generated/ids/Commands.h>
#include <app/util/af.h>
#include <app/util/attribute-table.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>

using namespace chip;
using namespace chip::app::Clusters;
using chip::app::DataModel::Nullable;

namespace {

// Holds the OnOff and StartUpOnOff attributes in memory, backed by a persistent store, and reports
// their changes through the attribute change callback. Init must come first: it reads both stored
// bytes and works out the state to start in. Commands are turned into a value by setOnOffValue and
// join direct attribute writes in SetOnOffAttribute. The accessors at the end forward to the
// single server instance, and the setters refuse to work while there is no storage, that is before
// Init and after Shutdown.
constexpr char kOnOffKey[] = "g/a/1/6/0";
constexpr char kStartUpOnOffKey[] = "g/a/1/6/4003";
constexpr uint8_t kNullEnum8 = 0xFF;

// A stored byte, or missing/unreadable (logged) as nothing.
bool ReadStoredByte(PersistentStorageDelegate* storage, const char* key, uint8_t& value) {
    // One byte more than expected, so a two-byte value is read whole and then refused by the size
    // check.
    uint8_t buffer[2];
    uint16_t size = sizeof buffer;
    CHIP_ERROR err = storage->SyncGetKeyValue(key, buffer, size);
    // A key never written is an ordinary case, such as on a first start, so it is not logged as an
    // error.
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return false;
    if (err != CHIP_NO_ERROR || size != 1) {
        ChipLogError(Zcl, "Stored attribute %s unreadable (%" CHIP_ERROR_FORMAT ", %u bytes): default used",
                     key, err.Format(), static_cast<unsigned>(size));
        return false;
    }
    value = buffer[0];
    return true;
}

CHIP_ERROR StoreByte(PersistentStorageDelegate* storage, const char* key, uint8_t value) {
    if (storage == nullptr) return CHIP_NO_ERROR;
    CHIP_ERROR err = storage->SyncSetKeyValue(key, &value, 1);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(Zcl, "Attribute %s not stored: %" CHIP_ERROR_FORMAT, key, err.Format());
    }
    return err;
}

bool SupportsOnOff(EndpointId endpoint) {
    return endpoint == app::kOnOffEndpointId;
}

}  // namespace

// Stands in until the application's hook is linked.
__attribute__((weak)) void MatterPostAttributeChangeCallback(
    const chip::app::ConcreteAttributePath& attributePath, uint8_t type, uint16_t size, uint8_t* value) {
    (void)attributePath;
    (void)type;
    (void)size;
    (void)value;
}

OnOffServer& OnOffServer::Instance() {
    static OnOffServer instance;
    return instance;
}

// Restores the last state, then lets StartUpOnOff override it. A missing or unreadable OnOff byte
// counts as off, and a missing, unreadable or out-of-range StartUpOnOff counts as null, so bad
// stored data does not make Init fail.
CHIP_ERROR OnOffServer::Init(PersistentStorageDelegate* storage) {
    VerifyOrReturnError(storage != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = storage;

    uint8_t stored = 0;
    const bool previous = ReadStoredByte(storage, kOnOffKey, stored) && stored != 0;
    // Loaded without a report or a write, so that SetOnOffAttribute at the end compares the target
    // with what the store held.
    mOnOff = previous;
    mStartUpOnOff.SetNull();
    uint8_t startUp = kNullEnum8;
    if (ReadStoredByte(storage, kStartUpOnOffKey, startUp) && startUp != kNullEnum8) {
        // Checked before the cast, since the switch below has cases only for the named values up
        // to kToggle; a stored 7 is logged and leaves the attribute null.
        if (startUp <= static_cast<uint8_t>(OnOff::StartUpOnOffEnum::kToggle)) {
            mStartUpOnOff.SetNonNull(static_cast<OnOff::StartUpOnOffEnum>(startUp));
        } else {
            ChipLogError(Zcl, "Stored StartUpOnOff %u out of range: null used", startUp);
        }
    }

    // Null keeps the state from before the restart.
    bool target = previous;
    if (!mStartUpOnOff.IsNull()) {
        switch (mStartUpOnOff.Value()) {
            case OnOff::StartUpOnOffEnum::kOff:
                target = false;
                break;
            case OnOff::StartUpOnOffEnum::kOn:
                target = true;
                break;
            case OnOff::StartUpOnOffEnum::kToggle:
                // Toggle works on the stored state: a device that was on starts off, and the 0 is
                // written back, so the next start turns it on again.
                target = !previous;
                break;
        }
    }
    ChipLogProgress(Zcl, "On/Off starts %s (stored %s)", target ? "on" : "off", previous ? "on" : "off");
    // Writes and reports only if the start-up rule changed the state. The change callback can
    // therefore run from inside Server::Init, before the server counts as initialized.
    return SetOnOffAttribute(app::kOnOffEndpointId, target);
}

// Only the storage pointer is dropped: the getters still return the last values, while the setters
// return CHIP_ERROR_INCORRECT_STATE until the next Init.
void OnOffServer::Shutdown() {
    mStorage = nullptr;
}

CHIP_ERROR OnOffServer::getOnOffValue(EndpointId endpoint, bool* currValue) {
    VerifyOrReturnError(SupportsOnOff(endpoint) && currValue != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    *currValue = mOnOff;
    return CHIP_NO_ERROR;
}

// Maps a command to the wanted value. Toggle is worked out from the value in memory, so two in a
// row bring back the first state; a command other than these three is refused with nothing
// changed.
CHIP_ERROR OnOffServer::setOnOffValue(EndpointId endpoint, CommandId command, bool initiatedByLevelChange) {
    (void)initiatedByLevelChange;  // no Level Control on this device
    VerifyOrReturnError(SupportsOnOff(endpoint), CHIP_ERROR_INVALID_ARGUMENT);
    bool value;
    switch (command) {
        case OnOff::Commands::Off::Id:
            value = false;
            break;
        case OnOff::Commands::On::Id:
            value = true;
            break;
        case OnOff::Commands::Toggle::Id:
            value = !mOnOff;
            break;
        default:
            return CHIP_ERROR_INVALID_ARGUMENT;
    }
    return SetOnOffAttribute(endpoint, value);
}

// Common end of commands, attribute writes and Init. Setting the value already held succeeds
// without a write or a report, so the callback sees real changes only.
CHIP_ERROR OnOffServer::SetOnOffAttribute(EndpointId endpoint, bool value) {
    VerifyOrReturnError(SupportsOnOff(endpoint), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    if (mOnOff == value) return CHIP_NO_ERROR;
    // Updated before the callback, so application code that reads the attribute from there gets
    // the new value.
    mOnOff = value;
    uint8_t byte = value ? 1 : 0;
    (void)StoreByte(mStorage, kOnOffKey, byte);
    MatterPostAttributeChangeCallback(
        app::ConcreteAttributePath(endpoint, OnOff::Id, OnOff::Attributes::OnOff::Id),
        ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, &byte);
    return CHIP_NO_ERROR;
}

CHIP_ERROR OnOffServer::GetStartUpOnOff(EndpointId endpoint, Nullable<OnOff::StartUpOnOffEnum>& value) {
    VerifyOrReturnError(SupportsOnOff(endpoint), CHIP_ERROR_INVALID_ARGUMENT);
    value = mStartUpOnOff;
    return CHIP_NO_ERROR;
}

// Takes null or a named start-up value, and affects the next Init only: the current OnOff state
// stays as it is.
CHIP_ERROR OnOffServer::SetStartUpOnOff(EndpointId endpoint, const Nullable<OnOff::StartUpOnOffEnum>& value) {
    VerifyOrReturnError(SupportsOnOff(endpoint), CHIP_ERROR_INVALID_ARGUMENT);
    // The null test comes first, so Value() is not called on a null attribute.
    VerifyOrReturnError(value.IsNull() || value.Value() <= OnOff::StartUpOnOffEnum::kToggle,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // Stored even when the server holds the value already: a factory reset erases the store and the
    // device goes on without a restart, so only the store says what the next start reads. A set the
    // store refused changes nothing.
    uint8_t byte = value.IsNull() ? kNullEnum8 : static_cast<uint8_t>(value.Value());
    ReturnErrorOnFailure(StoreByte(mStorage, kStartUpOnOffKey, byte));
    // The store is up to date by now; an unchanged value needs no report.
    if (mStartUpOnOff == value) return CHIP_NO_ERROR;
    mStartUpOnOff = value;
    MatterPostAttributeChangeCallback(
        app::ConcreteAttributePath(endpoint, OnOff::Id, OnOff::Attributes::StartUpOnOff::Id),
        ZCL_ENUM8_ATTRIBUTE_TYPE, 1, &byte);
    return CHIP_NO_ERROR;
}

namespace chip {
namespace app {
namespace Clusters {
namespace OnOff {
namespace Attributes {

namespace OnOff {
CHIP_ERROR Get(EndpointId endpoint, bool* value) {
    return OnOffServer::Instance().getOnOffValue(endpoint, value);
}
CHIP_ERROR Set(EndpointId endpoint, bool value) {
    return OnOffServer::Instance().SetOnOffAttribute(endpoint, value);
}
}  // namespace OnOff

namespace StartUpOnOff {
CHIP_ERROR Get(EndpointId endpoint, DataModel::Nullable<StartUpOnOffEnum>& value) {
    return OnOffServer::Instance().GetStartUpOnOff(endpoint, value);
}
CHIP_ERROR Set(EndpointId endpoint, StartUpOnOffEnum value) {
    return OnOffServer::Instance().SetStartUpOnOff(endpoint, DataModel::Nullable<StartUpOnOffEnum>(value));
}
// A default-constructed Nullable is null, which SetStartUpOnOff stores as kNullEnum8.
CHIP_ERROR SetNull(EndpointId endpoint) {
    return OnOffServer::Instance().SetStartUpOnOff(endpoint, DataModel::Nullable<StartUpOnOffEnum>());
}
}  // namespace StartUpOnOff

}  // namespace Attributes
}  // namespace OnOff
}  // namespace Clusters
}  // namespace app
}  // namespace chip

// The device's data model: endpoint 0 (Root Node) and endpoint 1 (On/Off
// Light), their clusters and attributes, and the readers behind them.

#include <app/util/attribute-table.h>

#include <stdio.h>
#include <string.h>

#include <app-common/zap-generated/attributes/Accessors.h>
#include <app-common/zap-generated/ids/Attributes.h>
#include <app-common/zap-generated/ids/Clusters.h>
#include <app/clusters/identify-server/identify-server.h>
#include <app/clusters/on-off-server/on-off-server.h>
#include <app/server/Server.h>
#include <lib/support/CodeUtils.h>
#include <platform/ConfigurationManager.h>
#include <platform/DeviceInstanceInfoProvider.h>
#include <platform/DiagnosticDataProvider.h>

namespace chip {
namespace app {

namespace {

using namespace Clusters;

// Answers attribute lookups and reads from constant tables that go from endpoint to cluster to
// attribute id. FindAttribute walks these tables and names the first level that has no match;
// ReadAttribute starts with that same check, serves the global attributes straight from the tables
// and passes the rest to ReadCluster. From there each cluster's reader fills one AttributeValue,
// either with a fixed value or with one fetched from the server, a provider or a cluster object at
// the time of the read. A new attribute needs both a table entry and a branch in the reader.
struct ClusterSpec {
    ClusterId id;
    uint16_t revision;
    uint32_t featureMap;
    const AttributeId* attributes;
    size_t attributeCount;
};

// Points at a static cluster array instead of owning one, so clusterCount must be the length of
// exactly that array; FindCluster and the Descriptor reader trust it as their loop bound.
struct EndpointSpec {
    EndpointId id;
    DeviceTypeId deviceType;
    uint16_t deviceTypeRevision;
    const ClusterSpec* clusters;
    size_t clusterCount;
};

// Takes the array by reference so that N is deduced from its type at compile time; a plain pointer
// does not compile here, which keeps a wrong count out of the tables.
template <size_t N>
constexpr size_t Count(const AttributeId (&)[N]) {
    return N;
}

// Every cluster also answers the global FeatureMap, ClusterRevision and AttributeList.
constexpr AttributeId kDescriptorAttributes[] = {0x0000, 0x0001, 0x0002, 0x0003};
constexpr AttributeId kAccessControlAttributes[] = {0x0000, 0x0002, 0x0003, 0x0004};
// The longest of the lists: 21 ids, so its AttributeList answer has 24 items once the three
// globals are added. AddToList drops what exceeds kListMax, so that limit has to be kept in mind
// when ids are added.
constexpr AttributeId kBasicInformationAttributes[] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A,
    0x000B, 0x000C, 0x000D, 0x000E, 0x000F, 0x0010, 0x0012, 0x0013, 0x0015, 0x0016};
constexpr AttributeId kGeneralCommissioningAttributes[] = {0x0000, 0x0001, 0x0002, 0x0003, 0x0004};
constexpr AttributeId kGeneralDiagnosticsAttributes[] = {0x0000, 0x0001, 0x0002, 0x0008};
constexpr AttributeId kAdministratorCommissioningAttributes[] = {0x0000, 0x0001, 0x0002};
constexpr AttributeId kOperationalCredentialsAttributes[] = {0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005};
constexpr AttributeId kGroupKeyManagementAttributes[] = {0x0000, 0x0001, 0x0002, 0x0003};
constexpr AttributeId kIdentifyAttributes[] = {0x0000, 0x0001};
constexpr AttributeId kGroupsAttributes[] = {0x0000};
// The ids from 0x4000 on belong to the Lighting feature, which the OnOff entry of kLightClusters
// announces with feature map 1; the two have to change together.
constexpr AttributeId kOnOffAttributes[] = {0x0000, 0x4000, 0x4001, 0x4002, 0x4003};

// Builds the entry from one name: Descriptor gives Descriptor::Id and kDescriptorAttributes with
// its count. The array must therefore be called k<cluster>Attributes, with the cluster's namespace
// name in the middle.
#define KELU_CLUSTER(name, revision, features) \
    { name::Id, revision, features, k##name##Attributes, Count(k##name##Attributes) }

// ServerList is produced by walking this array, so an entry added here is announced to clients at
// once, in this order, and needs a case in ReadCluster to be readable.
constexpr ClusterSpec kRootClusters[] = {
    KELU_CLUSTER(Descriptor, 2, 0),
    KELU_CLUSTER(AccessControl, 1, 0),
    KELU_CLUSTER(BasicInformation, 3, 0),
    KELU_CLUSTER(GeneralCommissioning, 1, 0),
    KELU_CLUSTER(GeneralDiagnostics, 2, 0),
    KELU_CLUSTER(AdministratorCommissioning, 1, 0),
    KELU_CLUSTER(OperationalCredentials, 1, 0),
    KELU_CLUSTER(GroupKeyManagement, 1, 0),
};
constexpr ClusterSpec kLightClusters[] = {
    KELU_CLUSTER(Identify, 4, 0),
    KELU_CLUSTER(Groups, 4, 0),
    KELU_CLUSTER(OnOff, 6, 1),  // Lighting
    KELU_CLUSTER(Descriptor, 2, 0),
};
#undef KELU_CLUSTER

// The counts are computed from the arrays themselves, so a cluster added above needs no change
// here.
constexpr EndpointSpec kEndpoints[] = {
    {kRootEndpointId, 0x0016, 1, kRootClusters, sizeof kRootClusters / sizeof kRootClusters[0]},
    {kOnOffEndpointId, 0x0100, 1, kLightClusters, sizeof kLightClusters / sizeof kLightClusters[0]},
};

const EndpointSpec* FindEndpoint(EndpointId id) {
    for (const EndpointSpec& endpoint : kEndpoints) {
        if (endpoint.id == id) return &endpoint;
    }
    return nullptr;
}

// Searches only the given endpoint's clusters, since the same cluster may sit on several:
// Descriptor is on both endpoints, while OnOff is found on the light alone.
const ClusterSpec* FindCluster(const EndpointSpec& endpoint, ClusterId id) {
    for (size_t i = 0; i < endpoint.clusterCount; i++) {
        if (endpoint.clusters[i].id == id) return &endpoint.clusters[i];
    }
    return nullptr;
}

// These ids are left out of the per-cluster arrays; FindAttribute accepts them through this test,
// and ReadAttribute must have a case for each one accepted here.
bool IsGlobal(AttributeId id) {
    return id == Globals::Attributes::FeatureMap::Id || id == Globals::Attributes::ClusterRevision::Id ||
           id == Globals::Attributes::AttributeList::Id;
}

void SetUnsigned(AttributeValue& value, uint64_t number) {
    value.type = AttributeValue::Type::kUnsigned;
    value.unsignedValue = number;
}

void SetBool(AttributeValue& value, bool flag) {
    value.type = AttributeValue::Type::kBool;
    value.boolean = flag;
}

// Text that does not fit is cut and still terminated. Passing it through "%s" keeps percent signs
// in a provider's text from being taken as format directives.
void SetText(AttributeValue& value, const char* text) {
    value.type = AttributeValue::Type::kString;
    snprintf(value.text, sizeof value.text, "%s", text);
}

// Appends at listLength, so the value must have been reset before the first item, as ReadAttribute
// does. Items beyond kListMax are dropped without an error. The type is set here too, but a list
// that may stay empty needs its type set by the caller.
void AddToList(AttributeValue& value, uint64_t item) {
    value.type = AttributeValue::Type::kList;
    if (value.listLength < AttributeValue::kListMax) value.list[value.listLength++] = item;
}

// A text of a provider: its getter fills buf (terminated).
template <typename Getter>
CHIP_ERROR ReadText(AttributeValue& value, Getter getter) {
    // The getter writes into a local buffer, so value keeps its reset state when the getter fails.
    // The last byte is forced to zero afterwards, which bounds the text even if the getter filled
    // the whole buffer.
    char buffer[AttributeValue::kTextMax + 1] = {};
    ReturnErrorOnFailure(getter(buffer, sizeof buffer));
    buffer[sizeof buffer - 1] = '\0';
    SetText(value, buffer);
    return CHIP_NO_ERROR;
}

// The type is set before the switch because some answers add no items: ClientList, and PartsList
// on the light endpoint, are valid empty lists and not missing values.
CHIP_ERROR ReadDescriptor(const EndpointSpec& endpoint, AttributeId id, AttributeValue& value) {
    value.type = AttributeValue::Type::kList;
    switch (id) {
        case Descriptor::Attributes::DeviceTypeList::Id:
            // DeviceTypeStruct {DeviceType, Revision} (Matter Core, section 9.5.5.1).
            value.listItemFields = 2;
            // Structs are stored flat, field after field, and listItemFields tells how many items
            // form one struct. The root endpoint gives {0x0016, 1}: two items, one struct. The
            // order of the two calls is the order of the fields.
            AddToList(value, endpoint.deviceType);
            AddToList(value, endpoint.deviceTypeRevision);
            return CHIP_NO_ERROR;
        case Descriptor::Attributes::ServerList::Id:
            for (size_t i = 0; i < endpoint.clusterCount; i++) AddToList(value, endpoint.clusters[i].id);
            return CHIP_NO_ERROR;
        case Descriptor::Attributes::ClientList::Id:
            return CHIP_NO_ERROR;
        case Descriptor::Attributes::PartsList::Id:
            // Only the root has a part; the light endpoint answers with an empty list. An endpoint
            // added to kEndpoints must also be added here to be found by clients.
            if (endpoint.id == kRootEndpointId) AddToList(value, kOnOffEndpointId);
            return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_INVALID_ARGUMENT;
}

CHIP_ERROR ReadBasicInformation(AttributeId id, AttributeValue& value) {
    using namespace BasicInformation::Attributes;
    DeviceLayer::DeviceInstanceInfoProvider* instance = DeviceLayer::GetDeviceInstanceInfoProvider();
    DeviceLayer::ConfigurationManager& config = DeviceLayer::ConfigurationMgr();
    // Gathers the attributes that come from the instance provider, so that one null check covers
    // every use of instance below. The others, such as SoftwareVersion or Location, can still be
    // read when no provider is set. A new case that uses instance must be added to this condition.
    const bool fromInstance =
        id == VendorName::Id || id == VendorID::Id || id == ProductName::Id || id == ProductID::Id ||
        id == HardwareVersion::Id || id == HardwareVersionString::Id || id == ManufacturingDate::Id ||
        id == PartNumber::Id || id == ProductURL::Id || id == ProductLabel::Id || id == SerialNumber::Id;
    VerifyOrReturnError(!fromInstance || instance != nullptr, CHIP_ERROR_INCORRECT_STATE);
    switch (id) {
        case DataModelRevision::Id:
            SetUnsigned(value, 17);
            return CHIP_NO_ERROR;
        case VendorName::Id:
            return ReadText(value, [&](char* b, size_t s) { return instance->GetVendorName(b, s); });
        case VendorID::Id: {
            uint16_t vendor = 0;
            ReturnErrorOnFailure(instance->GetVendorId(vendor));
            SetUnsigned(value, vendor);
            return CHIP_NO_ERROR;
        }
        case ProductName::Id:
            return ReadText(value, [&](char* b, size_t s) { return instance->GetProductName(b, s); });
        case ProductID::Id: {
            uint16_t product = 0;
            ReturnErrorOnFailure(instance->GetProductId(product));
            SetUnsigned(value, product);
            return CHIP_NO_ERROR;
        }
        case NodeLabel::Id:
            SetText(value, "");
            return CHIP_NO_ERROR;
        case Location::Id: {
            // Room for a two-letter code and its terminator. A failed getter or any length other
            // than 2 leads to the "XX" fallback, so this attribute reads successfully even without
            // a configured country.
            char code[3] = {};
            size_t length = 0;
            if (config.GetCountryCode(code, sizeof code, length) != CHIP_NO_ERROR || length != 2) {
                SetText(value, "XX");  // unknown country
            } else {
                code[2] = '\0';
                SetText(value, code);
            }
            return CHIP_NO_ERROR;
        }
        case HardwareVersion::Id: {
            uint16_t version = 0;
            ReturnErrorOnFailure(instance->GetHardwareVersion(version));
            SetUnsigned(value, version);
            return CHIP_NO_ERROR;
        }
        case HardwareVersionString::Id:
            return ReadText(value,
                            [&](char* b, size_t s) { return instance->GetHardwareVersionString(b, s); });
        case SoftwareVersion::Id: {
            uint32_t version = 0;
            ReturnErrorOnFailure(config.GetSoftwareVersion(version));
            SetUnsigned(value, version);
            return CHIP_NO_ERROR;
        }
        case SoftwareVersionString::Id:
            return ReadText(value, [&](char* b, size_t s) { return config.GetSoftwareVersionString(b, s); });
        case ManufacturingDate::Id: {
            uint16_t year = 0;
            uint8_t month = 0, day = 0;
            ReturnErrorOnFailure(instance->GetManufacturingDate(year, month, day));
            char text[12];
            // The remainders cap the fields at 4, 2 and 2 digits, so the result is 8 characters
            // plus the terminator and fits in text. 2024, 3, 7 becomes "20240307"; the zero
            // padding keeps the positions fixed.
            snprintf(text, sizeof text, "%04u%02u%02u", year % 10000u, month % 100u, day % 100u);
            SetText(value, text);
            return CHIP_NO_ERROR;
        }
        case PartNumber::Id:
            return ReadText(value, [&](char* b, size_t s) { return instance->GetPartNumber(b, s); });
        case ProductURL::Id:
            return ReadText(value, [&](char* b, size_t s) { return instance->GetProductURL(b, s); });
        case ProductLabel::Id:
            return ReadText(value, [&](char* b, size_t s) { return instance->GetProductLabel(b, s); });
        case SerialNumber::Id:
            return ReadText(value, [&](char* b, size_t s) { return instance->GetSerialNumber(b, s); });
        case LocalConfigDisabled::Id:
            SetBool(value, false);
            return CHIP_NO_ERROR;
        case UniqueID::Id:
            return ReadText(value, [&](char* b, size_t s) { return config.GetUniqueId(b, s); });
        case CapabilityMinima::Id:
            // {CaseSessionsPerFabric, SubscriptionsPerFabric}
            AddToList(value, 3);
            // A single struct, not a list of structs: its two fields are told apart by position
            // alone, and listItemFields is left as the reset set it.
            AddToList(value, 3);
            return CHIP_NO_ERROR;
        case SpecificationVersion::Id:
            SetUnsigned(value, 0x01030000);  // 1.3.0
            return CHIP_NO_ERROR;
        case MaxPathsPerInvoke::Id:
            SetUnsigned(value, 1);
            return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_INVALID_ARGUMENT;
}

CHIP_ERROR ReadGeneralDiagnostics(AttributeId id, AttributeValue& value) {
    DeviceLayer::DiagnosticDataProvider& diagnostics = DeviceLayer::GetDiagnosticDataProvider();
    switch (id) {
        case GeneralDiagnostics::Attributes::NetworkInterfaces::Id: {
            // The interfaces' names, separated by commas.
            DeviceLayer::NetworkInterface* list = nullptr;
            ReturnErrorOnFailure(diagnostics.GetNetworkInterfaces(&list));
            // Sets the type and an empty text first, so that a device without interfaces still
            // answers with a string.
            SetText(value, "");
            size_t used = 0;
            for (DeviceLayer::NetworkInterface* netif = list; netif != nullptr; netif = netif->Next) {
                // The extra zero byte terminates a name that fills the whole Name field, so "%s"
                // cannot run past it.
                char name[sizeof netif->Name + 1] = {};
                memcpy(name, netif->Name, sizeof netif->Name);
                const int n =
                    snprintf(value.text + used, sizeof value.text - used, "%s%s", used ? "," : "", name);
                // snprintf returns the length the full output would have had. With 10 bytes left,
                // a result of 10 or more means the text was cut, so the loop ends; adding n to
                // used then would put the next write beyond the buffer. Otherwise "eth0" gives
                // used = 4, and ",wlan0" adds 6 to make 10.
                if (n < 0 || static_cast<size_t>(n) >= sizeof value.text - used) break;
                used += static_cast<size_t>(n);
            }
            // Reached after an early break as well, so a list that was obtained is always handed
            // back to the provider. The head pointer is needed for this, which is why the loop
            // walks with netif.
            diagnostics.ReleaseNetworkInterfaces(list);
            return CHIP_NO_ERROR;
        }
        case GeneralDiagnostics::Attributes::RebootCount::Id: {
            uint16_t count = 0;
            ReturnErrorOnFailure(diagnostics.GetRebootCount(count));
            SetUnsigned(value, count);
            return CHIP_NO_ERROR;
        }
        case GeneralDiagnostics::Attributes::UpTime::Id: {
            uint64_t upTime = 0;
            ReturnErrorOnFailure(diagnostics.GetUpTime(upTime));
            SetUnsigned(value, upTime);
            return CHIP_NO_ERROR;
        }
        case GeneralDiagnostics::Attributes::TestEventTriggersEnabled::Id:
            SetBool(value, false);
            return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_INVALID_ARGUMENT;
}

// Expects a path that FindAttribute has accepted. Several branches rely on this: their last else
// or default answers for the one or two listed ids that are not tested by name. An id added to a
// table without its own branch would be given that fallback's value.
CHIP_ERROR ReadCluster(const EndpointSpec& endpoint, ClusterId cluster, AttributeId id,
                       AttributeValue& value) {
    Server& server = Server::GetInstance();
    switch (cluster) {
        case Descriptor::Id:
            return ReadDescriptor(endpoint, id, value);
        case BasicInformation::Id:
            return ReadBasicInformation(id, value);
        case GeneralDiagnostics::Id:
            return ReadGeneralDiagnostics(id, value);
        case AccessControl::Id:
            if (id == 0x0000) {
                value.type = AttributeValue::Type::kList;  // no entries kept
            } else {
                // By id: 0x0002 gives 4, 0x0003 gives 3, and the remaining listed id, 0x0004,
                // gives 4.
                SetUnsigned(value, id == 0x0002 ? 4 : id == 0x0003 ? 3 : 4);
            }
            return CHIP_NO_ERROR;
        case GeneralCommissioning::Id:
            switch (id) {
                case 0x0000:
                    SetUnsigned(value, 0);  // Breadcrumb
                    break;
                case 0x0001:
                    AddToList(value, 60);  // {FailSafeExpiryLengthSeconds, MaxCumulativeFailsafeSeconds}
                    // Second field of the same struct; as in CapabilityMinima, the order of the
                    // calls decides which number is which.
                    AddToList(value, 900);
                    break;
                case 0x0002:
                case 0x0003:
                    SetUnsigned(value, 0);  // indoor
                    break;
                default:
                    // Of the listed ids only 0x0004 gets this far.
                    SetBool(value, true);  // SupportsConcurrentConnection
                    break;
            }
            return CHIP_NO_ERROR;
        case AdministratorCommissioning::Id:
            if (id == AdministratorCommissioning::Attributes::WindowStatus::Id) {
                // 0 not open, 2 basic window open
                SetUnsigned(value,
                            server.GetCommissioningWindowManager().IsCommissioningWindowOpen() ? 2 : 0);
            } else {
                // The other two listed attributes are answered with null whether or not a window
                // is open.
                value.type = AttributeValue::Type::kNull;
            }
            return CHIP_NO_ERROR;
        case OperationalCredentials::Id:
            switch (id) {
                case 0x0000:  // NOCs and Fabrics: one entry per fabric, by index
                case 0x0001:
                    value.type = AttributeValue::Type::kList;
                    // i is a position in the fabric table, while the item stored is the fabric's
                    // own index, so the two need not be equal. With no fabric the loop adds
                    // nothing, and the type set before it makes the answer an empty list.
                    for (size_t i = 0; i < server.GetFabricTable().FabricCount(); i++) {
                        AddToList(value, server.GetFabricTable().GetFabricAt(i)->GetFabricIndex());
                    }
                    break;
                case OperationalCredentials::Attributes::SupportedFabrics::Id:
                    SetUnsigned(value, FabricTable::kMaxFabrics);
                    break;
                case OperationalCredentials::Attributes::CommissionedFabrics::Id:
                    SetUnsigned(value, server.GetFabricTable().FabricCount());
                    break;
                case 0x0004:
                    value.type = AttributeValue::Type::kList;
                    break;
                default:
                    SetUnsigned(value, kUndefinedFabricIndex);
                    break;
            }
            return CHIP_NO_ERROR;
        case GroupKeyManagement::Id:
            // Ids 0x0000 and 0x0001 are lists and stay empty; 0x0002 gives 4 and 0x0003 gives 3.
            if (id <= 0x0001) {
                value.type = AttributeValue::Type::kList;
            } else {
                SetUnsigned(value, id == 0x0002 ? 4 : 3);
            }
            return CHIP_NO_ERROR;
        case Identify::Id:
            // The time is read through the generated accessor, whereas the type comes from the
            // cluster's server object. That object is written ::Identify because plain Identify
            // means the cluster's namespace here.
            if (id == Identify::Attributes::IdentifyTime::Id) {
                uint16_t seconds = 0;
                ReturnErrorOnFailure(Identify::Attributes::IdentifyTime::Get(endpoint.id, &seconds));
                SetUnsigned(value, seconds);
            } else {
                ::Identify* identify = ::Identify::Find(endpoint.id);
                // Without an Identify object registered for the endpoint there is no type to
                // report, so the read fails although the attribute is in the table.
                VerifyOrReturnError(identify != nullptr, CHIP_ERROR_INCORRECT_STATE);
                SetUnsigned(value, static_cast<uint8_t>(identify->mIdentifyType));
            }
            return CHIP_NO_ERROR;
        case Groups::Id:
            SetUnsigned(value, 0);  // NameSupport: no group names
            return CHIP_NO_ERROR;
        case OnOff::Id: {
            OnOffServer& onOff = OnOffServer::Instance();
            switch (id) {
                case OnOff::Attributes::OnOff::Id: {
                    // on is only a starting value; if the server cannot give the state, the error
                    // is returned and no "off" is reported.
                    bool on = false;
                    ReturnErrorOnFailure(onOff.getOnOffValue(endpoint.id, &on));
                    SetBool(value, on);
                    return CHIP_NO_ERROR;
                }
                case OnOff::Attributes::GlobalSceneControl::Id:
                    SetBool(value, onOff.GlobalSceneControl());
                    return CHIP_NO_ERROR;
                case OnOff::Attributes::OnTime::Id:
                    SetUnsigned(value, onOff.OnTime());
                    return CHIP_NO_ERROR;
                case OnOff::Attributes::OffWaitTime::Id:
                    SetUnsigned(value, onOff.OffWaitTime());
                    return CHIP_NO_ERROR;
                default: {
                    DataModel::Nullable<OnOff::StartUpOnOffEnum> startUp;
                    ReturnErrorOnFailure(onOff.GetStartUpOnOff(endpoint.id, startUp));
                    // Null is a value of its own here, distinct from each number of the enum, so
                    // it is passed on as kNull and Value() is called only when there is one.
                    if (startUp.IsNull()) {
                        value.type = AttributeValue::Type::kNull;
                    } else {
                        SetUnsigned(value, static_cast<uint8_t>(startUp.Value()));
                    }
                    return CHIP_NO_ERROR;
                }
            }
        }
    }
    return CHIP_ERROR_INVALID_ARGUMENT;
}

}  // namespace

// Checks from the outside in, so an unknown endpoint is reported as such even if the cluster id is
// wrong too. Globals are accepted only after the cluster has matched, which means a FeatureMap
// path on an absent cluster yields kUnsupportedCluster.
AttributeLookup FindAttribute(const ConcreteAttributePath& path) {
    const EndpointSpec* endpoint = FindEndpoint(path.mEndpointId);
    if (endpoint == nullptr) return AttributeLookup::kUnsupportedEndpoint;
    const ClusterSpec* cluster = FindCluster(*endpoint, path.mClusterId);
    if (cluster == nullptr) return AttributeLookup::kUnsupportedCluster;
    if (IsGlobal(path.mAttributeId)) return AttributeLookup::kFound;
    for (size_t i = 0; i < cluster->attributeCount; i++) {
        if (cluster->attributes[i] == path.mAttributeId) return AttributeLookup::kFound;
    }
    return AttributeLookup::kUnsupportedAttribute;
}

CHIP_ERROR ReadAttribute(const ConcreteAttributePath& path, AttributeValue& value) {
    // Clears what an earlier read left in the caller's object. AddToList appends, so a reused
    // value would otherwise carry old items into the new list.
    value = AttributeValue();
    VerifyOrReturnError(FindAttribute(path) == AttributeLookup::kFound, CHIP_ERROR_INVALID_ARGUMENT);
    // Neither lookup can return null here: kFound above means that both have already matched in
    // the same constant tables.
    const EndpointSpec& endpoint = *FindEndpoint(path.mEndpointId);
    const ClusterSpec& cluster = *FindCluster(endpoint, path.mClusterId);
    // The globals are served before the cluster's reader is called, since they depend on nothing
    // but the table entry.
    switch (path.mAttributeId) {
        case Globals::Attributes::FeatureMap::Id:
            SetUnsigned(value, cluster.featureMap);
            return CHIP_NO_ERROR;
        case Globals::Attributes::ClusterRevision::Id:
            SetUnsigned(value, cluster.revision);
            return CHIP_NO_ERROR;
        case Globals::Attributes::AttributeList::Id:
            value.type = AttributeValue::Type::kList;
            // The cluster's own ids come first and the globals after them. For Groups, with its
            // single attribute, the list has 4 items.
            for (size_t i = 0; i < cluster.attributeCount; i++) AddToList(value, cluster.attributes[i]);
            AddToList(value, Globals::Attributes::AttributeList::Id);
            AddToList(value, Globals::Attributes::FeatureMap::Id);
            AddToList(value, Globals::Attributes::ClusterRevision::Id);
            return CHIP_NO_ERROR;
    }
    return ReadCluster(endpoint, cluster.id, path.mAttributeId, value);
}

}  // namespace app
}  // namespace chip

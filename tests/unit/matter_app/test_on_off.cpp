// On/Off on endpoint 1: the StartUpOnOff rule at every start, persistence,
// the change hook only on change.

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <app-common/zap-generated/attributes/Accessors.h>
#include <app-common/zap-generated/ids/Commands.h>
#include <app/clusters/on-off-server/on-off-server.h>
#include <app/util/attribute-table.h>

#include "matter_app_fixture.h"
#include "matter_test_support.h"

using namespace chip;
using namespace chip::app::Clusters;

namespace {

// Tests the On/Off server on endpoint 1 and the attribute table that answers reads for the whole
// device. OnOffServer is a singleton, so calling Init again on the same MemoryStorage stands for a
// restart: it reloads OnOff and StartUpOnOff and applies the start rule. Changes show up in
// g_attribute_changes, which the tests clear before the step they want to observe and then count.
// Some tests also read or plant raw bytes under the storage keys, to check the stored form
// separately from the server's memory.
size_t onoff_changes() {
    size_t n = 0;
    for (const AttributeChange& c : g_attribute_changes) {
        if (c.path == app::ConcreteAttributePath(1, 0x0006, 0x0000)) n++;
    }
    return n;
}

// Starts from false and checks the result code as well, so a refused read fails the test instead
// of passing for a light that is off.
bool light(EndpointId endpoint = 1) {
    bool on = false;
    EXPECT_EQ(OnOffServer::Instance().getOnOffValue(endpoint, &on), CHIP_NO_ERROR);
    return on;
}

TEST(MatterOnOff, StartUpOnOffDecidesTheLightAtTheNextStart) {
    // The first three follow the numeric order of StartUpOnOffEnum, as they are cast to it below.
    // kNull and kNeverSet come last so that the comparisons with kToggle and kNull split the modes
    // correctly.
    enum Mode { kOff, kOn, kToggle, kNull, kNeverSet };
    struct Case {
        Mode mode;
        bool before;
        bool after;
    };
    // Each mode runs from both light states. Off and on ignore the earlier state, toggle inverts
    // it, and null keeps it, whether it was written or never set.
    const Case cases[] = {
        {kOff, false, false},      {kOff, true, false},     {kOn, false, true},    {kOn, true, true},
        {kToggle, false, true},    {kToggle, true, false},  {kNull, false, false}, {kNull, true, true},
        {kNeverSet, false, false}, {kNeverSet, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " light " << c.before);
        matter_test_run([&] {
            MemoryStorage storage;
            OnOffServer& server = OnOffServer::Instance();
            ASSERT_EQ(server.Init(&storage), CHIP_NO_ERROR);
            EXPECT_FALSE(light());  // default off on an empty store
            ASSERT_EQ(
                server.setOnOffValue(1, c.before ? OnOff::Commands::On::Id : OnOff::Commands::Off::Id, false),
                CHIP_NO_ERROR);
            if (c.mode <= kToggle) {
                ASSERT_EQ(
                    OnOff::Attributes::StartUpOnOff::Set(1, static_cast<OnOff::StartUpOnOffEnum>(c.mode)),
                    CHIP_NO_ERROR);
            } else if (c.mode == kNull) {
                // Sets a real value first so that SetNull is a true change and has to replace what
                // was stored; on its own it would be the same as kNeverSet.
                ASSERT_EQ(OnOff::Attributes::StartUpOnOff::Set(1, OnOff::StartUpOnOffEnum::kOn),
                          CHIP_NO_ERROR);
                ASSERT_EQ(OnOff::Attributes::StartUpOnOff::SetNull(1), CHIP_NO_ERROR);
            }
            // Effective only at the next start.
            EXPECT_EQ(light(), c.before);
            // Forgets the changes made while setting up, so the count below belongs to the restart
            // alone.
            g_attribute_changes.clear();
            ASSERT_EQ(server.Init(&storage), CHIP_NO_ERROR);  // the restart
            EXPECT_EQ(light(), c.after);
            // The hook fires at start only when the rule changed the light.
            EXPECT_EQ(onoff_changes(), c.before != c.after ? 1u : 0u);
            app::DataModel::Nullable<OnOff::StartUpOnOffEnum> mode;
            ASSERT_EQ(OnOff::Attributes::StartUpOnOff::Get(1, mode), CHIP_NO_ERROR);
            // An explicit null and a value never set read the same after a restart.
            EXPECT_EQ(mode.IsNull(), c.mode >= kNull);
        });
    }
}

TEST(MatterOnOff, TheHookFiresOnlyWhenTheValueChanges) {
    matter_test_run([] {
        MemoryStorage storage;
        OnOffServer& server = OnOffServer::Instance();
        ASSERT_EQ(server.Init(&storage), CHIP_NO_ERROR);
        // Init may have reported a change of its own; the counts below start from here.
        g_attribute_changes.clear();
        EXPECT_EQ(server.setOnOffValue(1, OnOff::Commands::Off::Id, false), CHIP_NO_ERROR);  // already off
        EXPECT_EQ(g_attribute_changes.size(), 0u);
        EXPECT_EQ(server.setOnOffValue(1, OnOff::Commands::On::Id, false), CHIP_NO_ERROR);
        EXPECT_EQ(server.setOnOffValue(1, OnOff::Commands::On::Id, false), CHIP_NO_ERROR);
        // Three commands, off, on and on, make one change: the first finds the light off already
        // and the last finds it on.
        ASSERT_EQ(g_attribute_changes.size(), 1u);
        EXPECT_EQ(g_attribute_changes[0].value, std::vector<uint8_t>{1});
        EXPECT_EQ(server.setOnOffValue(1, OnOff::Commands::Toggle::Id, false), CHIP_NO_ERROR);
        ASSERT_EQ(g_attribute_changes.size(), 2u);
        EXPECT_EQ(g_attribute_changes[1].value, std::vector<uint8_t>{0});
        // The toggle went through to the store: the key names endpoint 1, cluster 6 and attribute
        // 0, and its one byte is now 0.
        EXPECT_EQ(storage.values["g/a/1/6/0"], std::vector<uint8_t>{0});
        // StartUpOnOff set to what it holds is quiet too.
        g_attribute_changes.clear();
        EXPECT_EQ(OnOff::Attributes::StartUpOnOff::SetNull(1), CHIP_NO_ERROR);
        EXPECT_EQ(OnOff::Attributes::StartUpOnOff::Set(1, OnOff::StartUpOnOffEnum::kToggle), CHIP_NO_ERROR);
        EXPECT_EQ(OnOff::Attributes::StartUpOnOff::Set(1, OnOff::StartUpOnOffEnum::kToggle), CHIP_NO_ERROR);
        // Of the three calls only the first kToggle counts: null was already null, and the second
        // kToggle changes nothing.
        EXPECT_EQ(g_attribute_changes.size(), 1u);
        // The last part of the key is the attribute id in hex, 4003, and the enum is stored as one
        // byte, 2 for toggle.
        EXPECT_EQ(storage.values["g/a/1/6/4003"], std::vector<uint8_t>{2});
        // Other endpoints and commands are refused.
        EXPECT_EQ(server.setOnOffValue(0, OnOff::Commands::On::Id, false), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(server.setOnOffValue(1, OnOff::Commands::OffWithEffect::Id, false),
                  CHIP_ERROR_INVALID_ARGUMENT);
        bool on;
        EXPECT_EQ(server.getOnOffValue(2, &on), CHIP_ERROR_INVALID_ARGUMENT);
        // 3 is the first number past kToggle; the cast lets it through the compiler, so the setter
        // has to check the range itself.
        EXPECT_EQ(OnOff::Attributes::StartUpOnOff::Set(1, static_cast<OnOff::StartUpOnOffEnum>(3)),
                  CHIP_ERROR_INVALID_ARGUMENT);
    });
}

// A StartUpOnOff set says what the next start reads: it is stored even when the server holds the value
// already (a factory reset erases the store and the device goes on without a restart), and one the store
// refused leaves the server as it was.
TEST(MatterOnOff, AStartUpOnOffSetIsWhatTheNextStartReads) {
    matter_test_run([] {
        MemoryStorage storage;
        OnOffServer& server = OnOffServer::Instance();
        ASSERT_EQ(server.Init(&storage), CHIP_NO_ERROR);
        ASSERT_EQ(OnOff::Attributes::StartUpOnOff::Set(1, OnOff::StartUpOnOffEnum::kOn), CHIP_NO_ERROR);
        // Empties only the store; the server still holds kOn in memory, so the next Set finds its
        // value unchanged and must write it all the same.
        storage.values.clear();  // the factory reset's erase
        EXPECT_EQ(OnOff::Attributes::StartUpOnOff::Set(1, OnOff::StartUpOnOffEnum::kOn), CHIP_NO_ERROR);
        EXPECT_EQ(storage.values["g/a/1/6/4003"], std::vector<uint8_t>{1});
        storage.fail_writes = true;
        // With writes failing the new value must not stay in memory either, or the server would
        // report a start rule that the next start does not follow.
        EXPECT_NE(OnOff::Attributes::StartUpOnOff::Set(1, OnOff::StartUpOnOffEnum::kOff), CHIP_NO_ERROR);
        app::DataModel::Nullable<OnOff::StartUpOnOffEnum> mode;
        ASSERT_EQ(OnOff::Attributes::StartUpOnOff::Get(1, mode), CHIP_NO_ERROR);
        ASSERT_FALSE(mode.IsNull());
        EXPECT_EQ(mode.Value(), OnOff::StartUpOnOffEnum::kOn);
        storage.fail_writes = false;
        ASSERT_EQ(server.Init(&storage), CHIP_NO_ERROR);  // the restart
        // The erase also removed the stored OnOff, and nothing has set it since, so its default is
        // off. The light is on only because the restart read kOn from StartUpOnOff.
        EXPECT_TRUE(light());
    });
}

TEST(MatterOnOff, DamagedStoredValuesFallBackToTheDefaults) {
    struct Case {
        const char* what;
        std::vector<uint8_t> onoff, startup;
        bool light;
    };
    // The bytes are picked so that a partial read would give the opposite answer. {1, 1} read by
    // its first byte would turn the light on, and {0, 0} read that way would force it off. 0xFF is
    // the stored null, which leaves OnOff to decide. A bad StartUpOnOff counts as null, so the
    // stored 1 keeps the light on.
    const Case cases[] = {
        {"two-byte OnOff", {1, 1}, {0xFF}, false},
        {"empty OnOff", {}, {0xFF}, false},
        {"StartUpOnOff out of range", {1}, {7}, true},
        {"two-byte StartUpOnOff", {1}, {0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        matter_test_run([&] {
            MemoryStorage storage;
            // Planted before Init, since that is when the server reads the store.
            storage.values["g/a/1/6/0"] = c.onoff;
            storage.values["g/a/1/6/4003"] = c.startup;
            ASSERT_EQ(OnOffServer::Instance().Init(&storage), CHIP_NO_ERROR);
            EXPECT_EQ(light(), c.light);
        });
    }
}

TEST(MatterDataModel, TheEndpointsClustersAndAttributesTheDeviceAnswers) {
    using app::AttributeLookup;
    using app::ConcreteAttributePath;
    // Lookups need no running server, so they come before Init. A path is judged from the outside
    // in: endpoint 2 fails as an endpoint although its cluster exists on endpoint 1, and a missing
    // cluster is reported as such before its attribute is looked at.
    EXPECT_EQ(app::FindAttribute(ConcreteAttributePath(0, 0x0028, 0x0000)), AttributeLookup::kFound);
    EXPECT_EQ(app::FindAttribute(ConcreteAttributePath(0, 0x0028, 0x0011)),
              AttributeLookup::kUnsupportedAttribute);
    EXPECT_EQ(app::FindAttribute(ConcreteAttributePath(0, 0x0028, 0x0014)),
              AttributeLookup::kUnsupportedAttribute);
    EXPECT_EQ(app::FindAttribute(ConcreteAttributePath(0, 0x0031, 0xFFFD)),
              AttributeLookup::kUnsupportedCluster);
    EXPECT_EQ(app::FindAttribute(ConcreteAttributePath(2, 0x0006, 0x0000)),
              AttributeLookup::kUnsupportedEndpoint);
    EXPECT_EQ(app::FindAttribute(ConcreteAttributePath(1, 0x0006, 0x4003)), AttributeLookup::kFound);
    matter_test_run([] {
        MemoryStorage storage;
        ASSERT_EQ(OnOffServer::Instance().Init(&storage), CHIP_NO_ERROR);
        // One object takes the result of each read in turn, so the fields are checked before the
        // next read.
        app::AttributeValue value;
        ASSERT_EQ(app::ReadAttribute(ConcreteAttributePath(1, 0x0006, 0xFFFC), value), CHIP_NO_ERROR);
        EXPECT_EQ(value.unsignedValue, 1u);  // Lighting
        ASSERT_EQ(app::ReadAttribute(ConcreteAttributePath(1, 0x0006, 0xFFFD), value), CHIP_NO_ERROR);
        EXPECT_EQ(value.unsignedValue, 6u);
        ASSERT_EQ(app::ReadAttribute(ConcreteAttributePath(1, 0x0006, 0x4000), value), CHIP_NO_ERROR);
        EXPECT_TRUE(value.boolean);
        ASSERT_EQ(app::ReadAttribute(ConcreteAttributePath(1, 0x0006, 0x4003), value), CHIP_NO_ERROR);
        // The store is empty, so StartUpOnOff was never set and reads as null rather than as 0,
        // which would mean off.
        EXPECT_EQ(value.type, app::AttributeValue::Type::kNull);
        // Each endpoint's device-type list: one DeviceTypeStruct {device type, revision 1}.
        for (const auto& row : {std::pair<chip::EndpointId, uint64_t>{0, 0x0016}, {1, 0x0100}}) {
            ASSERT_EQ(app::ReadAttribute(ConcreteAttributePath(row.first, 0x001D, 0x0000), value),
                      CHIP_NO_ERROR);
            // A list of structs comes flattened into plain numbers, and this tells how many of
            // them make one item. Endpoint 1 gives {0x0100, 1}: two numbers, two fields, so one
            // item.
            EXPECT_EQ(value.listItemFields, 2) << row.first;
            EXPECT_EQ(std::vector<uint64_t>(value.list, value.list + value.listLength),
                      (std::vector<uint64_t>{row.second, 1}))
                << row.first;
        }
        // The clusters on endpoint 0, in ascending order. 0x31 is not among them, which agrees
        // with the lookup above that calls it unsupported; adding a cluster to the table means
        // extending this list.
        ASSERT_EQ(app::ReadAttribute(ConcreteAttributePath(0, 0x001D, 0x0001), value), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint64_t>(value.list, value.list + value.listLength),
                  (std::vector<uint64_t>{0x1D, 0x1F, 0x28, 0x30, 0x33, 0x3C, 0x3E, 0x3F}));
        TestDeviceInstanceInfo instance;
        // Needed only by the reads that follow, whose values come from the device's provider; the
        // ones above did without it.
        DeviceLayer::SetDeviceInstanceInfoProvider(&instance);
        ASSERT_EQ(app::ReadAttribute(ConcreteAttributePath(0, 0x0028, 0x0002), value), CHIP_NO_ERROR);
        // The provider's default vendor, passed through unchanged.
        EXPECT_EQ(value.unsignedValue, 0xFFF1u);
        ASSERT_EQ(app::ReadAttribute(ConcreteAttributePath(0, 0x0028, 0x000B), value), CHIP_NO_ERROR);
        // The provider gives year, month and day as separate numbers; the attribute is one text of
        // eight digits, with month and day padded to two.
        EXPECT_STREQ(value.text, "20260309");
        // The read refuses the attribute that the lookup above did not find, so the two agree on
        // what exists.
        EXPECT_EQ(app::ReadAttribute(ConcreteAttributePath(0, 0x0028, 0x0011), value),
                  CHIP_ERROR_INVALID_ARGUMENT);
    });
}

}  // namespace

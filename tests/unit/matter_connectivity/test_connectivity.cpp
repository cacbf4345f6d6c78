// The connectivity manager: the four events of each Wi-Fi state change, a
// change that waits for the stack lock, and a Matter start that failed,
// whose queue nothing drains.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "kernel.h"
#include "wifi_common.h"

#include <platform/ConnectivityManager.h>
#include <platform/PlatformManager.h>

#include "connectivity_test_support.h"

using namespace chip;
using namespace chip::DeviceLayer;

namespace {

std::vector<std::string> g_events;
std::vector<uint32_t> g_event_ticks;

// The application's view of each public event, as "type:fields".
void capture(const ChipDeviceEvent* event, intptr_t arg) {
    (void)arg;
    char text[48];
    switch (event->Type) {
        case DeviceEventType::kWiFiConnectivityChange:
            snprintf(text, sizeof text, "8000:%d", event->WiFiConnectivityChange.Result);
            break;
        case DeviceEventType::kInternetConnectivityChange:
            snprintf(text, sizeof text, "8002:%d/%d", event->InternetConnectivityChange.IPv4,
                     event->InternetConnectivityChange.IPv6);
            break;
        case DeviceEventType::kInterfaceIpAddressChanged:
            snprintf(text, sizeof text, "800E:%d", static_cast<int>(event->InterfaceIpAddressChanged.Type));
            break;
        default:
            snprintf(text, sizeof text, "%04X", event->Type);
            break;
    }
    g_events.push_back(text);
    g_event_ticks.push_back(vorn_get_tick());
}

void add_capture() {
    PlatformMgr().LockChipStack();
    EXPECT_EQ(PlatformMgr().AddEventHandler(capture, 0), CHIP_NO_ERROR);
    PlatformMgr().UnlockChipStack();
}

void wait_events(size_t count) {
    for (int i = 0; i < 1000 && g_events.size() < count; ++i) vorn_delay_ms(1);
}

const std::vector<std::string> kEstablished = {"8000:1", "8002:0/1", "800E:2", "8013"};
const std::vector<std::string> kLost = {"8000:-1", "8002:0/-1", "800E:3", "8013"};

bool station_connected() {
    PlatformMgr().LockChipStack();
    bool connected = ConnectivityMgr().IsWiFiStationConnected();
    PlatformMgr().UnlockChipStack();
    return connected;
}

}  // namespace

TEST(MatterConnectivity, EachStateChangePostsItsFourEvents) {
    struct Step {
        WifiBackendState state;
        std::vector<std::string> events;
        bool connected;
    };
    const std::vector<Step> steps = {
        {WifiBackendStateConnected, kEstablished, true}, {WifiBackendStateReconnecting, kLost, false},
        {WifiBackendStateDisconnected, kLost, false},    {WifiBackendStateConnected, kEstablished, true},
        {WifiBackendStateDisconnected, kLost, false},
    };
    conn_test_run([&] {
        VornPubSub* hub = conn_make_wifi_records();
        conn_start_matter(true);
        add_capture();
        EXPECT_FALSE(station_connected());
        for (const Step& step : steps) {
            SCOPED_TRACE(static_cast<int>(step.state));
            g_events.clear();
            conn_publish(hub, step.state);
            wait_events(step.events.size());
            vorn_delay_ms(10);  // nothing more comes
            EXPECT_EQ(g_events, step.events);
            EXPECT_EQ(station_connected(), step.connected);
        }
        EXPECT_EQ(conn_log_count("ConnectivityManagerImpl::WifiEvent(2)"), 1u);
        // The device layer's look at each event precedes the application's.
        EXPECT_EQ(conn_log_count("Platform event of type 32768"), steps.size());
        EXPECT_EQ(conn_log_count("Platform event of type 32787"), steps.size());
        EXPECT_EQ(conn_log_count("dropped"), 0u);
    });
}

TEST(MatterConnectivity, AChangeWaitsForTheStackLockAndItsEventsFollowTheRelease) {
    conn_test_run([] {
        VornPubSub* hub = conn_make_wifi_records();
        conn_start_matter(true);
        add_capture();
        g_events.clear();

        // As the Matter start holds the lock while it waits for the host's Initialization.
        PlatformMgr().LockChipStack();
        const WifiBackendState state = WifiBackendStateConnected;
        TestThread* wifi = new TestThread(
            "WifiSrv", [hub, &state] { vorn_pubsub_publish(hub, &state); }, 4096);
        vorn_delay_ms(5000);
        EXPECT_FALSE(wifi->finished());
        EXPECT_TRUE(g_events.empty());
        EXPECT_EQ(conn_log_count("ConnectivityManagerImpl::WifiEvent(1)"), 1u);
        const uint32_t released = vorn_get_tick();
        PlatformMgr().UnlockChipStack();

        delete wifi;  // joins: the publish returns once the lock was had
        wait_events(kEstablished.size());
        EXPECT_EQ(g_events, kEstablished);
        for (uint32_t tick : g_event_ticks) EXPECT_GE(tick, released);
    });
}

TEST(MatterConnectivity, AFailedStartNeverHaltsTheWifiServiceAndCanUnsubscribe) {
    conn_test_run([] {
        VornPubSub* hub = conn_make_wifi_records();
        conn_start_matter(false);  // the platform started, the loop never runs

        // 16 changes fill the 64-entry queue; every later post is dropped, not fatal.
        const size_t changes = 20;
        for (size_t i = 0; i < changes; ++i) {
            conn_publish(hub, i % 2 == 0 ? WifiBackendStateConnected : WifiBackendStateDisconnected);
        }
        EXPECT_EQ(conn_log_count("ConnectivityManagerImpl::WifiEvent("), changes);
        EXPECT_EQ(conn_log_count("Connectivity event 0x"), (changes - 16) * 4);
        EXPECT_EQ(conn_log_count("Connectivity event 0x8000 dropped"), changes - 16);
        EXPECT_EQ(conn_log_count("Connectivity event 0x8013 dropped"), changes - 16);

        // As the Matter service does after its start failed: the hub no longer reaches the stack.
        ConnectivityMgrImpl().UnsubscribeWifiEvents();
        EXPECT_EQ(conn_log_count("Connectivity manager stopped following the Wi-Fi service"), 1u);
        ConnectivityMgrImpl().UnsubscribeWifiEvents();  // once more: nothing
        EXPECT_EQ(conn_log_count("Connectivity manager stopped following the Wi-Fi service"), 1u);
        for (size_t i = 0; i < 4; ++i) conn_publish(hub, static_cast<uint8_t>(i % 3));
        EXPECT_EQ(conn_log_count("ConnectivityManagerImpl::WifiEvent("), changes);
    });
}

TEST(MatterConnectivity, UnsubscribeWaitsForAChangeBeingHandledAndNothingFollowsIt) {
    conn_test_run([] {
        VornPubSub* hub = conn_make_wifi_records();
        conn_start_matter(true);
        add_capture();
        g_events.clear();

        PlatformMgr().LockChipStack();
        const WifiBackendState connected = WifiBackendStateConnected;
        TestThread* wifi = new TestThread(
            "WifiSrv", [hub, &connected] { vorn_pubsub_publish(hub, &connected); }, 4096);
        vorn_delay_ms(10);  // the change now waits for the lock, inside the hub's round
        TestThread* stop = new TestThread(
            "Stopper", [] { ConnectivityMgrImpl().UnsubscribeWifiEvents(); }, 4096);
        vorn_delay_ms(100);
        EXPECT_FALSE(stop->finished());  // waits for the round
        PlatformMgr().UnlockChipStack();
        delete wifi;
        delete stop;

        wait_events(kEstablished.size());
        EXPECT_EQ(g_events, kEstablished);  // the change being handled completes
        conn_publish(hub, WifiBackendStateDisconnected);
        vorn_delay_ms(100);
        EXPECT_EQ(g_events, kEstablished);  // and none after the unsubscribe
    });
}

TEST(MatterConnectivity, UnsubscribingWithTheStackLockHeldIsAProgrammingError) {
    const VornTestDeath death = vorn_test_run_death([] {
        conn_make_wifi_records();
        conn_start_matter(true);
        PlatformMgr().LockChipStack();
        ConnectivityMgrImpl().UnsubscribeWifiEvents();
    });
    EXPECT_EQ(death.status, 3) << death.log;
    EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << death.log;
}

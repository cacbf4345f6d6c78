// The Wi-Fi service against the simulated network processor and a scripted host on the link, in stepped
// time: start-up, requests, the station's module-state events, unasked reports, and the faults injected into
// the chip SDK's stand-ins. Timings are read from the firmware's ticks.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "chip_sdk/wifi_sim.h"
#include "fake_host_link.h"
#include "intercom_i.h"
#include "kernel.h"
#include "log.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_scenario.h"
#include "netproc/netproc_wifi.h"
#include "pubsub.h"
#include "radio_tool_hand_over.h"
#include "record.h"
#include "task.h"
#include "thread.h"
#include "vorn_test.h"
#include "wifi_common_i.h"

namespace {

using json = nlohmann::json;

// Default key of the secured networks that ap() builds and the key the tests connect with. The
// connect test searches the whole log and the driver's call record for it, so the text must not
// turn up in either by chance.
const char* const kPassphrase = "S3cret-Phrase-Kelu";

// Builds the scenario entry of one access point. Channel 6, -45 dBm and the BSSID ending in 07 are
// the values the periodic report test compares against, so a change here must be made there too.
// The BSSID is the same for all entries; a scenario with several networks tells them apart by
// SSID.
json ap(const std::string& ssid, const std::string& security = "wpa2",
        const std::string& passphrase = kPassphrase) {
    json a = {{"ssid", ssid},
              {"security", security},
              {"channel", 6},
              {"rssi", -45},
              {"bssid", "02:00:00:00:00:07"}};
    // An open network carries no key at all, so the entry leaves the field out whatever the caller
    // passed.
    if (security != "open") a["passphrase"] = passphrase;
    return a;
}

// Wraps networks and events into a whole scenario. The MAC is the one the start-up test expects in
// the answer to Init, and thread picks which of the SDK's threads delivers the processor's events.
json air(std::vector<json> aps, std::vector<json> events = {}, const std::string& thread = "async_rx") {
    return {{"mac", "02:4b:45:4c:55:42"},
            {"netproc", {{"latency_ms", 1}, {"event_thread", thread}}},
            {"access_points", aps},
            {"events", events}};
}

// One WPA2 network with four named events that carry no time: they happen when a test calls
// netproc_wifi_fire_named with "off", "on", "gone" or "rekey". A test that fires none of them has
// a network that stays up.
json home_air(const std::string& thread = "async_rx") {
    return air(
        {ap("KeluHome")},
        {{{"name", "off"}, {"type", "beacons_stop"}, {"ssid", "KeluHome"}},
         {{"name", "on"}, {"type", "beacons_resume"}, {"ssid", "KeluHome"}},
         {{"name", "gone"}, {"type", "disappear"}, {"ssid", "KeluHome"}},
         {{"name", "rekey"}, {"type", "passphrase"}, {"ssid", "KeluHome"}, {"passphrase", "other key"}}},
        thread);
}

// Host side, before each boot: the air, a fresh processor and driver, no faults.
void prepare(const json& scenario, const std::vector<NetprocFault>& faults = {}) {
    std::string error;
    // A fatal assertion needs a function returning void, and it leaves this helper only: after a
    // refused scenario the calling test still runs on, with the failure already recorded.
    ASSERT_TRUE(netproc_scenario_apply(scenario, &error)) << error;
    netproc_reset();
    netproc_calls_reset();
    chip_sdk_wifi_sim_reset();
    wifi_net_forget();
    radio_tool_guard_hand_over_reset();
    // The faults go in last, on top of the clean state the resets give. Their call counts
    // therefore start with the boot that follows.
    for (const NetprocFault& f : faults) ASSERT_TRUE(netproc_fault_add(&f));
}

// Describes a call that gives status instead of doing its work: the first after calls pass, the
// next count calls fail. With after = 1 and count = 1 the second call fails; with after = 0 and
// count = 2 the first two fail and the third runs. A status of 0 gives a call that reports success
// without having run.
NetprocFault fail(const char* call, uint32_t status, uint32_t after = 0, uint32_t count = 1) {
    NetprocFault f = {};
    f.kind = NetprocFaultFail;
    snprintf(f.call, sizeof f.call, "%s", call);
    f.after = after;
    f.count = count;
    f.status = status;
    return f;
}

// States heard on the pub-sub of record "wifi", in order. They are file-wide, so tests can check
// them after the firmware run has ended; boot() sets the count back, not prepare().
uint8_t g_published[64];
size_t g_published_count;

void on_state(const void* message, void* context) {
    (void)context;
    // The first byte of the message is taken as the state. Messages beyond the 64th are dropped,
    // so the count stops at 64 instead of running past the array.
    if (g_published_count < sizeof g_published) g_published[g_published_count++] = *(const uint8_t*)message;
}

// Polls from the calling firmware thread, which sleeps between the checks and so lets the service
// run. With limit_ms = 10000 and step_ms = 5 it sleeps at most 2000 times.
template <typename Predicate>
bool wait_until(Predicate predicate, uint32_t limit_ms, uint32_t step_ms = 1) {
    for (uint32_t t = 0; t < limit_ms && !predicate(); t += step_ms) vorn_delay_ms(step_ms);
    // The predicate is evaluated once more here, after a success as well as after the time-out, so
    // it must bear being called again: the one in ask() just finds the same answer a second time.
    return predicate();
}

// Boots the link and the service as the service table would (the test creates record "network"), with the
// host announcing both Wi-Fi channels; returns once record "wifi" exists.
void boot() {
    vorn_record_init();
    vorn_log_set_level(VornLogLevelTrace);
    // Cleared before the service starts, so a test that boots once per table row counts the states
    // of its own row only.
    g_published_count = 0;
    // The link has to be up before the host can announce channels on it, and both channels are
    // announced before the service's thread starts.
    ASSERT_EQ(fake_host_link_wait(fake_host_link_start()), IntercomStatusOk);
    fake_host_link_announce(IntercomChannelIdWifiControl);
    fake_host_link_announce(IntercomChannelIdWifiData);
    vorn_record_create("network", nullptr);
    vorn_thread_start(vorn_thread_alloc_service("WifiSrv", 4096, wifi_srv, nullptr));
    // Opening the record holds the test back until the service has created it. The subscription
    // starts there, so states published earlier would not be in g_published.
    vorn_pubsub_subscribe((VornPubSub*)vorn_record_open("wifi"), on_state, nullptr);
}

// A message together with the tick at which the host got it. Timing checks use this tick, so the
// polling step of a waiting test does not blur them.
struct Response {
    WifiResponse r;
    uint32_t tick;
};

// Every WifiControl message the host got so far.
std::vector<Response> responses() {
    // Rebuilds the list from all frames on every call. Nothing is consumed, so an index into the
    // result stays valid for the rest of the boot and later calls only add entries at the end.
    std::vector<Response> out;
    for (size_t i = 0; i < fake_host_frame_count(); ++i) {
        const IntercomFrame& f = fake_host_frame(i);
        if (f.channel_id != IntercomChannelIdWifiControl) continue;
        // Each message on this channel has the same fixed size, whatever its type; the copy below
        // relies on that.
        EXPECT_EQ(uint16_t(f.data_size), WIFI_RESPONSE_SIZE);
        Response resp;
        memcpy(&resp.r, f.data, sizeof resp.r);
        resp.tick = fake_host_frame_tick(i);
        out.push_back(resp);
    }
    return out;
}

// Tests take this count as a starting index into responses(). The channel test here must therefore
// pick the same frames as the one there, or the two would drift apart.
size_t response_count() {
    size_t n = 0;
    for (size_t i = 0; i < fake_host_frame_count(); ++i) n += fake_host_frame(i).channel_id == 1;
    return n;
}

// Fills in the credentials for every type; for a request that has none they stay empty, with mode
// 2, the WPA2 value. The type is not checked, which lets the malformed-request test build types
// the service must refuse.
WifiRequest request(WifiRequestType type, const char* ssid = "", const char* passphrase = "",
                    uint8_t mode = 2) {
    WifiRequest r;
    // Clears the padding and the unused ends of the text fields too, so the bytes sent are the
    // same on each run.
    memset(&r, 0, sizeof r);
    r.type = type;
    // The copy is bounded by the field and adds no terminator: a name as long as the field fills
    // it completely, and a shorter one is ended by the zeros of the memset.
    memcpy(r.connect_request.credentials.ssid, ssid, strnlen(ssid, WIFI_SSID_FIELD_SIZE));
    memcpy(r.connect_request.credentials.passphrase, passphrase,
           strnlen(passphrase, WIFI_PASSPHRASE_FIELD_SIZE));
    r.connect_request.credentials.security_mode = mode;
    return r;
}

// The size on the wire is separate from the structure, so a test can send 99 or 101 bytes where
// 100 are expected. The extra byte is then a zero from the buffer; size must not exceed the
// buffer's 128 bytes.
void send(const WifiRequest& r, size_t size = sizeof(WifiRequest)) {
    uint8_t bytes[128] = {};
    memcpy(bytes, &r, sizeof r);
    fake_host_send_frame(IntercomChannelIdWifiControl, bytes, size);
}

// Sends a request and waits for the answer of its type (unasked reports pass by); the answer, its tick.
Response ask(const WifiRequest& r, uint32_t limit_ms = 10000) {
    // Taken before sending, so an earlier answer of the same type is not mistaken for this one.
    // Answers are matched by type alone: a second open request of that type would make the match
    // ambiguous.
    const size_t before = response_count();
    send(r);
    Response found = {};
    // A type that no answer has. If the wait runs out, it is still there and the check at the end
    // fails the test.
    found.r.type = 0xFF;
    wait_until(
        [&] {
            const std::vector<Response> all = responses();
            // Starts at the first message after the request and takes the earliest of the right
            // type, passing over reports that came in between.
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].r.type == r.type) {
                    found = all[i];
                    return true;
                }
            return false;
        },
        limit_ms, 5);
    EXPECT_EQ(found.r.type, r.type) << "no answer";
    return found;
}

// The service's unasked reports from index from on, where from is a value of response_count() or 0
// for the whole boot. They come on an association, on state changes and periodically while
// associated.
std::vector<Response> reports_since(size_t from) {
    std::vector<Response> out;
    const std::vector<Response> all = responses();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].r.type == WifiRequestTypeBackendInfo) out.push_back(all[i]);
    return out;
}

// Posts a module-state event straight into the processor's event path, without any change in the
// simulated air. This lets a test give the service codes and sequences that a scenario would not
// produce by itself.
void post_module_state(uint8_t state_code, uint8_t reason_code) {
    NetprocEvent e = {};
    e.engine = NetprocEngineWifi;
    e.event = SL_WIFI_STATS_MODULE_STATE_EVENT;
    sl_wifi_module_state_stats_response_t s = {};
    s.state_code = state_code;
    s.reason_code = reason_code;
    memcpy(e.data, &s, sizeof s);
    e.length = sizeof s;
    netproc_post_event(&e);
}

// The next call of the named stand-in takes stall_ms before it runs.
bool stall_next(const char* call, uint32_t stall_ms) {
    NetprocFault stall = {};
    stall.kind = NetprocFaultStall;
    snprintf(stall.call, sizeof stall.call, "%s", call);
    stall.count = 1;
    stall.stall_ms = stall_ms;
    return netproc_fault_add(&stall);
}

// Brings the station to Connected and returns the service's module, through which tests read its
// state directly. Waiting for the report as well means that message indexes taken afterwards do
// not count the join's own messages.
Wifi* connect_home() {
    const Response r = ask(request(WifiRequestTypeConnect, "KeluHome", kPassphrase, WifiSecurityModeWpa2));
    EXPECT_EQ(r.r.status, WifiStatusOk);
    // The association's report follows.
    EXPECT_TRUE(wait_until([] { return !reports_since(0).empty(); }, 1000));
    return wifi_net_get_module();
}

// Copies the driver's call record, whole or for one function name. The record lives on the host
// side until the next prepare(), so it can be read after vorn_test_run has returned. The static
// buffer keeps the large array off the calling thread's stack.
std::vector<NetprocCallEntry> calls(const char* name = nullptr) {
    static NetprocCallEntry all[NETPROC_CALL_LOG_SIZE];
    const size_t n = netproc_call_log_read(0, all, NETPROC_CALL_LOG_SIZE);
    std::vector<NetprocCallEntry> out;
    for (size_t i = 0; i < n; ++i)
        if (name == nullptr || strcmp(all[i].name, name) == 0) out.push_back(all[i]);
    return out;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" is found
    // twice in "aaa". The log lines looked for here do not overlap themselves.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Upper-case digits without a prefix, the form in which the service logs a status: 0x10003 becomes
// "10003".
std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%X", unsigned(v));
    return text;
}

// ------------------------------------------------------------------------------------------- start-up

TEST(WifiStartUp, DriverStartOrderConfigurationAndMac) {
    prepare(air({ap("KeluHome")}));
    Response init;
    vorn_test_run([&] {
        boot();
        init = ask(request(WifiRequestTypeInit));
    });
    const uint8_t mac[6] = {0x02, 0x4b, 0x45, 0x4c, 0x55, 0x42};
    EXPECT_EQ(init.r.status, WifiStatusOk);
    EXPECT_EQ(memcmp(init.r.hw_address, mac, 6), 0);
    // The MAC ends at byte 10: four bytes before the body, then six of address. Everything after
    // it must be zero, so no left-over data goes to the host.
    for (size_t i = 10; i < WIFI_RESPONSE_SIZE; ++i)
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&init.r)[i], 0) << i;

    std::vector<std::string> order;
    for (const NetprocCallEntry& c : calls()) order.push_back(c.name);
    const std::vector<std::string> start = {
        "sl_net_init",          "sl_wifi_init",         "sl_wifi_set_advanced_client_configuration",
        "sl_wifi_set_callback", "sl_wifi_set_callback", "sl_wifi_get_mac_address"};
    // The six calls of the start plus at least one more, the MAC read for the host's Init. It is
    // fatal because the entries up to index 6 are used below.
    ASSERT_GE(order.size(), start.size() + 1);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6), start);
    const std::vector<NetprocCallEntry> all = calls();
    EXPECT_STREQ(all[0].args, "interface=8");
    // The scan interval of 5 s and the 40 missed beacons set the times that the beacon-loss test
    // measures, so changing them in the service moves that test's limits too.
    EXPECT_STREQ(all[2].args,
                 "interface=5 max_retry_attempts=4294967295 scan_interval=5 beacon_missed_count=40 "
                 "first_time_retry_enable=0");
    // The two registrations differ by group. The failed-start test relies on this order when it
    // lets the first pass and fails the second.
    EXPECT_STREQ(all[3].args, "group=0 callback=set");
    EXPECT_STREQ(all[4].args, "group=5 callback=set");
    EXPECT_STREQ(all[5].args, "interface=5");  // the start's MAC on the 2.4 GHz id ...
    EXPECT_STREQ(all[6].name, "sl_wifi_get_mac_address");
    EXPECT_STREQ(all[6].args, "interface=1");  // ... the host's Init on the client id
    // The service's own thread makes all these calls, for its start as well as for the host's
    // request.
    for (const NetprocCallEntry& c : all) EXPECT_STREQ(c.thread, "WifiSrv") << c.name;

    sl_wifi_device_configuration_t config;
    // Reads back what the driver was started with. The values below are compared exactly, so any
    // altered bit in the service's configuration fails here.
    ASSERT_TRUE(chip_sdk_wifi_sim_device_configuration(&config));
    EXPECT_EQ(config.boot_option, 49);
    EXPECT_EQ(config.mac_address, nullptr);
    EXPECT_EQ(config.band, 0);
    EXPECT_EQ(config.region_code, 4);
    EXPECT_EQ(config.boot_config.oper_mode, 0u);
    EXPECT_EQ(config.boot_config.coex_mode, 0x0Du);
    EXPECT_EQ(config.boot_config.feature_bit_map, 0x37u);
    EXPECT_EQ(config.boot_config.tcp_ip_feature_bit_map, 0x80000001u);
    EXPECT_EQ(config.boot_config.custom_feature_bit_map, 0x81000400u);
    EXPECT_EQ(config.boot_config.ext_custom_feature_bit_map, 0xA0402000u);
    EXPECT_EQ(config.boot_config.bt_feature_bit_map, 0xC0000000u);
    EXPECT_EQ(config.boot_config.ext_tcp_ip_feature_bit_map, 0x80000000u);
    EXPECT_EQ(config.boot_config.ble_feature_bit_map, 0xE81E1A50u);
    EXPECT_EQ(config.boot_config.ble_ext_feature_bit_map, 0x4C02u);
    EXPECT_EQ(config.boot_config.config_feature_bit_map, 1u);
    EXPECT_EQ(config.ta_pool.tx_ratio_in_buffer_pool, 1);
    EXPECT_EQ(config.ta_pool.rx_ratio_in_buffer_pool, 1);
    EXPECT_EQ(config.ta_pool.global_ratio_in_buffer_pool, 1);
    EXPECT_EQ(config.efuse_data_type, 0);
    EXPECT_EQ(config.nwp_fw_image_number, 0);
}

TEST(WifiStartUp, AFailedStartIsLoggedAndTheServiceAnswersWithConvertedErrors) {
    // Each row breaks one step of the start. Init then fails only where the processor or the
    // driver did not start; in the other two rows the single fault is spent during the start, and
    // the host's own MAC read goes through.
    const struct {
        const char* name;
        NetprocFault fault;
        WifiStatus init;  // the host's Init after the failed start
    } rows[] = {
        {"processor start", fail("sl_net_init", 0x21), WifiStatusError},
        {"driver start", fail("sl_wifi_init", 0x10003), WifiStatusError},
        {"statistics callback", fail("sl_wifi_set_callback", 0x22, 1), WifiStatusOk},
        {"start-up MAC", fail("sl_wifi_get_mac_address", 0x10028), WifiStatusOk},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        prepare(air({ap("KeluHome")}), {row.fault});
        Response init, connect, disconnect;
        std::string log;
        vorn_test_run([&] {
            boot();  // record "wifi" exists all the same
            init = ask(request(WifiRequestTypeInit));
            connect = ask(request(WifiRequestTypeConnect, "KeluHome", kPassphrase, WifiSecurityModeWpa2));
            disconnect = ask(request(WifiRequestTypeDisconnect));
            log = vorn_test_log();
        });
        // The same line reports whichever step failed, with that step's status in hex; the colour
        // reset after the tag is part of the text matched.
        EXPECT_NE(log.find("[E][Wifi] \033[0mFailed to initialise Wifi: " + hex(row.fault.status) + "\r\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(init.r.status, row.init);
        // The interface was never added: the hooks refuse instead of stopping the system.
        EXPECT_EQ(connect.r.status, WifiStatusError);
        EXPECT_EQ(disconnect.r.status, WifiStatusError);
        EXPECT_EQ(log.find("CRASH"), std::string::npos) << log;
        // The connect is refused before it gets as far as the driver, so no join is tried on an
        // interface that does not exist.
        EXPECT_EQ(calls("sl_wifi_connect").size(), 0u);
    }
}

// The SDK's threads by name with their priority; absent ones are missing.
std::vector<std::pair<std::string, unsigned>> sdk_threads() {
    static TaskStatus_t tasks[32];
    // FreeRTOS fills nothing and returns 0 if the array is too small, so with more than 32 tasks
    // the list would come out empty, as if the SDK's threads were absent.
    const UBaseType_t n = uxTaskGetSystemState(tasks, 32, nullptr);
    std::vector<std::pair<std::string, unsigned>> out;
    for (UBaseType_t i = 0; i < n; ++i) {
        const std::string name = tasks[i].pcTaskName;
        // The base priority is the one the thread was given; the current one can be raised for a
        // while by priority inheritance.
        if (name == "sli_wifi_command_engine" || name == "si91x_async_rx_event")
            out.emplace_back(name, unsigned(tasks[i].uxBasePriority));
    }
    // FreeRTOS gives the tasks in the order of its internal lists. Sorting by name makes the
    // result comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(WifiStartUp, TheSdkThreadsComeWithTheStartAndGoWithTheStop) {
    prepare(home_air());
    std::vector<std::pair<std::string, unsigned>> running, stopped;
    Response after;
    sl_status_t deinit = 0xFF;
    vorn_test_run([&] {
        boot();
        (void)ask(request(WifiRequestTypeInit));
        running = sdk_threads();
        connect_home();
        // Stops the driver behind the service's back while the station is connected. The service's
        // thread goes on and has to answer the next request with an error.
        deinit = sl_net_deinit(SL_NET_WIFI_CLIENT_1_INTERFACE);
        stopped = sdk_threads();
        after = ask(request(WifiRequestTypeInit));  // the processor is off: the station is gone
    });
    const std::vector<std::pair<std::string, unsigned>> expected = {{"si91x_async_rx_event", 27},
                                                                    {"sli_wifi_command_engine", 26}};
    EXPECT_EQ(running, expected);
    EXPECT_EQ(deinit, SL_STATUS_OK);
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(after.r.status, WifiStatusError);
    EXPECT_FALSE(netproc_is_running());
}

// ------------------------------------------------------------------------------------------- requests

TEST(WifiScan, ResultsStatusesAndTiming) {
    // Signal falls by 1 dBm per network, from -30 to -69, and every third one is open. The 28
    // results that fit into an answer are therefore net-0 to net-27, whether they are kept in list
    // order or by strength.
    std::vector<json> forty;
    for (int i = 0; i < 40; ++i) {
        json a = ap("net-" + std::to_string(i), i % 3 == 0 ? "open" : "wpa2");
        a["rssi"] = -30 - i;
        forty.push_back(a);
    }
    // Normally the answer waits for the processor's scan event. If starting the scan gives an
    // error or an immediate success, no event will follow, and the service must answer at once
    // instead of leaving the host waiting.
    const struct {
        const char* name;
        json scenario;
        std::vector<NetprocFault> faults;
        WifiStatus status;
        uint8_t count;
        bool answered_later;  // after the processor's scan time
    } rows[] = {
        {"forty networks", air(forty), {}, WifiStatusOk, 28, true},
        {"none", air({}), {}, WifiStatusOk, 0, true},
        {"refused", air(forty), {fail("sl_wifi_start_scan", 0x10002)}, WifiStatusScanNotPossible, 0, false},
        {"done at once", air(forty), {fail("sl_wifi_start_scan", 0)}, WifiStatusOk, 0, false},
        {"results unreadable",
         air(forty),
         {fail("sl_wifi_get_stored_scan_results", 0x10003)},
         WifiStatusAccessPointNotFound,
         0,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        prepare(row.scenario, row.faults);
        Response scan;
        uint32_t asked = 0;
        std::string log;
        vorn_test_run([&] {
            boot();
            asked = vorn_get_tick();
            scan = ask(request(WifiRequestTypeScan));
            log = vorn_test_log();
        });
        EXPECT_EQ(scan.r.status, row.status);
        EXPECT_EQ(scan.r.scan_results.count, row.count);
        // From just before the request to the answer's arrival at the host, both in firmware
        // ticks.
        const uint32_t took = scan.tick - asked;
        if (row.answered_later) {
            EXPECT_GE(took, NETPROC_WIFI_SCAN_MS);
            EXPECT_LE(took, NETPROC_WIFI_SCAN_MS + 50);
            EXPECT_EQ(calls("sli_wifi_flush_scan_results_database").size(), 1u);  // also after a failed read
        } else {
            EXPECT_LE(took, 50u);
            // An immediate success is logged through the same line as a refusal, so the "done at
            // once" row finds "Failed to initiate scan: 0". Rows that are answered at once must
            // have a fault, since its status is read here.
            EXPECT_NE(log.find("Failed to initiate scan: " + hex(row.faults[0].status)), std::string::npos);
        }
        for (size_t i = 0; i < row.count; ++i) {
            const WifiScanResult& r = scan.r.scan_results.results[i];
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.ssid)), "net-" + std::to_string(i));
            EXPECT_EQ(r.security_mode, i % 3 == 0 ? WifiSecurityModeOpen : WifiSecurityModeWpa2);
            // A scan result holds the signal as a positive number: -30 dBm is sent as 30, and
            // net-27 with -57 dBm as 57. The periodic report, by contrast, holds the signed value.
            EXPECT_EQ(r.rssi, 30 + i);
        }
        if (row.count == 28) {
            const auto read = calls("sl_wifi_get_stored_scan_results");
            ASSERT_EQ(read.size(), 1u);
            // The service asks the driver for no more than the 28 entries it can pass on, so the
            // other 12 of the 40 networks are cut off there.
            EXPECT_STREQ(read[0].args, "interface=5 array_length=28");
            const auto start = calls("sl_wifi_start_scan");
            EXPECT_STREQ(start[0].args,
                         "interface=5 ssid=none type=2 flags=0 channel_bitmap_2g4=0xFFFF lp_mode=0");
        }
    }
}

TEST(WifiScan, AScanResultWithoutAScanIsABugAndUnanswered) {
    prepare(air({ap("KeluHome")}));
    std::string log;
    size_t before = 0, after = 0;
    vorn_test_run([&] {
        boot();
        (void)ask(request(WifiRequestTypeInit));
        // Counted after Init has been answered, so any message that comes later could only be
        // caused by the stray event.
        before = response_count();
        NetprocEvent e = {};
        e.engine = NetprocEngineWifi;
        e.event = SL_WIFI_SCAN_RESULT_EVENT;
        netproc_post_event(&e);
        vorn_delay_ms(20);
        after = response_count();
        log = vorn_test_log();
    });
    EXPECT_EQ(after, before);
    EXPECT_NE(log.find("[W][Wifi] \033[0mBUG: Unexpected scan response from NWP"), std::string::npos);
}

TEST(WifiConnect, OutcomesAndWhatReachesTheDriver) {
    // The rows follow the order of the steps: profile, credential, bring-up. A refused profile
    // thus gives no credential call, while a refused credential counts as one. Whether a key is
    // stored depends on the pass-phrase being present and not on the mode, as the row with the
    // unsupported mode shows.
    const struct {
        const char* name;
        json scenario;
        const char* ssid;
        const char* passphrase;
        uint8_t mode;
        std::vector<NetprocFault> faults;
        WifiStatus status;
        size_t credentials;   // sl_net_set_credential calls
        const char* profile;  // the profile's arguments in the call log
        const char* line;     // a log line the outcome gives
    } rows[] = {
        {"WPA2",
         air({ap("KeluHome")}),
         "KeluHome",
         kPassphrase,
         WifiSecurityModeWpa2,
         {},
         WifiStatusOk,
         1,
         "interface=8 id=0 ssid=\"KeluHome\" ssid_length=8 security=2 credential_id=1 channel=0",
         nullptr},
        {"open network: no credential",
         air({ap("Cafe", "open")}),
         "Cafe",
         "",
         WifiSecurityModeOpen,
         {},
         WifiStatusOk,
         0,
         "interface=8 id=0 ssid=\"Cafe\" ssid_length=4 security=0 credential_id=1 channel=0",
         nullptr},
        {"unsupported mode: open profile, key still stored",
         air({ap("Cafe", "open")}),
         "Cafe",
         kPassphrase,
         WifiSecurityModeUnsupported,
         {},
         WifiStatusOk,
         1,
         "interface=8 id=0 ssid=\"Cafe\" ssid_length=4 security=0 credential_id=1 channel=0",
         nullptr},
        {"mixed mode",
         air({ap("KeluHome", "wpa_wpa2_mixed")}),
         "KeluHome",
         kPassphrase,
         WifiSecurityModeWpaWpa2Mixed,
         {},
         WifiStatusOk,
         1,
         "interface=8 id=0 ssid=\"KeluHome\" ssid_length=8 security=6 credential_id=1 channel=0",
         nullptr},
        {"wrong pass-phrase",
         air({ap("KeluHome")}),
         "KeluHome",
         "not the key",
         WifiSecurityModeWpa2,
         {},
         WifiStatusAuthenticationFailed,
         1,
         nullptr,
         "Failed to bring Wifi interface UP: 10028"},
        {"open request to a secured network",
         air({ap("KeluHome")}),
         "KeluHome",
         "",
         WifiSecurityModeOpen,
         {},
         WifiStatusAuthenticationFailed,
         0,
         nullptr,
         "Failed to bring Wifi interface UP: 10008"},
        {"profile refused",
         air({ap("KeluHome")}),
         "KeluHome",
         kPassphrase,
         WifiSecurityModeWpa2,
         {fail("sl_net_set_profile", 0x21)},
         WifiStatusError,
         0,
         nullptr,
         "Failed to set Wifi profile: 21"},
        {"credential refused",
         air({ap("KeluHome")}),
         "KeluHome",
         kPassphrase,
         WifiSecurityModeWpa2,
         {fail("sl_net_set_credential", 0x10002)},
         WifiStatusScanNotPossible,
         1,
         nullptr,
         "Failed to set Wifi passphrase: 10002"},
        {"two failed tries, the third joins",
         air({ap("KeluHome")}),
         "KeluHome",
         kPassphrase,
         WifiSecurityModeWpa2,
         {fail("sl_wifi_connect", 0x7, 0, 2)},
         WifiStatusOk,
         1,
         nullptr,
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        prepare(row.scenario, row.faults);
        Response connect;
        std::string log;
        WifiBackendState state = 0xFF;
        vorn_test_run([&] {
            boot();
            connect = ask(request(WifiRequestTypeConnect, row.ssid, row.passphrase, row.mode));
            // The answer to the connect can come before the association's event is handled. The
            // pause lets the state and its publication settle before they are read.
            vorn_delay_ms(20);
            state = wifi_net_get_module()->state;
            log = vorn_test_log();
        });
        EXPECT_EQ(connect.r.status, row.status);
        // A connect's answer is its status alone; the body, which begins at byte 4, must be all
        // zero.
        for (size_t i = 4; i < WIFI_RESPONSE_SIZE; ++i) ASSERT_EQ(connect.r.body[i - 4], 0) << i;
        EXPECT_EQ(state,
                  row.status == WifiStatusOk ? WifiBackendStateConnected : WifiBackendStateDisconnected);
        if (row.status == WifiStatusOk) {
            ASSERT_EQ(g_published_count, 1u);  // published once, on the change
            EXPECT_EQ(g_published[0], WifiBackendStateConnected);
        } else {
            EXPECT_EQ(g_published_count, 0u);
        }
        const auto credentials = calls("sl_net_set_credential");
        ASSERT_EQ(credentials.size(), row.credentials);
        // The length handed to the driver leaves out the terminator: the default pass-phrase gives
        // length=18. Rows with an injected fault are left out of this comparison.
        if (row.credentials != 0 && row.faults.empty()) {
            EXPECT_EQ(std::string(credentials[0].args),
                      "id=1 type=1 length=" + std::to_string(strlen(row.passphrase)));
        }
        if (row.profile != nullptr) {
            EXPECT_STREQ(calls("sl_net_set_profile")[0].args, row.profile);
        }
        if (row.line != nullptr) {
            EXPECT_NE(log.find(row.line), std::string::npos) << log;
        }
        // The pass-phrase reaches neither the log port nor the driver's call record.
        if (strlen(row.passphrase) != 0) {
            EXPECT_EQ(log.find(row.passphrase), std::string::npos);
            for (const NetprocCallEntry& c : calls())
                EXPECT_EQ(strstr(c.args, row.passphrase), nullptr) << c.name;
        }
    }
}

TEST(WifiConnect, UnknownNetworkTriesThreeTimesWithPauses) {
    prepare(air({ap("KeluHome")}));
    Response connect;
    uint32_t asked = 0;
    std::string log;
    vorn_test_run([&] {
        boot();
        asked = vorn_get_tick();
        connect = ask(request(WifiRequestTypeConnect, "Elsewhere", kPassphrase, WifiSecurityModeWpa2));
        log = vorn_test_log();
    });
    EXPECT_EQ(connect.r.status, WifiStatusAccessPointNotFound);
    const auto tries = calls("sl_wifi_connect");
    ASSERT_EQ(tries.size(), 3u);
    // Each try ends with the driver's "not found" status, which the service turns into the host's
    // own status only after the last one.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(tries[i].status, 0x10003u);
    // Each try fails within a second; 250 ms pass after each (after the third too).
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_GE(tries[i].time_ms - tries[i - 1].time_ms, NETPROC_WIFI_NOT_FOUND_MS + 250);
        EXPECT_LE(tries[i].time_ms - tries[i - 1].time_ms, 1000u + 250u);
    }
    // A call is stamped as it begins, so between the third stamp and the answer lie the whole
    // third try and the pause after it.
    EXPECT_GE(connect.tick - tries[2].time_ms, NETPROC_WIFI_NOT_FOUND_MS + 250);
    EXPECT_GE(connect.tick - asked, 3u * (NETPROC_WIFI_NOT_FOUND_MS + 250u));
    // At most three tries of 1000 ms and three pauses of 250 ms, 3750 ms in all.
    EXPECT_LE(connect.tick - asked, 3u * (1000u + 250u));
    EXPECT_NE(log.find("[E][Wifi] \033[0mFailed to bring Wifi interface UP: 10003\r\n"), std::string::npos);
}

TEST(WifiConnect, ConnectWhileConnectedIsRefusedAndTheInterfaceStaysUp) {
    prepare(home_air());
    Response second;
    std::string log;
    vorn_test_run([&] {
        boot();
        connect_home();
        second = ask(request(WifiRequestTypeConnect, "KeluHome", kPassphrase, WifiSecurityModeWpa2));
        log = vorn_test_log();
    });
    EXPECT_EQ(second.r.status, WifiStatusError);
    // Still the first connect's bring-up: the second request is turned down before the driver is
    // asked, so the working association is left alone.
    EXPECT_EQ(calls("sl_net_up").size(), 1u);
    EXPECT_NE(log.find("Connect while connected, disconnect first"), std::string::npos);
}

TEST(WifiDisconnect, TakesTheStationDownAndItsReportIsNoSurprise) {
    prepare(home_air());
    Response disconnect;
    std::string log;
    WifiBackendState state = 0xFF;
    vorn_test_run([&] {
        boot();
        connect_home();
        disconnect = ask(request(WifiRequestTypeDisconnect));
        // Time for the radio's de-association event to come in after the answer. A wrong reaction
        // to it would show in the state or in the log.
        vorn_delay_ms(50);
        state = wifi_net_get_module()->state;
        log = vorn_test_log();
    });
    EXPECT_EQ(disconnect.r.status, WifiStatusOk);
    EXPECT_EQ(state, WifiBackendStateDisconnected);
    // Connected, then Disconnected. The late event adds no third publication, because the state no
    // longer changes.
    ASSERT_EQ(g_published_count, 2u);
    EXPECT_EQ(g_published[1], WifiBackendStateDisconnected);
    EXPECT_EQ(calls("sl_wifi_disconnect").size(), 1u);
    EXPECT_STREQ(calls("sl_wifi_disconnect")[0].args, "interface=1");
    // The same event without a request before it does log a warning; here the service knows that
    // it caused the de-association itself.
    EXPECT_EQ(log.find("Deassociation"), std::string::npos) << log;
}

TEST(WifiRequests, MalformedRequestsAreDroppedAndTheServiceGoesOn) {
    // Only requests of exactly 100 bytes are accepted. Type 4 is known to the protocol, but as the
    // service's own report, so it is refused as a request just like a type without any meaning
    // here.
    const struct {
        const char* name;
        WifiRequest request;
        size_t size;
        const char* line;
    } rows[] = {
        {"99 bytes", request(WifiRequestTypeInit), 99, "Dropped request of 99 bytes"},
        {"101 bytes", request(WifiRequestTypeInit), 101, "Dropped request of 101 bytes"},
        {"type 4", request(WifiRequestTypeBackendInfo), 100, "Dropped request with unknown type 4"},
        {"type 5", request(WifiRequestTypeForget), 100, "Dropped request with unknown type 5"},
        {"type 255", request(0xFF), 100, "Dropped request with unknown type 255"},
        {"security mode 8", request(WifiRequestTypeConnect, "KeluHome", kPassphrase, 8), 100,
         "Dropped request with unknown security mode 8"},
    };
    prepare(air({ap("KeluHome")}));
    std::vector<std::string> logs;
    std::vector<size_t> extra;
    vorn_test_run([&] {
        boot();
        // All rows run in one boot, so each bad request meets a service that has already dropped
        // the ones before it.
        for (const auto& row : rows) {
            const size_t before = response_count();
            const size_t log_before = vorn_test_log().size();
            send(row.request, row.size);
            // Requests are handled in order. Once this Init is answered, the bad request before it
            // has been dealt with, and its log line is in the slice taken below.
            const Response init = ask(request(WifiRequestTypeInit));  // the next valid request is answered
            EXPECT_EQ(init.r.status, WifiStatusOk);
            // The one message taken off is Init's answer. Anything left would be a reply to the
            // dropped request, and there must be none.
            extra.push_back(response_count() - before - 1);
            logs.push_back(vorn_test_log().substr(log_before));
        }
    });
    for (size_t i = 0; i < sizeof rows / sizeof *rows; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(extra[i], 0u);
        EXPECT_NE(logs[i].find(std::string("[E][Wifi] \033[0m") + rows[i].line + "\r\n"), std::string::npos)
            << logs[i];
    }
    // The connect with the bad security mode was dropped before any part of it reached the driver.
    EXPECT_EQ(calls("sl_net_set_profile").size(), 0u);
}

// ------------------------------------------------------------------------------------------- the station

TEST(WifiReports, EveryFifteenSecondsWhileAssociatedWithTheAssociation) {
    prepare(home_air());
    std::vector<Response> reports;
    vorn_test_run([&] {
        boot();
        connect_home();
        // Covers the periods that end at 15, 30 and 45 s, with 1 s to spare before a fourth could
        // end.
        vorn_delay_ms(46000);
        reports = reports_since(0);
    });
    ASSERT_EQ(reports.size(), 4u);  // the association's, then one every 15 s
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].tick - reports[i - 1].tick, WIFI_INFO_PERIOD_MS);
        EXPECT_LE(reports[i].tick - reports[i - 1].tick, WIFI_INFO_PERIOD_MS + 10);
    }
    const uint8_t bssid[6] = {0x02, 0, 0, 0, 0, 0x07};
    for (const Response& r : reports) {
        EXPECT_EQ(r.r.status, WifiStatusOk);
        EXPECT_EQ(r.r.backend_info.state, WifiBackendStateConnected);
        EXPECT_EQ(memcmp(r.r.backend_info.bssid, bssid, 6), 0);
        EXPECT_EQ(r.r.backend_info.rssi, -45);
        EXPECT_EQ(r.r.backend_info.channel, 6);
    }
}

TEST(WifiReports, AFailedQueryGivesItsStatusAndTheStateOnly) {
    prepare(home_air());
    std::vector<Response> reports;
    std::string log;
    vorn_test_run([&] {
        boot();
        connect_home();
        // Added only after the join, so that the association's own report reads the signal
        // normally and the fault hits the first periodic one.
        NetprocFault f = fail("sl_wifi_get_signal_strength", 0x10003);
        netproc_fault_add(&f);
        vorn_delay_ms(15100);
        reports = reports_since(0);
        log = vorn_test_log();
    });
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].r.status, WifiStatusAccessPointNotFound);
    EXPECT_EQ(reports[1].r.backend_info.state, WifiBackendStateConnected);
    // Byte 4 is the state; from byte 5 on the report must be zero. A partial result, such as a
    // BSSID read before the failing query, must not be sent.
    for (size_t i = 5; i < WIFI_RESPONSE_SIZE; ++i)
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&reports[1].r)[i], 0) << i;
    EXPECT_NE(log.find("Failed to get RSSI: 10003"), std::string::npos);
}

TEST(WifiStation, BeaconLossReconnectsAndAGoneAccessPointDisconnects) {
    prepare(home_air());
    std::vector<Response> reports;
    uint32_t stopped = 0, resumed = 0, gone = 0;
    std::string log;
    vorn_test_run([&] {
        boot();
        connect_home();
        stopped = vorn_get_tick();
        // Counted from here, the loss is noticed after about 4.1 s, beacons return at 6 s and the
        // retry at about 9.1 s joins again. The network goes at 12 s, is missed at about 16.1 s,
        // and the retry at about 21.1 s finds nothing, still inside the last wait.
        netproc_wifi_fire_named("off");
        vorn_delay_ms(6000);
        resumed = vorn_get_tick();
        netproc_wifi_fire_named("on");
        vorn_delay_ms(6000);
        gone = vorn_get_tick();
        netproc_wifi_fire_named("gone");
        vorn_delay_ms(12000);
        reports = reports_since(0);
        log = vorn_test_log();
    });
    std::vector<WifiBackendState> states;
    std::vector<uint32_t> ticks;
    for (const Response& r : reports) {
        states.push_back(r.r.backend_info.state);
        ticks.push_back(r.tick);
    }
    const std::vector<WifiBackendState> expected = {
        WifiBackendStateConnected,    WifiBackendStateReconnecting, WifiBackendStateConnected,
        WifiBackendStateReconnecting, WifiBackendStateDisconnected,
    };
    // Fatal, because the timing checks below index the five reports by position.
    ASSERT_EQ(states, expected) << log;
    // 40 missed beacons of 102.4 ms; the retries every scan_interval (5 s).
    EXPECT_GE(ticks[1] - stopped, 4096u);
    EXPECT_LE(ticks[1] - stopped, 4096u + 20);
    EXPECT_GE(ticks[2], resumed);
    // The retry does not start when the beacons return but at the next scan interval after the
    // loss, plus the time of the join itself.
    EXPECT_LE(ticks[2] - ticks[1], 5000u + NETPROC_WIFI_JOIN_MS + 20);
    EXPECT_GE(ticks[3] - gone, 4096u);
    EXPECT_LE(ticks[4] - ticks[3], 5000u + 20);
    // The reconnecting report carries the state alone.
    EXPECT_EQ(reports[1].r.backend_info.channel, 0);
    EXPECT_NE(log.find("[D][Wifi] \033[0mNo response from AP, current state: 2"), std::string::npos);
    EXPECT_NE(log.find("[D][Wifi] \033[0mAP not found, current state: 0"), std::string::npos);
    const std::vector<uint8_t> published(g_published, g_published + g_published_count);
    // The same sequence as the host's reports, written as numbers: 1 is Connected, 2 Reconnecting
    // and 0 Disconnected.
    EXPECT_EQ(published, std::vector<uint8_t>({1, 2, 1, 2, 0}));
}

TEST(WifiStation, ANewPassphraseOnTheAccessPointDisconnects) {
    prepare(home_air());
    std::vector<Response> reports;
    std::string log;
    vorn_test_run([&] {
        boot();
        connect_home();
        netproc_wifi_fire_named("rekey");
        // Longer than one retry interval of 5 s, so a retry with the old key falls within the
        // wait.
        vorn_delay_ms(6000);
        reports = reports_since(0);
        log = vorn_test_log();
    });
    ASSERT_EQ(reports.size(), 3u) << log;
    // The changed key first shows as a lost association. Only the next reason code tells the
    // service that retrying is useless, and it gives up.
    EXPECT_EQ(reports[1].r.backend_info.state, WifiBackendStateReconnecting);
    EXPECT_EQ(reports[2].r.backend_info.state, WifiBackendStateDisconnected);
    EXPECT_NE(log.find("[W][Wifi] \033[0mAP credentials were changed, disconnecting"), std::string::npos);
}

// The state a row of the table below brings the station to before it posts its event.
enum Start { FromDisconnected, FromConnected, FromReconnecting };

TEST(WifiModuleState, EveryRowOfTheTable) {
    // Code pairs show how the event is read: 0x80 and 0x85 act alike, as do 0x90 and 0x9A, so the
    // upper half of the state code decides. The reason's top bit is ignored: 0x81 works as 1 and
    // 0x84 is logged as 0x4. Associations and de-associations are reported to the host even when
    // the state stays as it was; other codes are only logged.
    const struct {
        const char* name;
        Start start;
        uint8_t state_code, reason_code;
        WifiBackendState after;
        bool report;
        const char* line;
    } rows[] = {
        {"associated while connected", FromConnected, 0x80, 0, WifiBackendStateConnected, true, nullptr},
        {"0x85 is an association", FromReconnecting, 0x85, 0, WifiBackendStateConnected, true, nullptr},
        {"associated while disconnected", FromDisconnected, 0x80, 0, WifiBackendStateDisconnected, true,
         "[W][Wifi] \033[0mAssociation while disconnected"},
        {"no response", FromConnected, 0x90, 1, WifiBackendStateReconnecting, true,
         "[D][Wifi] \033[0mNo response from AP, current state: 2"},
        {"no response, top bit set", FromConnected, 0x90, 0x81, WifiBackendStateReconnecting, true, nullptr},
        {"no response, reason 16", FromConnected, 0x9A, 16, WifiBackendStateReconnecting, true, nullptr},
        {"no response while reconnecting", FromReconnecting, 0x90, 1, WifiBackendStateReconnecting, true,
         nullptr},
        {"credentials changed", FromReconnecting, 0x90, 2, WifiBackendStateDisconnected, true,
         "[W][Wifi] \033[0mAP credentials were changed, disconnecting"},
        {"authentication error while connected", FromConnected, 0x90, 8, WifiBackendStateConnected, true,
         "[T][Wifi] \033[0mAuthentication error"},
        {"AP not found", FromReconnecting, 0x90, 3, WifiBackendStateDisconnected, true,
         "[D][Wifi] \033[0mAP not found, current state: 0"},
        {"AP not found while connected", FromConnected, 0x90, 3, WifiBackendStateConnected, true, nullptr},
        {"de-association nobody asked for", FromConnected, 0x90, 6, WifiBackendStateDisconnected, true,
         "[W][Wifi] \033[0mDeassociation by user request while connected, disconnecting"},
        {"de-association while reconnecting", FromReconnecting, 0x90, 6, WifiBackendStateDisconnected, true,
         nullptr},
        {"de-association while disconnected", FromDisconnected, 0x90, 6, WifiBackendStateDisconnected, true,
         nullptr},
        {"unknown reason", FromConnected, 0x90, 5, WifiBackendStateConnected, true,
         "[E][Wifi] \033[0mBUG: Unhandled reason code 0x5, please report"},
        {"other state code", FromConnected, 0x30, 0x84, WifiBackendStateConnected, false,
         "[T][Wifi] \033[0mModule state: 0x30, reason: 0x4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        prepare(home_air());
        std::string log;
        std::vector<Response> reports;
        WifiBackendState after = 0xFF;
        size_t before = 0;
        vorn_test_run([&] {
            boot();
            if (row.start != FromDisconnected) connect_home();
            if (row.start == FromReconnecting) {
                // Reconnecting is reached by the same kind of event that is under test. The wait
                // makes sure it has been handled before the row's own event is posted.
                post_module_state(0x90, 1);
                wait_until([] { return wifi_net_get_module()->state == WifiBackendStateReconnecting; }, 100);
            }
            vorn_delay_ms(20);
            // Index and log position are taken after the preparation has settled, so reports and
            // lines from reaching the start state are not counted for the row.
            before = response_count();
            const size_t log_before = vorn_test_log().size();
            post_module_state(row.state_code, row.reason_code);
            vorn_delay_ms(30);
            after = wifi_net_get_module()->state;
            reports = reports_since(before);
            log = vorn_test_log().substr(log_before);
        });
        EXPECT_EQ(after, row.after);
        ASSERT_EQ(reports.size(), row.report ? 1u : 0u) << log;
        if (row.report) {
            EXPECT_EQ(reports[0].r.backend_info.state, row.after);
        }
        if (row.line != nullptr) {
            EXPECT_NE(log.find(std::string(row.line) + "\r\n"), std::string::npos) << log;
        }
    }
}

// The SDK's threads and the link's receive thread never wait for room in the service's queue: requests
// that find it full are dropped with a line, the processor's events find room of their own and are all
// handled, whichever SDK thread delivers them, and the join's answer still comes in its own time (with
// waiting puts it would wait out the connect's 120 s on the command engine).
TEST(WifiQueue, AFullQueueDropsAndNothingWaits) {
    // The outcome must not depend on which SDK thread delivers events, so the whole run is done
    // once for each.
    for (const char* thread : {"async_rx", "command_engine"}) {
        SCOPED_TRACE(thread);
        prepare(home_air(thread));
        Response connect;
        uint32_t asked = 0;
        std::string log;
        size_t inits = 0;
        uint32_t joined = 0;
        vorn_test_run([&] {
            boot();
            asked = vorn_get_tick();
            send(request(WifiRequestTypeConnect, "KeluHome", kPassphrase, WifiSecurityModeWpa2));
            vorn_delay_ms(20);  // "WifiSrv" now waits in the join
            for (int i = 0; i < 6; ++i) post_module_state(0x90, 5);
            // Sent while the service is held in the join, so they pile up. Six are more than the
            // queue takes, and at least one has to be dropped.
            for (int i = 0; i < 6; ++i) send(request(WifiRequestTypeInit));
            // Long enough for the join to end and for the service to work off what was queued
            // behind it.
            vorn_delay_ms(600);
            for (const Response& r : responses()) {
                inits += r.r.type == WifiRequestTypeInit;
                if (r.r.type == WifiRequestTypeConnect) joined = r.tick;
            }
            connect = ask(request(WifiRequestTypeDisconnect));  // the service goes on
            log = vorn_test_log();
        });
        // This holds the answer to the Disconnect, asked once the backlog was through.
        EXPECT_EQ(connect.r.status, WifiStatusOk);
        const auto all = calls("sl_wifi_connect");
        ASSERT_EQ(all.size(), 1u);
        // The join succeeds at the first try, so its event did get through to the driver despite
        // the full queue.
        EXPECT_EQ(all[0].status, 0u);
        EXPECT_LE(all[0].time_ms - asked, 50u);
        EXPECT_GT(joined, 0u);
        EXPECT_LE(joined - asked, NETPROC_WIFI_JOIN_MS + 50);  // not the connect's 120 s time-out
        EXPECT_EQ(count_of(log, "Dropped module state"), 0u) << log;
        EXPECT_EQ(count_of(log, "[E][Wifi] \033[0mBUG: Unhandled reason code 0x5, please report"), 6u) << log;
        EXPECT_GE(count_of(log, "[E][Wifi] \033[0mDropped request: event queue full"), 1u) << log;
        // A dropped Init stays unanswered, so fewer answers than requests come back.
        EXPECT_LT(inits, 6u);
        EXPECT_EQ(log.find("CRASH"), std::string::npos);
    }
}

// A beacon loss while "WifiSrv" is held (an Init's MAC read stalls for 2 s), the host's requests fill the
// queue meanwhile and the processor's own room is full: the state change still lands, after the states
// queued before it, and the host and the hub hear of it.
TEST(WifiQueue, AModuleStateFindsRoomWhileRequestsFillTheQueue) {
    prepare(home_air());
    WifiBackendState after = 0xFF;
    std::vector<Response> reports;
    std::string log;
    vorn_test_run([&] {
        boot();
        connect_home();
        // Armed after the start and the join: the start reads the MAC as well and would otherwise
        // use up the stall.
        ASSERT_TRUE(stall_next("sl_wifi_get_mac_address", 2000));
        send(request(WifiRequestTypeInit));
        vorn_delay_ms(20);  // "WifiSrv" now waits in the read
        // Twice the queue's length, so requests take every place open to them and the rest are
        // dropped. Only the room kept for the processor's events is left.
        for (int i = 0; i < 2 * (int)WIFI_EVENT_QUEUE_LENGTH; ++i) send(request(WifiRequestTypeInit));
        vorn_delay_ms(20);
        const size_t before = response_count();
        // Fills exactly that room with states that are only logged. The beacon loss posted next
        // finds no place at all and has to be merged.
        for (uint32_t i = 0; i < WIFI_SDK_EVENT_ROOM; ++i) post_module_state(0x90, 5);
        post_module_state(0x90, 1);
        wait_until([] { return wifi_net_get_module()->state == WifiBackendStateReconnecting; }, 5000);
        vorn_delay_ms(50);
        after = wifi_net_get_module()->state;
        reports = reports_since(before);
        log = vorn_test_log();
    });
    EXPECT_EQ(after, WifiBackendStateReconnecting);
    ASSERT_FALSE(reports.empty()) << log;
    EXPECT_EQ(reports.back().r.backend_info.state, WifiBackendStateReconnecting);
    ASSERT_GE(g_published_count, 2u);
    EXPECT_EQ(g_published[g_published_count - 1], WifiBackendStateReconnecting);
    EXPECT_GE(count_of(log, "[E][Wifi] \033[0mDropped request: event queue full"), 1u) << log;
    EXPECT_EQ(count_of(log, "Dropped module state"), 0u) << log;
    // Every state queued in the reserved room is handled; merging the one that came too late must
    // not cost an earlier one.
    EXPECT_EQ(count_of(log, "[E][Wifi] \033[0mBUG: Unhandled reason code 0x5, please report"),
              WIFI_SDK_EVENT_ROOM)
        << log;
    EXPECT_EQ(count_of(log, "Module state 0x90, reason 0x1 merged: event queue full"), 1u) << log;
    // Handled last: the beacon loss's line comes after every queued state's.
    EXPECT_GT(log.find("No response from AP, current state: 2"), log.rfind("BUG: Unhandled reason code 0x5"));
}

// A beacon loss merged on a full queue is handled before a host request queued after it: here a
// Disconnect that came while "WifiSrv" waited for IPv6 in an earlier association's bring-up. Handled
// after the Disconnect, the loss would act on a station the host had already taken down.
TEST(WifiQueue, AMergedModeStateGoesBeforeTheRequestsQueuedAfterIt) {
    prepare(home_air());
    std::vector<Response> answers;
    std::string log;
    vorn_test_run([&] {
        boot();
        Wifi* wifi = connect_home();
        ASSERT_TRUE(stall_next("sl_wifi_get_mac_address", 2000));
        send(request(WifiRequestTypeInit));
        vorn_delay_ms(20);  // "WifiSrv" now waits in the read
        // One request short of the length, so one shared place stays free. The states below number
        // WIFI_SDK_EVENT_ROOM + 1: the fillers, the loss, the association and a last filler. They
        // use up the reserved room and that place, and the queue is full without a dropped
        // request.
        for (uint32_t i = 0; i < WIFI_EVENT_QUEUE_LENGTH - 1; ++i) send(request(WifiRequestTypeInit));
        vorn_delay_ms(20);
        // The queue's last free item holds the last filler: the association's bring-up is the
        // last-but-one.
        for (uint32_t i = 0; i < WIFI_SDK_EVENT_ROOM - 2; ++i) post_module_state(0x90, 5);
        // The loss takes the station to Reconnecting, which the test waits for below, and the
        // association after it takes the station back to Connected. The merged loss thus has a
        // connected station to act on, which gives the second "No response" line.
        post_module_state(0x90, 1);
        post_module_state(0x80, 0);
        post_module_state(0x90, 5);
        vorn_delay_ms(20);
        post_module_state(0x90, 1);  // merged
        vorn_delay_ms(20);
        // The state code sits in the upper byte and the reason in the lower, so 0x90 and 1 give
        // 0x9001. The flag marks the field as occupied; a value of 0 means that nothing is
        // waiting.
        EXPECT_EQ(wifi->merged_module_state, WIFI_MODULE_STATE_MERGED | 0x9001u);
        // Passes once the stall is over and the queued requests and fillers are worked off; the
        // association's bring-up is then next.
        ASSERT_TRUE(wait_until([&] { return wifi->state == WifiBackendStateReconnecting; }, 5000));
        const size_t before = response_count();
        send(request(WifiRequestTypeDisconnect));  // queued while the bring-up waits
        ASSERT_TRUE(wait_until(
            [&] {
                // Both must have happened, the merged state taken up and the Disconnect answered,
                // before the messages are collected. Either alone would not show their order.
                if (wifi->merged_module_state != 0) return false;
                const std::vector<Response> all = responses();
                for (size_t i = before; i < all.size(); ++i)
                    if (all[i].r.type == WifiRequestTypeDisconnect) return true;
                return false;
            },
            10000));
        vorn_delay_ms(50);
        const std::vector<Response> all = responses();
        answers.assign(all.begin() + (long)before, all.end());
        log = vorn_test_log();
    });
    EXPECT_EQ(count_of(log, "Module state 0x90, reason 0x1 merged: event queue full"), 1u) << log;
    // Shows that the queue was filled exactly: the last state was merged although no request had
    // overrun the queue.
    EXPECT_EQ(count_of(log, "[E][Wifi] \033[0mDropped request: event queue full"), 0u) << log;
    // The merged loss found the station connected again and was handled before the Disconnect; the
    // host heard of it before its answer.
    EXPECT_EQ(count_of(log, "No response from AP, current state: 2"), 2u) << log;
    EXPECT_LT(log.rfind("No response from AP, current state: 2"), log.find("[D][Wifi] \033[0mDisconnect"))
        << log;
    // The list's size stands for "not found". The loop keeps the first Reconnecting report.
    size_t reconnecting = answers.size(), disconnect = answers.size();
    for (size_t i = 0; i < answers.size(); ++i) {
        const WifiResponse& r = answers[i].r;
        if (r.type == WifiRequestTypeBackendInfo && r.backend_info.state == WifiBackendStateReconnecting &&
            reconnecting == answers.size())
            reconnecting = i;
        if (r.type == WifiRequestTypeDisconnect) disconnect = i;
    }
    ASSERT_LT(disconnect, answers.size()) << log;
    EXPECT_EQ(answers[disconnect].r.status, WifiStatusOk);
    // Fails for a missing report as well: its index would then still be the list's size, which is
    // above any valid one.
    EXPECT_LT(reconnecting, disconnect) << log;
    EXPECT_EQ(answers.back().r.type, WifiRequestTypeBackendInfo);
    // The host's last word from the service is Disconnected: the merged loss has not put the
    // station back into Reconnecting after the Disconnect.
    EXPECT_EQ(answers.back().r.backend_info.state, WifiBackendStateDisconnected);
}

// Takes the place of the service's own statistics callback and drops every event, so the service
// does not hear of them.
sl_status_t swallow_stats(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    (void)event;
    (void)data;
    (void)data_length;
    (void)arg;
    return 0;
}

// A disconnect whose report never reaches the service, then a new association that the radio loses on
// its own: that de-association is not taken for the old disconnect's report, and the station is
// Disconnected.
TEST(WifiDisconnect, AReportThatNeverCameDoesNotSwallowTheNextDeassociation) {
    prepare(home_air());
    WifiBackendState after = 0xFF;
    std::string log;
    vorn_test_run([&] {
        boot();
        Wifi* wifi = connect_home();
        // Put in after the join, so the association was still handled normally and only the
        // disconnect's report gets lost.
        ASSERT_EQ(sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, swallow_stats, nullptr), SL_STATUS_OK);
        EXPECT_EQ(ask(request(WifiRequestTypeDisconnect)).r.status, WifiStatusOk);
        // The report must arrive while the swallowing callback is in place; restored too early,
        // the service's callback would get it after all.
        vorn_delay_ms(50);
        // Without this the new association's events would be swallowed too, and the service could
        // not see the loss that follows.
        wifi_radio_restore_callbacks(wifi);
        EXPECT_EQ(
            ask(request(WifiRequestTypeConnect, "KeluHome", kPassphrase, WifiSecurityModeWpa2)).r.status,
            WifiStatusOk);
        vorn_delay_ms(50);
        // The same code and reason as for a de-association the host asked for. Only the service's
        // note of an open disconnect tells the two apart, and the new connect must have cleared
        // it.
        post_module_state(0x90, 6);
        wait_until([] { return wifi_net_get_module()->state == WifiBackendStateDisconnected; }, 1000);
        after = wifi_net_get_module()->state;
        log = vorn_test_log();
    });
    EXPECT_EQ(after, WifiBackendStateDisconnected);
    EXPECT_EQ(count_of(log, "[W][Wifi] \033[0mDeassociation by user request while connected, disconnecting"),
              1u)
        << log;
}

}  // namespace

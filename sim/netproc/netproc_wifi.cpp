// The Wi-Fi station of the simulated network processor and its air (netproc_wifi.h).
//
// Everything here is host memory under one mutex, sized when the scenario is loaded: nothing is allocated
// while the firmware runs. Time is simulated time: each delay becomes a timer of the processor that runs when
// it is due, in the firmware's ticks (netproc_timer_after), so the station's timing is what the firmware
// measures, in stepped and in paced mode. The
// station has one pending action at a time; a generation number retires actions that a newer one replaced.
#include "netproc/netproc_wifi.h"

#include <string.h>

#include <mutex>
#include <vector>

#include "netproc/netproc.h"
#include "netproc_internal.h"
#include "vcpu/vcpu.h"

namespace {

// Joining covers only a join requested through netproc_wifi_join. Retries after a loss stay in
// Lost, with g.ap still naming the old access point, until they succeed or the station gives up
// and becomes Idle.
enum class Station { Idle, Joining, Associated, Lost };

enum class Action { None, JoinProgress, JoinDone, LossDetected, Retry, RejoinDone };

struct Wifi {
    // Functions whose names end in _locked expect the caller to hold this. It is not recursive, so
    // they must not take it again.
    std::mutex lock;
    // The air as the scenario set it up, and as it is now.
    std::vector<NetprocWifiAp> initial_aps;
    std::vector<NetprocWifiAp> aps;
    std::vector<NetprocWifiAirEvent> events;
    bool events_scheduled;
    uint8_t mac[6];
    // The station.
    sl_wifi_advanced_client_configuration_t advanced;
    Station station;
    Action action;
    // Counted up whenever an action is scheduled or cancelled. A timer carries the value it was
    // scheduled with and does nothing once the two differ.
    uint64_t generation;
    uint32_t retries;
    sl_wifi_ssid_t ssid;
    sl_wifi_security_t security;
    uint8_t passphrase[NETPROC_WIFI_PASSPHRASE_MAX];
    size_t passphrase_length;
    int32_t ap;  // the access point of the association, -1: none
    // Scanning.
    bool scanning;
    uint64_t scan_generation;
    sl_wifi_extended_scan_result_t results[NETPROC_WIFI_SCAN_RECORDS_MAX];
    size_t result_count;
};

Wifi g;

constexpr uint8_t kDefaultMac[6] = {0x02, 0x4B, 0x45, 0x4C, 0x55, 0x01};

// Fills channel, signal and BSSID from g.ap, so callers must post before they set g.ap to -1 if
// the event is to name the access point. With g.ap at -1 those fields stay zero. The signal is
// sent as a magnitude: -60 becomes 60, and zero or above becomes 0.
void post_module_state_locked(uint8_t state_code, uint8_t reason_code) {
    NetprocEvent e = {};
    e.engine = NetprocEngineWifi;
    e.event = SL_WIFI_STATS_MODULE_STATE_EVENT;
    sl_wifi_module_state_stats_response_t r = {};
    r.state_code = state_code;
    r.reason_code = reason_code;
    if (g.ap >= 0) {
        const NetprocWifiAp& ap = g.aps[size_t(g.ap)];
        r.channel = ap.channel;
        r.rssi = uint8_t(ap.rssi < 0 ? -ap.rssi : 0);
        memcpy(r.bssid, ap.bssid, 6);
    }
    memcpy(e.data, &r, sizeof r);
    e.length = sizeof r;
    netproc_post_event(&e);  // takes only the core's lock, never this one
}

bool ssid_equal(const NetprocWifiAp& ap, const sl_wifi_ssid_t& ssid) {
    return ap.ssid_length == ssid.length && memcmp(ap.ssid, ssid.value, ssid.length) == 0;
}

// The access point the station would join now, or -1.
int32_t find_beaconing_locked() {
    // With several access points of the same SSID the first in scenario order wins; signal
    // strength plays no part.
    for (size_t i = 0; i < g.aps.size(); ++i)
        if (g.aps[i].present && g.aps[i].beaconing && ssid_equal(g.aps[i], g.ssid)) return int32_t(i);
    return -1;
}

// What a join attempt against the air as it is gives: 0 or the processor's refusal.
uint32_t join_outcome_locked(int32_t* ap_index) {
    const int32_t i = find_beaconing_locked();
    *ap_index = i;
    if (i < 0) return SL_STATUS_SI91X_NO_AP_FOUND;
    const NetprocWifiAp& ap = g.aps[size_t(i)];
    // An open access point takes the station whatever security and passphrase it was given. For a
    // secured one, an open station is refused before any key is compared, and the kind of security
    // is not compared, only the passphrase.
    if (ap.security == SL_WIFI_OPEN) return SL_STATUS_OK;
    if (g.security == SL_WIFI_OPEN) return SL_STATUS_SI91X_AUTHENTICATION_FAILED;
    if (ap.passphrase_length != g.passphrase_length ||
        memcmp(ap.passphrase, g.passphrase, g.passphrase_length) != 0)
        return SL_STATUS_SI91X_KEY_HANDSHAKE_FAILED;
    return SL_STATUS_OK;
}

void station_event(void* context);

// The timer is never withdrawn, only outdated. If generation 7 is scheduled and a cancel moves the
// counter to 8, the timer still fires with 7, and station_event returns without touching the
// state.
void schedule_locked(Action action, uint32_t ms) {
    g.action = action;
    ++g.generation;
    netproc_timer_after(ms, station_event, reinterpret_cast<void*>(uintptr_t(g.generation)));
}

// Leaves g.station alone; callers set the state that fits.
void cancel_locked() {
    g.action = Action::None;
    ++g.generation;
}

uint32_t beacon_loss_ms() {
    const uint64_t us = uint64_t(g.advanced.beacon_missed_count) * NETPROC_WIFI_BEACON_US;
    // Rounds up to whole milliseconds, so a loss is not noticed before the full count of beacons
    // has been missed: 4096001 us gives 4097 ms.
    return uint32_t((us + 999) / 1000);
}

uint32_t retry_ms() {
    // The interval is in seconds: 5 gives 5000 ms. Zero falls back to one second, which keeps a
    // retry from being rescheduled with no delay.
    return g.advanced.scan_interval != 0 ? g.advanced.scan_interval * 1000u : 1000u;
}

void lose_association_locked(uint32_t after_ms) {
    // A loss already pending keeps its first deadline. If beacons stop and the access point then
    // disappears, the second event does not restart the count.
    if (g.station != Station::Associated || g.action == Action::LossDetected) return;
    schedule_locked(Action::LossDetected, after_ms);
}

// Runs the one pending action and schedules what follows. A join goes JoinProgress, JoinDone; a
// loss goes LossDetected, Retry, RejoinDone, falling back to Retry when the access point is gone
// again by the end of the rejoin.
void station_event(void* context) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (uintptr_t(context) != g.generation) return;  // replaced by a newer action
    const Action action = g.action;
    // Cleared before the switch, because the cases below may schedule a new action that a later
    // reset would wipe out.
    g.action = Action::None;
    int32_t ap = -1;
    switch (action) {
        case Action::None:
            break;
        case Action::JoinProgress:
            post_module_state_locked(0x40, 0);
            // The subtraction gives the second half whatever the first half lost in rounding: a
            // total of 5 ms splits into 2 and 3.
            schedule_locked(Action::JoinDone, NETPROC_WIFI_JOIN_MS - NETPROC_WIFI_JOIN_MS / 2);
            break;
        case Action::JoinDone: {
            // The air is judged again here, since it may have changed after netproc_wifi_join
            // picked the delay. This result is the one the firmware gets.
            const uint32_t status = join_outcome_locked(&ap);
            if (status != SL_STATUS_OK) {
                g.station = Station::Idle;
                netproc_post_response(status);
                break;
            }
            g.station = Station::Associated;
            // Set before the 0x80 event is posted, so that the event carries the new access
            // point's channel and BSSID.
            g.ap = ap;
            netproc_post_response(SL_STATUS_OK);
            post_module_state_locked(0x80, 0);
            if (!g.aps[size_t(ap)].beaconing) lose_association_locked(beacon_loss_ms());
            break;
        }
        case Action::LossDetected:
            g.station = Station::Lost;
            // Each loss gets the full number of attempts.
            g.retries = 0;
            post_module_state_locked(0x90, 1);
            schedule_locked(Action::Retry, retry_ms());
            break;
        case Action::Retry: {
            ++g.retries;
            const NetprocWifiAp& current = g.aps[size_t(g.ap)];
            const bool limited = g.advanced.max_retry_attempts != 0xFFFFFFFFu;
            // With a limit of 2, attempts 1 and 2 go on and the third gives up with reason 3. The
            // value 0xFFFFFFFF means no limit. An access point that is no longer present ends the
            // attempts at once, whatever the limit.
            if (!current.present || (limited && g.retries > g.advanced.max_retry_attempts)) {
                post_module_state_locked(0x90, 3);
                g.station = Station::Idle;
                g.ap = -1;
            } else if (!current.beaconing) {
                post_module_state_locked(0x10, 0);
                schedule_locked(Action::Retry, retry_ms());
            } else if (join_outcome_locked(&ap) != SL_STATUS_OK) {
                // The access point is beaconing but refuses the station, for example after a
                // passphrase change. Trying again with the same key would not help, so the station
                // gives up.
                post_module_state_locked(0x90, 2);
                g.station = Station::Idle;
                g.ap = -1;
            } else {
                post_module_state_locked(0x10, 0);
                schedule_locked(Action::RejoinDone, NETPROC_WIFI_JOIN_MS);
            }
            break;
        }
        case Action::RejoinDone:
            if (join_outcome_locked(&ap) == SL_STATUS_OK) {
                g.station = Station::Associated;
                // May differ from the old index when another access point with the same SSID comes
                // first in the list.
                g.ap = ap;
                post_module_state_locked(0x80, 0);
            } else {
                schedule_locked(Action::Retry, retry_ms());
            }
            break;
    }
}

void scan_done(void* context) {
    std::lock_guard<std::mutex> lk(g.lock);
    // A stop clears scanning, and a later scan has a new number, so the timer of an abandoned scan
    // cannot complete the newer one early.
    if (!g.scanning || uintptr_t(context) != g.scan_generation) return;
    g.scanning = false;
    g.result_count = 0;
    for (const NetprocWifiAp& ap : g.aps) {
        if (!ap.present || !ap.beaconing || g.result_count == NETPROC_WIFI_SCAN_RECORDS_MAX) continue;
        sl_wifi_extended_scan_result_t& r = g.results[g.result_count++];
        memset(&r, 0, sizeof r);
        r.rf_channel = ap.channel;
        r.security_mode = ap.security;
        // Clamped to what a byte holds: -60 gives 60, -300 gives 255, and a positive value gives
        // 0.
        r.rssi = uint8_t(ap.rssi <= -255 ? 255 : (ap.rssi < 0 ? -ap.rssi : 0));
        r.network_type = 1;
        memcpy(r.ssid, ap.ssid, ap.ssid_length);
        memcpy(r.bssid, ap.bssid, 6);
    }
    NetprocEvent e = {};
    e.engine = NetprocEngineWifi;
    e.event = SL_WIFI_SCAN_RESULT_EVENT;
    // The event carries only the number of records; the records themselves are read with
    // netproc_wifi_scan_results.
    const uint32_t count = uint32_t(g.result_count);
    memcpy(e.data, &count, sizeof count);
    e.length = sizeof count;
    netproc_post_event(&e);
}

// An event of the air, applied now (host side: from a virtual-CPU event, or with the firmware not running).
void apply_locked(const NetprocWifiAirEvent& e) {
    if (e.ap >= g.aps.size()) return;
    NetprocWifiAp& ap = g.aps[e.ap];
    // Only an associated station reacts to the event itself. A joining or lost one meets the
    // changed air when its next timer looks at it.
    const bool ours = g.ap == int32_t(e.ap) && g.station == Station::Associated;
    switch (e.type) {
        case NetprocWifiAirAppear:
            ap.present = true;
            ap.beaconing = true;
            break;
        case NetprocWifiAirDisappear:
            ap.present = false;
            if (ours) lose_association_locked(beacon_loss_ms());
            break;
        case NetprocWifiAirBeaconsStop:
            ap.beaconing = false;
            if (ours) lose_association_locked(beacon_loss_ms());
            break;
        case NetprocWifiAirBeaconsResume:
            ap.beaconing = true;
            if (ours && g.action == Action::LossDetected)
                cancel_locked();  // fewer beacons missed than the limit
            break;
        case NetprocWifiAirPassphrase:
            memcpy(ap.passphrase, e.passphrase, sizeof ap.passphrase);
            ap.passphrase_length = e.passphrase_length;
            // The access point drops its stations at once; the station's attempts meet the new key.
            if (ours) {
                // Drops a loss that may already be counting missed beacons. Without this,
                // lose_association_locked would see it pending and ignore the zero delay.
                cancel_locked();
                lose_association_locked(0);
            }
            break;
        case NetprocWifiAirRssi:
            ap.rssi = e.rssi;
            break;
    }
}

struct Fire {
    NetprocWifiAirEvent event;
};

// Fired events waiting for the virtual CPU, in a fixed pool (the control socket's thread fills it).
constexpr size_t kFirePool = 64;
// The slot number travels as the event's context, so a slot stays reserved until fire_event has
// applied its content.
Fire g_fire[kFirePool];
bool g_fire_used[kFirePool];

void fire_event(void* context) {
    const size_t slot = size_t(uintptr_t(context));
    std::lock_guard<std::mutex> lk(g.lock);
    apply_locked(g_fire[slot].event);
    g_fire_used[slot] = false;
}

void timed_event(void* context) {
    std::lock_guard<std::mutex> lk(g.lock);
    const size_t i = size_t(uintptr_t(context));
    // The index is checked because netproc_wifi_set_air may have put a shorter list in place since
    // the timer was set.
    if (i < g.events.size()) apply_locked(g.events[i]);
}

// The scenario's timed events, once the firmware's clock is known (at the first start of the processor):
// each at its tick, those already due at once.
void schedule_air_events() {
    std::lock_guard<std::mutex> lk(g.lock);
    if (g.events_scheduled) return;
    g.events_scheduled = true;
    // Events with a negative time get no timer; netproc_wifi_fire_named can still apply them.
    for (size_t i = 0; i < g.events.size(); ++i)
        if (g.events[i].at_ms >= 0)
            netproc_timer_at_tick(uint32_t(g.events[i].at_ms), timed_event,
                                  reinterpret_cast<void*>(uintptr_t(i)));
}

// Both generation numbers move on, so station and scan timers from before a stop find nothing to
// do. The advanced settings return to defaults as well, and have to be set again after a restart.
void station_forget_locked() {
    cancel_locked();
    g.station = Station::Idle;
    g.ap = -1;
    g.scanning = false;
    ++g.scan_generation;
    g.result_count = 0;
    g.advanced = sl_wifi_advanced_client_configuration_t{0xFFFFFFFFu, 5, 40, 0};
}

void wifi_power_on() {
    std::lock_guard<std::mutex> lk(g.lock);
    // Undoes what air events changed since the scenario was loaded, and lets the timed events be
    // scheduled afresh at the next start.
    g.aps = g.initial_aps;
    g.events_scheduled = false;
    station_forget_locked();
    for (bool& used : g_fire_used) used = false;
}

void wifi_on_start() {
    schedule_air_events();
}

void wifi_on_stop() {
    // Only the station is reset. The air keeps its present state, and events_scheduled stays set,
    // so a restart without a power-on does not schedule the timed events twice.
    std::lock_guard<std::mutex> lk(g.lock);
    station_forget_locked();
}

}  // namespace

const NetprocEngine netproc_wifi_engine = {"wifi", wifi_power_on, wifi_on_start, wifi_on_stop};

extern "C" {

void netproc_wifi_set_air(const NetprocWifiAp* aps, size_t ap_count, const NetprocWifiAirEvent* events,
                          size_t event_count) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.initial_aps.assign(aps, aps + ap_count);
    // The live list is a copy in the same order, so an index found in one is valid in the other.
    g.aps = g.initial_aps;
    g.events.assign(events, events + event_count);
    g.events_scheduled = false;
}

void netproc_wifi_set_mac(const uint8_t mac[6]) {
    std::lock_guard<std::mutex> lk(g.lock);
    memcpy(g.mac, mac, 6);
}

size_t netproc_wifi_ap_count(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    return g.aps.size();
}

int32_t netproc_wifi_ap_find(const char* ssid) {
    std::lock_guard<std::mutex> lk(g.lock);
    const size_t n = strlen(ssid);
    for (size_t i = 0; i < g.initial_aps.size(); ++i)
        if (g.initial_aps[i].ssid_length == n && memcmp(g.initial_aps[i].ssid, ssid, n) == 0)
            return int32_t(i);
    return -1;
}

bool netproc_wifi_ap_get(size_t index, NetprocWifiAp* out) {
    std::lock_guard<std::mutex> lk(g.lock);
    // Reports the access point as the scenario defined it; later changes of signal or passphrase
    // do not show here.
    if (index >= g.initial_aps.size()) return false;
    *out = g.initial_aps[index];
    return true;
}

int32_t netproc_wifi_associated_ap(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    // A station in Lost still has g.ap set, but counts as not associated.
    return g.station == Station::Associated ? g.ap : -1;
}

bool netproc_wifi_fire(const NetprocWifiAirEvent* event) {
    // With no virtual CPU there is no safe point to wait for, so the event is applied on the
    // calling thread.
    if (!vcpu_is_initialised()) {
        std::lock_guard<std::mutex> lk(g.lock);
        apply_locked(*event);
        return true;
    }
    std::lock_guard<std::mutex> lk(g.lock);
    for (size_t slot = 0; slot < kFirePool; ++slot) {
        if (g_fire_used[slot]) continue;
        g_fire_used[slot] = true;
        g_fire[slot].event = *event;
        vcpu_event_post(fire_event, reinterpret_cast<void*>(uintptr_t(slot)));
        return true;
    }
    // All 64 slots are waiting for the virtual CPU; the event is dropped and the caller told.
    return false;
}

bool netproc_wifi_fire_named(const char* name) {
    NetprocWifiAirEvent event;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        size_t i = 0;
        while (i < g.events.size() && strcmp(g.events[i].name, name) != 0) ++i;
        if (name[0] == '\0' || i == g.events.size()) return false;
        // Copied out so that the lock is released at the end of this block; netproc_wifi_fire
        // takes it again.
        event = g.events[i];
    }
    return netproc_wifi_fire(&event);
}

void netproc_wifi_get_mac(uint8_t mac[6]) {
    std::lock_guard<std::mutex> lk(g.lock);
    static const uint8_t zero[6] = {};
    memcpy(mac, memcmp(g.mac, zero, 6) == 0 ? kDefaultMac : g.mac, 6);
}

void netproc_wifi_set_advanced(const sl_wifi_advanced_client_configuration_t* configuration) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.advanced = *configuration;
}

uint32_t netproc_wifi_scan_start(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    // Scanning is refused only during a requested join; an associated or lost station may scan.
    if (g.station == Station::Joining) return SL_STATUS_SI91X_SCAN_NOT_POSSIBLE;
    if (g.scanning) return SL_STATUS_BUSY;
    g.scanning = true;
    ++g.scan_generation;
    netproc_timer_after(NETPROC_WIFI_SCAN_MS, scan_done,
                        reinterpret_cast<void*>(uintptr_t(g.scan_generation)));
    return SL_STATUS_IN_PROGRESS;
}

size_t netproc_wifi_scan_results(sl_wifi_extended_scan_result_t* out, size_t max) {
    std::lock_guard<std::mutex> lk(g.lock);
    // Reading does not consume the records: a second call returns the same ones until a flush, a
    // stop or the next finished scan.
    const size_t n = g.result_count < max ? g.result_count : max;
    memcpy(out, g.results, n * sizeof *out);
    return n;
}

void netproc_wifi_scan_flush(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.result_count = 0;
}

void netproc_wifi_join(const sl_wifi_ssid_t* ssid, sl_wifi_security_t security, const uint8_t* passphrase,
                       size_t passphrase_length) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.ssid = *ssid;
    if (g.ssid.length > NETPROC_WIFI_SSID_MAX) g.ssid.length = NETPROC_WIFI_SSID_MAX;
    g.security = security;
    g.passphrase_length = passphrase_length < sizeof g.passphrase ? passphrase_length : sizeof g.passphrase;
    // With a length of zero the pointer is not read, so an open network may pass null.
    if (g.passphrase_length != 0) memcpy(g.passphrase, passphrase, g.passphrase_length);
    g.station = Station::Joining;
    g.ap = -1;
    post_module_state_locked(0x10, 0);
    int32_t ap = -1;
    // Used only to choose how long the attempt takes; JoinDone works out the answer itself.
    const uint32_t outcome = join_outcome_locked(&ap);
    if (outcome == SL_STATUS_SI91X_NO_AP_FOUND) {
        schedule_locked(Action::JoinDone, NETPROC_WIFI_NOT_FOUND_MS);
    } else if (outcome != SL_STATUS_OK) {
        schedule_locked(Action::JoinDone, NETPROC_WIFI_AUTH_FAIL_MS);
    } else {
        schedule_locked(Action::JoinProgress, NETPROC_WIFI_JOIN_MS / 2);
    }
}

void netproc_wifi_leave(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    // Taken before the state is overwritten. Leaving during a join posts no event, and the cancel
    // also retires the pending JoinDone, so no response follows from it.
    const bool associated = g.station == Station::Associated || g.station == Station::Lost;
    cancel_locked();
    g.station = Station::Idle;
    if (associated) post_module_state_locked(0x90, 6);
    g.ap = -1;
}

uint32_t netproc_wifi_association(uint16_t* channel, uint8_t bssid[6]) {
    std::lock_guard<std::mutex> lk(g.lock);
    // On this return the outputs are left unwritten.
    if (g.station != Station::Associated || g.ap < 0) return SL_STATUS_WIFI_NOT_CONNECTED;
    *channel = g.aps[size_t(g.ap)].channel;
    memcpy(bssid, g.aps[size_t(g.ap)].bssid, 6);
    return SL_STATUS_OK;
}

uint32_t netproc_wifi_signal(int32_t* rssi) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (g.station != Station::Associated || g.ap < 0) return SL_STATUS_WIFI_NOT_CONNECTED;
    *rssi = g.aps[size_t(g.ap)].rssi;
    return SL_STATUS_OK;
}

}  // extern "C"

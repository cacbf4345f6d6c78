// The station's data path on the real lwIP stack, in stepped time: the link output, IPv6 frames from the
// air into lwIP (the self-echo filter, padding, pool and mailbox refusals), and the interface coming up
// with its link-local address after duplicate-address detection. lwIP starts once per process, so every
// case runs in a child of its own; checks inside a child stop it with a crash naming what failed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check.h"
#include "chip_sdk/wifi_sim.h"
#include "hal_board.h"
#include "kernel.h"
#include "log.h"
#include "lwip/memp.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_scenario.h"
#include "network.h"
#include "record.h"
#include "thread.h"
#include "vorn_hal_random.h"
#include "vorn_test.h"
#include "wifi_common_i.h"

namespace {

using json = nlohmann::json;

// Locally administered, and the same value as the "mac" string in start()'s scenario. The
// link-local address expected in the up test is derived from it, so all three change together.
const uint8_t kMac[6] = {0x02, 0x4b, 0x45, 0x4c, 0x55, 0x42};
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
// The multicast MAC for ff02::1: 33:33 followed by the last four bytes of the IPv6 address.
const uint8_t kAllNodes[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};

// The child's crash gives it a non-zero status, which expect_clean turns into a failure in the
// parent. A gtest assertion in the child would only mark the child's own copy of the results.
void fail(const std::string& what) {
    vorn_crash(what.c_str());
}

// ---------------------------------------------------------------------------------------- the radio

struct AirFrame {
    std::vector<uint8_t> bytes;
    uint32_t tick;
};
// Filled by on_radio_tx. start() empties it last, and tests clear it again before the step whose
// frames they count.
std::vector<AirFrame> g_air;

void on_radio_tx(const uint8_t* frame, uint16_t length, void* context) {
    (void)context;
    g_air.push_back({std::vector<uint8_t>(frame, frame + length), vorn_get_tick()});
}

// Our neighbour solicitations for DAD: ICMPv6 type 135 with the unspecified source.
size_t dad_probes() {
    // Byte 54 is the ICMPv6 type when no extension header is present: 14 bytes of Ethernet plus 40
    // of IPv6. Requiring 62 bytes leaves room for 8 bytes of ICMPv6 and keeps the indexing in
    // range.
    size_t n = 0;
    for (const AirFrame& f : g_air)
        if (f.bytes.size() >= 62 && f.bytes[12] == 0x86 && f.bytes[13] == 0xDD && f.bytes[54] == 135) ++n;
    return n;
}

// ------------------------------------------------------------------------------------ the set-up

int32_t network_thread(void* context) {
    (void)context;
    network_on_system_start();
    return 0;
}

// A booted board with the stack running, an associated station (open network) and the interface added.
Wifi* start() {
    hal_board_reset();
    vorn_hal_random_init();
    vorn_record_init();
    vorn_log_set_level(VornLogLevelTrace);
    std::string error;
    const json scenario = {{"mac", "02:4b:45:4c:55:42"},
                           {"netproc", {{"latency_ms", 1}}},
                           {"access_points",
                            {{{"ssid", "Open"},
                              {"security", "open"},
                              {"channel", 1},
                              {"rssi", -40},
                              {"bssid", "02:00:00:00:00:07"}}}}};
    if (!netproc_scenario_apply(scenario, &error)) fail(error);
    netproc_reset();
    chip_sdk_wifi_sim_reset();
    // Hooked before the station connects, so anything sent from then on is recorded; the clear at
    // the end of start() discards those early frames.
    chip_sdk_wifi_sim_set_radio_tx(on_radio_tx, nullptr);
    vorn_thread_start(vorn_thread_alloc_ex("Hook thread", 512, network_thread, nullptr));
    (void)vorn_record_open("network");

    if (sl_wifi_init(&wifi_config_client, NULL, sl_wifi_default_event_handler) != SL_STATUS_OK) fail("init");
    sl_wifi_client_configuration_t config = {};
    // The name is copied without a terminator; its length travels in the separate field.
    memcpy(config.ssid.value, "Open", 4);
    config.ssid.length = 4;
    config.security = SL_WIFI_OPEN;
    if (sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &config, 10000) != SL_STATUS_OK) fail("connect");

    // Zeroed, so every field not set here starts as zero or null. No test frees it; it lives until
    // the child process ends.
    Wifi* wifi = (Wifi*)calloc(1, sizeof(Wifi));
    // Both semaphores start empty with room for one token, so a wait on either blocks until
    // somebody releases it.
    wifi->tcpip_lock = vorn_semaphore_alloc(1, 0);
    wifi->ipv6_ready_semaphore = vorn_semaphore_alloc(1, 0);
    sl_mac_address_t mac;
    memcpy(mac.octet, kMac, 6);
    if (wifi_net_tcpip_init(wifi, &mac) != SL_STATUS_OK) fail("tcpip init");
    g_air.clear();
    return wifi;
}

// Needs the body to end with status 0 and prints the child's log otherwise, which is where the
// reason given to fail() shows up. Globals changed by the body, such as g_input_result, do not
// carry over to the next test.
void expect_clean(const std::function<void()>& body) {
    const VornTestDeath run = vorn_test_run_death(body);
    EXPECT_EQ(run.status, 0) << run.log;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The stack's own thread changes the address state from its timers and input, so it is read under
// the core lock. Slot 0 is the one that holds the link-local address.
uint8_t addr0_state(Wifi* wifi) {
    sys_mutex_lock(&lock_tcpip_core);
    const uint8_t state = netif_ip6_addr_state(&wifi->netif, 0);
    sys_mutex_unlock(&lock_tcpip_core);
    return state;
}

// An Ethernet frame of the given length: destination, source, ethertype, then a counting pattern.
std::vector<uint8_t> frame(const uint8_t* dst, const uint8_t* src, uint16_t ethertype, size_t length) {
    // The length must be at least 14, because the header is written without a check.
    std::vector<uint8_t> f(length);
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, src, 6);
    f[12] = uint8_t(ethertype >> 8);
    f[13] = uint8_t(ethertype);
    // Steps of 7 modulo 256 repeat only after 256 bytes, so a part lost, shifted or swapped on the
    // way shows up in a comparison. Byte 14, for example, is 14 * 7 + 1 = 99.
    for (size_t i = 14; i < length; ++i) f[i] = uint8_t(i * 7 + 1);
    return f;
}

// Hands a frame to the data hook as the chip SDK does: a packet record, then the frame, in a buffer that
// holds stale bytes past the frame.
void from_air(const std::vector<uint8_t>& f) {
    // The frame has to fit in the 1600 bytes after the record; the longest used here is 1514. The
    // buffer is gone when this function returns, so the hook must have copied the frame by then.
    std::vector<uint8_t> buffer(sizeof(sl_si91x_packet_t) + 1600, 0xEE);
    sl_si91x_packet_t* packet = reinterpret_cast<sl_si91x_packet_t*>(buffer.data());
    packet->length = uint16_t(f.size());
    memcpy(packet->data, f.data(), f.size());
    (void)sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE,
                                           reinterpret_cast<sl_wifi_buffer_t*>(buffer.data()));
}

// What the interface's input received, in place of lwIP's queue.
std::vector<std::vector<uint8_t>> g_input;
err_t g_input_result = ERR_OK;
// Follows lwIP's ownership rule for input functions: ERR_OK means the pbuf was taken and is freed
// here, while an error leaves it with the caller. The frame is recorded in both cases, and the
// copy flattens a chain so it compares as one vector.
err_t record_input(struct pbuf* p, struct netif* netif) {
    (void)netif;
    std::vector<uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    g_input.push_back(bytes);
    if (g_input_result == ERR_OK) pbuf_free(p);
    return g_input_result;
}

// ------------------------------------------------------------------------------------ link output

TEST(WifiNetOutput, AChainLeavesAsOneFrameAndARefusalIsErrIf) {
    expect_clean([] {
        Wifi* wifi = start();
        struct Case {
            std::vector<uint16_t> parts;
            bool refuse;
            err_t expected;
        };
        // Totals are 1514, 362 and 1514 bytes for the frames that must leave, where 1514 is a
        // 1500-byte payload plus the Ethernet header. The refusals cover a single pbuf and a
        // chain.
        const Case cases[] = {
            {{1500, 14}, false, ERR_OK}, {{14, 40, 8, 300}, false, ERR_OK}, {{1514}, false, ERR_OK},
            {{62}, true, ERR_IF},        {{1000, 514}, true, ERR_IF},
        };
        for (const Case& c : cases) {
            uint16_t total = 0;
            for (uint16_t n : c.parts) total = uint16_t(total + n);
            const std::vector<uint8_t> want = frame(kAllNodes, kMac, 0x86DD, total);
            // lwIP calls the link output with the core lock held, so the direct call below does
            // the same.
            sys_mutex_lock(&lock_tcpip_core);
            struct pbuf* chain = nullptr;
            uint16_t at = 0;
            for (uint16_t n : c.parts) {
                struct pbuf* p = pbuf_alloc(PBUF_RAW, n, PBUF_RAM);
                memcpy(p->payload, want.data() + at, n);
                at = uint16_t(at + n);
                if (chain == nullptr) {
                    chain = p;
                } else {
                    // pbuf_cat hands the reference to p over to the chain, so the single pbuf_free
                    // of the head releases every part.
                    pbuf_cat(chain, p);
                }
            }
            if (c.refuse) {
                // Makes the SDK's send call fail, which the output callback has to translate into
                // ERR_IF.
                NetprocFault f = {};
                f.kind = NetprocFaultFail;
                snprintf(f.call, sizeof f.call, "%s", "sl_wifi_send_raw_data_frame");
                f.count = 1;
                f.status = 0x1D;
                netproc_fault_add(&f);
            }
            g_air.clear();
            const err_t result = wifi_net_tcpip_output_callback(&wifi->netif, chain);
            // A link output only borrows the pbuf. The caller frees it after success and failure
            // alike; if the callback freed it as well, this would be a double free.
            pbuf_free(chain);
            sys_mutex_unlock(&lock_tcpip_core);
            if (result != c.expected)
                fail("result " + std::to_string(result) + " for " + std::to_string(total));
            if (c.refuse) {
                if (!g_air.empty()) fail("a refused frame reached the air");
            } else if (g_air.size() != 1 || g_air[0].bytes != want) {
                fail("the frame of " + std::to_string(total) + " bytes left changed or in pieces");
            }
        }
    });
}

// ------------------------------------------------------------------------------------ air to lwIP

TEST(WifiNetInput, TheSelfEchoFilterHoldsUntilTheAddressIsPreferred) {
    expect_clean([] {
        Wifi* wifi = start();
        // Frames stop in g_input instead of being queued for lwIP's thread, so the result can be
        // checked as soon as from_air returns.
        wifi->netif.input = record_input;
        struct Case {
            uint8_t state;
            const uint8_t* dst;
            const uint8_t* src;
            bool accepted;
        };
        // A frame is dropped when its source is our MAC, its destination is not, and address 0 is
        // not preferred. Our own DAD probe, echoed by the access point, would otherwise look like
        // another node probing for the same address and mark it duplicated.
        const Case cases[] = {
            {IP6_ADDR_INVALID, kAllNodes, kMac, false},      // down: our own multicast echoed back
            {IP6_ADDR_TENTATIVE, kAllNodes, kMac, false},    // DAD running
            {IP6_ADDR_TENTATIVE_1, kAllNodes, kMac, false},  // a probe sent, still tentative
            {IP6_ADDR_VALID, kAllNodes, kMac, false},        // valid is not yet preferred
            {IP6_ADDR_DUPLICATED, kAllNodes, kMac, false},
            {IP6_ADDR_TENTATIVE, kMac, kMac, true},  // to ourselves: never an echo
            {IP6_ADDR_TENTATIVE, kAllNodes, kPeerMac, true},
            {IP6_ADDR_PREFERRED, kAllNodes, kMac, true},
        };
        for (const Case& c : cases) {
            // Set directly, so each state is tested without running DAD to reach it.
            wifi->netif.ip6_addr_state[0] = c.state;
            g_input.clear();
            // The log grows over all the cases, so only the difference from this count belongs to
            // the current frame.
            const size_t warned = count_of(vorn_test_log(), "Dropping packet");
            const std::vector<uint8_t> f = frame(c.dst, c.src, 0x86DD, 90);
            from_air(f);
            const bool accepted = g_input.size() == 1;
            const bool logged = count_of(vorn_test_log(), "Dropping packet") == warned + 1;
            char what[64];
            snprintf(what, sizeof what, "state 0x%02x: accepted %d logged %d", c.state, accepted, logged);
            // Acceptance and the warning must be opposites: a dropped frame logs exactly one line,
            // and an accepted one does not.
            if (accepted != c.accepted || logged == c.accepted) fail(what);
            if (accepted && g_input[0] != f) fail(std::string(what) + ", bytes changed");
        }
    });
}

TEST(WifiNetInput, ShortFramesAreRaisedTo60WithZerosAndFullFramesTakeTwoPoolBuffers) {
    expect_clean([] {
        Wifi* wifi = start();
        wifi->netif.input = record_input;
        // 59, 60 and 61 surround the padding limit, 14 is a bare header, and 1514 is the largest
        // untagged frame.
        for (size_t length : {size_t(14), size_t(42), size_t(59), size_t(60), size_t(61), size_t(1514)}) {
            g_input.clear();
            const std::vector<uint8_t> f = frame(kMac, kPeerMac, 0x86DD, length);
            from_air(f);
            if (g_input.size() != 1) fail("not delivered: " + std::to_string(length));
            std::vector<uint8_t> want = f;
            if (want.size() < 60) want.resize(60, 0);  // zeros, never the buffer's stale 0xEE
            if (g_input[0] != want) fail("delivered changed: " + std::to_string(length));
        }
        // record_input freed every chain it accepted, so a count above zero means the hook kept a
        // buffer or a reference of its own.
        if (memp_pools[MEMP_PBUF_POOL]->stats->used != 0) fail("pool buffers left in use");
    });
}

TEST(WifiNetInput, AnEmptyPoolDropsSilentlyAndARefusedInputFreesTheChain) {
    expect_clean([] {
        Wifi* wifi = start();
        wifi->netif.input = record_input;
        const std::vector<uint8_t> f = frame(kMac, kPeerMac, 0x86DD, 1514);
        // A refused input (lwIP's mailbox full): the two-buffer chain goes back to the pool.
        g_input_result = ERR_MEM;
        from_air(f);
        g_input_result = ERR_OK;
        // record_input stores the frame before it returns the error, so one entry proves that the
        // hook got as far as the input call.
        if (g_input.size() != 1) fail("the refused frame was not offered");
        // After the error the chain still belongs to the hook, which has to free both buffers.
        if (memp_pools[MEMP_PBUF_POOL]->stats->used != 0) fail("a refused chain leaked");
        // No pool buffer left: nothing offered, nothing logged.
        std::vector<struct pbuf*> held;
        // pbuf_alloc returns null, keeping nothing, once the pool cannot supply 1500 bytes. The
        // 1514-byte frame then cannot be allocated either, whatever the size of one buffer.
        for (struct pbuf* p; (p = pbuf_alloc(PBUF_RAW, 1500, PBUF_POOL)) != nullptr;) held.push_back(p);
        g_input.clear();
        const std::string before = vorn_test_log();
        from_air(f);
        if (!g_input.empty()) fail("a frame went in without buffers");
        if (vorn_test_log().size() != before.size()) fail("the drop was logged");
        for (struct pbuf* p : held) pbuf_free(p);
    });
}

// ---------------------------------------------------------------------------- up, DAD and down

// A neighbour advertisement from the peer claiming target (RFC 4861 section 4.4), to all nodes.
std::vector<uint8_t> advertisement(const ip6_addr_t* target) {
    // The 32 bytes are a 24-byte advertisement and one 8-byte option.
    std::vector<uint8_t> f = frame(kAllNodes, kPeerMac, 0x86DD, 14 + 40 + 32);
    uint8_t* ip = f.data() + 14;
    // Clears the counting pattern. The checksum field in particular must be zero while the sum is
    // taken.
    memset(ip, 0, 40 + 32);
    ip[0] = 0x60;
    ip[5] = 32;   // payload length
    ip[6] = 58;   // ICMPv6
    // Neighbour discovery messages are valid only with 255, which shows that no router has
    // forwarded them.
    ip[7] = 255;  // hop limit
    const uint8_t src[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09};
    const uint8_t dst[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    memcpy(ip + 8, src, 16);
    memcpy(ip + 24, dst, 16);
    uint8_t* icmp = ip + 40;
    icmp[0] = 136;
    // The solicited flag stays clear, as it must in an advertisement sent to a multicast address.
    icmp[4] = 0x20;  // override
    memcpy(icmp + 8, target->addr, 16);
    icmp[24] = 2;  // target link-layer address option
    // Option lengths count units of 8 bytes: type, length and the 6-byte MAC make one.
    icmp[25] = 1;
    memcpy(icmp + 26, kPeerMac, 6);
    // Checksum over the pseudo-header (RFC 8200 section 8.1) and the message.
    uint32_t sum = 0;
    // Starts at the source address and runs through the destination, 32 bytes in all, as 16-bit
    // big-endian words.
    for (int i = 0; i < 32; i += 2) sum += uint32_t(ip[8 + i] << 8 | ip[9 + i]);
    // The rest of the pseudo-header: the message length and the next-header value.
    sum += 32 + 58;
    for (int i = 0; i < 32; i += 2) sum += uint32_t(icmp[i] << 8 | icmp[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries are already folded in, so the sum fits 16 bits and its complement is stored high
    // byte first. A sum of 0x1234 gives the bytes 0xED and 0xCB.
    icmp[2] = uint8_t(~sum >> 8);
    icmp[3] = uint8_t(~sum);
    return f;
}

TEST(WifiNetUp, WithNoPeerTheAddressIsPreferredAfterDadAndEveryUpWaitsForItAgain) {
    expect_clean([] {
        Wifi* wifi = start();
        // The second round shows that up after down runs DAD afresh instead of reusing the first
        // result.
        for (int round = 0; round < 2; ++round) {
            g_air.clear();
            const uint32_t begin = vorn_get_tick();
            wifi_net_tcpip_netif_up(wifi);
            const uint32_t took = vorn_get_tick() - begin;
            // One probe, then the ND timer's second: the address is ready about 1-2 s after up.
            if (took < 1000 || took > 2100)
                fail("round " + std::to_string(round) + ": " + std::to_string(took));
            // Tested as a bit, because the preferred state includes the valid bit.
            if ((addr0_state(wifi) & IP6_ADDR_VALID) == 0) fail("returned before the address was valid");
            if (dad_probes() != 1) fail("DAD probes: " + std::to_string(dad_probes()));
            if (wifi->netif.status_callback != nullptr) fail("the status callback stayed");
            wifi_net_tcpip_netif_down();
            // Without this reset the next up could find an address that already looks valid and
            // return without probing.
            if (addr0_state(wifi) != IP6_ADDR_INVALID) fail("down kept the address state");
        }
        const std::string log = vorn_test_log();
        // The address comes from kMac by EUI-64: ff:fe goes in the middle and bit 0x02 of the
        // first byte is flipped, so 02:4b:45:4c:55:42 becomes 004b:45ff:fe4c:5542. Either letter
        // case is accepted, with one line per round.
        if (count_of(log, "IPv6 link-local addr: FE80::4B:45FF:FE4C:5542") +
                count_of(log, "IPv6 link-local addr: fe80::4b:45ff:fe4c:5542") !=
            2)
            fail("link-local lines");
        if (count_of(log, "IPv6 address is valid") != 2) fail("valid lines");
        // Checked after the last down, and the flags are compared exactly, so the expected value
        // is that of an interface that is down.
        if (wifi->netif.name[0] != 'W' || wifi->netif.name[1] != 'L' || wifi->netif.mtu != 1500 ||
            wifi->netif.flags != (0x6A) || netif_default != &wifi->netif)
            fail("the interface's set-up");
    });
}

int32_t claim_thread(void* context) {
    Wifi* wifi = (Wifi*)context;
    // While DAD runs, the peer says the address is its own.
    while (dad_probes() == 0) vorn_delay_ms(1);
    // Once a probe is on the air, slot 0 holds the address under test, so it can be read and
    // claimed.
    const std::vector<uint8_t> f = advertisement(netif_ip6_addr(&wifi->netif, 0));
    // The source is the peer's MAC, so the self-echo filter lets it through while the address is
    // tentative. The interface keeps its real input here, and lwIP itself processes the claim.
    from_air(f);
    return 0;
}

TEST(WifiNetUp, APeerClaimingTheAddressEndsTheWaitWithTheDuplicateWarning) {
    expect_clean([] {
        Wifi* wifi = start();
        // Started first because the up call below blocks this thread until the wait ends.
        vorn_thread_start(vorn_thread_alloc_ex("Peer", 4096, claim_thread, wifi));
        const uint32_t begin = vorn_get_tick();
        wifi_net_tcpip_netif_up(wifi);
        const uint32_t took = vorn_get_tick() - begin;
        // An undisturbed DAD takes at least 1000 ticks, so a shorter time shows that the claim
        // itself woke the waiter.
        if (took >= 1000) fail("the claim did not end the wait: " + std::to_string(took));
        if (addr0_state(wifi) != IP6_ADDR_DUPLICATED) fail("not duplicated");
        const std::string log = vorn_test_log();
        if (count_of(log, "Duplicate IPv6 address detected (possible false positive)") != 1) fail("warning");
        // Tells a wait ended by the duplicate report from one that ran out.
        if (count_of(log, "IPv6 configuration failed") != 0) fail("timed out");
    });
}

TEST(WifiNetUp, AReadyReportLeftFromAnEarlierWaitIsNotTakenForThisOne) {
    expect_clean([] {
        Wifi* wifi = start();
        // Given after an earlier wait ran out and before its callback was removed.
        vorn_semaphore_release(wifi->ipv6_ready_semaphore);
        const uint32_t begin = vorn_get_tick();
        wifi_net_tcpip_netif_up(wifi);
        if (vorn_get_tick() - begin < 1000) fail("the stale report ended the wait");
        if ((addr0_state(wifi) & IP6_ADDR_VALID) == 0) fail("returned before the address was valid");
    });
}

TEST(WifiNetHook, WithoutAnInterfaceAirFramesAreDropped) {
    expect_clean([] {
        // start() is not called, so there is no running stack and no interface. The test passes if
        // both an ARP and an IPv6 frame go through the hook without a crash.
        hal_board_reset();
        vorn_record_init();
        wifi_net_forget();
        from_air(frame(kMac, kPeerMac, 0x0806, 42));
        from_air(frame(kMac, kPeerMac, 0x86DD, 90));
    });
}

}  // namespace

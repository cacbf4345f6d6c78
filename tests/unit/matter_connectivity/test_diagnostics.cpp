// The diagnostics provider: the configuration manager's figures with their
// range checks, uptime in simulated time, and the station's interface as lwIP
// holds it, up and down, with every record handed back to the heap.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "hal_board.h"
#include "kernel.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "memmgr.h"
#include "network.h"
#include "record.h"
#include "thread.h"
#include "vorn_hal_random.h"

#if defined(KELU_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

#include <lib/support/CHIPMem.h>
#include <platform/DiagnosticDataProvider.h>
#include <system/SystemClock.h>

#include "connectivity_test_support.h"

using namespace chip;
using namespace chip::DeviceLayer;

namespace {

DiagnosticDataProvider& provider() {
    return GetDiagnosticDataProvider();
}

// Every record handed back: on the firmware heap its free size is as before; under the sanitizers
// (whose allocator then owns every block) LeakSanitizer finds no block left unreachable.
void expect_all_freed(size_t free_before) {
    // The caller reads free_before after its own setup and right before the call under test,
    // because anything allocated in between and still held would fail this comparison.
    EXPECT_EQ(xPortGetFreeHeapSize(), free_before);
#if defined(KELU_SANITIZE)
    // The recoverable check returns nonzero on a leak and lets the process go on, so it can be
    // repeated for each case of a loop.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// ---------------------------------------------------------------- figures

struct FigureCase {
    const char* name;
    // What the fake configuration manager will serve. The error fields below hold the expected
    // result as an integer, 0 for success, and the value beside an error is compared only when
    // that error is 0.
    FakeConfig config;
    uint32_t reboot_error;
    uint16_t reboot_count;
    uint32_t hours_error;
    uint32_t hours;
    uint32_t reason_error;
    uint8_t reason;
};

// The stored figures are wider than the attributes they feed, so 70000 does not fit the 16-bit
// reboot count and 256 does not fit the 8-bit boot reason: both must give 0x8F, not a truncated
// number. Error 0x201 is treated differently by figure: for the hours it means nothing counted yet
// and gives 0 with success, for the reboot count it is passed on.
TEST(MatterDiagnostics, FiguresComeFromTheConfigurationManagerWithinTheirRanges) {
    const std::vector<FigureCase> cases = {
        {"small", {.reboot_count = 5, .boot_reason = 6, .operational_hours = 7}, 0, 5, 0, 7, 0, 6},
        {"largest that fit",
         {.reboot_count = 0xFFFF, .boot_reason = 255, .operational_hours = 0xFFFFFFFF},
         0,
         0xFFFF,
         0,
         0xFFFFFFFF,
         0,
         255},
        {"too large", {.reboot_count = 70000, .boot_reason = 256}, 0x8F, 0, 0, 0, 0x8F, 0},
        {"hours never stored", {.operational_hours_error = 0x201}, 0, 0, 0, 0, 0, 0},
        {"store failures passed on",
         {.reboot_count_error = 0x201, .boot_reason_error = 0x6C, .operational_hours_error = 0xAC},
         0x201,
         0,
         0xAC,
         0,
         0x6C,
         0},
    };
    for (const FigureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the whole struct drops the errors and values of the previous case, so a case
        // names only what it needs.
        g_fake_config = c.config;
        uint16_t reboot = 0;
        EXPECT_EQ(provider().GetRebootCount(reboot).AsInteger(), c.reboot_error);
        if (c.reboot_error == 0) {
            EXPECT_EQ(reboot, c.reboot_count);
        }
        // No case expects 12345, so the 0 expected for hours never stored has to be written by the
        // provider.
        uint32_t hours = 12345;
        EXPECT_EQ(provider().GetTotalOperationalHours(hours).AsInteger(), c.hours_error);
        if (c.hours_error == 0) {
            EXPECT_EQ(hours, c.hours);
        }
        BootReasonType reason = BootReasonType::kSoftwareReset;
        EXPECT_EQ(provider().GetBootReason(reason).AsInteger(), c.reason_error);
        if (c.reason_error == 0) {
            EXPECT_EQ(static_cast<uint8_t>(reason), c.reason);
        }
    }
}

TEST(MatterDiagnostics, FaultListsAreEmptyAndTheRestUnsupported) {
    GeneralFaults<kMaxHardwareFaults> hardware;
    GeneralFaults<kMaxRadioFaults> radio;
    GeneralFaults<kMaxNetworkFaults> network;
    (void)hardware.add(1);
    (void)radio.add(2);
    (void)network.add(3);
    // The lists go in with a fault added to each, so a total size of 0 afterwards shows that the
    // provider clears what the caller passed.
    EXPECT_EQ(provider().GetActiveHardwareFaults(hardware), CHIP_NO_ERROR);
    EXPECT_EQ(provider().GetActiveRadioFaults(radio), CHIP_NO_ERROR);
    EXPECT_EQ(provider().GetActiveNetworkFaults(network), CHIP_NO_ERROR);
    EXPECT_EQ(hardware.size() + radio.size() + network.size(), 0u);

    // A non-null marker that is never dereferenced; finding nullptr afterwards proves that the
    // call wrote the pointer.
    ThreadMetrics* metrics = reinterpret_cast<ThreadMetrics*>(1);
    EXPECT_EQ(provider().GetThreadMetrics(&metrics), CHIP_NO_ERROR);
    EXPECT_EQ(metrics, nullptr);
    EXPECT_TRUE(provider().SupportsWatermarks());

    uint64_t u64 = 0;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    int8_t rssi = 0;
    bool flag = false;
    // Only the error is asserted for these calls; the variables handed in are not looked at
    // afterwards.
    const uint32_t unsupported = CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE.AsInteger();
    EXPECT_EQ(provider().GetAverageWearCount(u32).AsInteger(), unsupported);
    EXPECT_EQ(provider().GetCurrentHeapFree(u64).AsInteger(), unsupported);
    EXPECT_EQ(provider().ResetWatermarks().AsInteger(), unsupported);
    EXPECT_EQ(provider().GetEthPHYRate(u8).AsInteger(), unsupported);
    EXPECT_EQ(provider().GetEthFullDuplex(flag).AsInteger(), unsupported);
    EXPECT_EQ(provider().ResetEthNetworkDiagnosticsCounts().AsInteger(), unsupported);
    EXPECT_EQ(provider().GetWiFiRssi(rssi).AsInteger(), unsupported);
    EXPECT_EQ(provider().GetWiFiCurrentMaxRate(u64).AsInteger(), unsupported);
    EXPECT_EQ(provider().ResetWiFiNetworkDiagnosticsCounts().AsInteger(), unsupported);
}

TEST(MatterDiagnostics, UpTimeIsWholeSecondsSinceBoot) {
    conn_test_run([] {
        // Stops half way through a second, so that a few ticks of delay cannot move a reading over
        // a second boundary. At tick 1234 the wait is 2500 - 234 = 2266, which ends at tick 3500.
        vorn_delay_ms(2500 - vorn_get_tick() % 1000);
        uint64_t first = 0;
        ASSERT_EQ(provider().GetUpTime(first), CHIP_NO_ERROR);
        EXPECT_EQ(first, System::SystemClock().GetMonotonicTimestamp().count() / 1000);
        vorn_delay_ms(3000);
        uint64_t later = 0;
        ASSERT_EQ(provider().GetUpTime(later), CHIP_NO_ERROR);
        // From tick 3500 the wait ends at 6500, so the whole seconds go from 3 to 6.
        EXPECT_EQ(later - first, 3u);
        EXPECT_EQ(later, vorn_get_tick() / 1000);  // one tick is a millisecond
    });
}

// ---------------------------------------------------------------- interfaces

int32_t network_hook(void* context) {
    (void)context;
    network_on_system_start();
    return 0;
}

// Brings up the board, the random source and the record store before the thread that starts the
// network. The thread object stays allocated, so tests read the free heap figure only after this
// returns.
void start_lwip() {
    hal_board_reset();
    vorn_hal_random_init();
    vorn_record_init();
    VornThread* hook = vorn_thread_alloc_ex("Hook thread", 512, network_hook, nullptr);
    vorn_thread_start(hook);
    (void)vorn_record_open("network");
}

// Called by lwIP from within netif_add_noaddr to fill in the interface. The two letters set here
// and the interface number make up the name "WL0" that the test expects.
err_t station_init(struct netif* netif) {
    static const uint8_t mac[6] = {0x02, 0x4B, 0x45, 0x4C, 0x55, 0x01};
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->mtu = 1500;
    netif->hwaddr_len = 6;
    memcpy(netif->hwaddr, mac, 6);
    // Neither the up nor the link-up flag is set here; set_station decides both.
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_MLD6;
    return ERR_OK;
}

// lwIP links this very object into its interface list, so it needs static storage and cannot live
// on a test's stack.
struct netif g_station;

// The station's interface as the Wi-Fi service adds it: "WL", the MAC, a link-local address.
void add_station() {
    // The netif calls are not thread-safe, and this runs outside the lwIP thread, so the core lock
    // has to be held around them.
    LOCK_TCPIP_CORE();
    ASSERT_NE(netif_add_noaddr(&g_station, nullptr, station_init, tcpip_input), nullptr);
    // The 1 asks for an interface identifier derived from the MAC: the first octet 0x02 becomes
    // 0x00 and the bytes FF FE go between the third and fourth octets. The result lands in slot 0.
    netif_create_ip6_linklocal_address(&g_station, 1);
    // Set by hand so that the test need not wait for duplicate address detection; an address still
    // tentative would not be reported.
    netif_ip6_addr_set_state(&g_station, 0, IP6_ADDR_PREFERRED);
    UNLOCK_TCPIP_CORE();
}

// Up and link up are independent flags in lwIP. Both are set on every call, so nothing carries
// over from the case before.
void set_station(bool up, bool link) {
    LOCK_TCPIP_CORE();
    if (up) {
        netif_set_up(&g_station);
    } else {
        netif_set_down(&g_station);
    }
    if (link) {
        netif_set_link_up(&g_station);
    } else {
        netif_set_link_down(&g_station);
    }
    UNLOCK_TCPIP_CORE();
}

// A global address in slot `slot` in the given state.
void add_global(int slot, uint8_t last, uint8_t state) {
    ip6_addr_t address;
    // The words are in network order, so `last` ends up in byte 15 of the address, where the test
    // looks for it. Slot 0 belongs to the link-local address, so callers start at 1.
    IP6_ADDR(&address, PP_HTONL(0x20010db8), 0, 0, PP_HTONL(last));
    LOCK_TCPIP_CORE();
    netif_ip6_addr_set(&g_station, slot, &address);
    // Storing an address does not make its slot valid; the state does.
    netif_ip6_addr_set_state(&g_station, slot, state);
    UNLOCK_TCPIP_CORE();
}

TEST(MatterDiagnostics, NoInterfaceGivesAnEmptyList) {
    conn_test_run([] {
        start_lwip();
        // Starts non-null, so that the nullptr below must come from the provider.
        NetworkInterface* list = reinterpret_cast<NetworkInterface*>(1);
        const size_t free_before = xPortGetFreeHeapSize();
        ASSERT_EQ(provider().GetNetworkInterfaces(&list), CHIP_NO_ERROR);
        EXPECT_EQ(list, nullptr);
        // An empty list is released like any other, so null has to be accepted here.
        provider().ReleaseNetworkInterfaces(list);
        expect_all_freed(free_before);
    });
}

TEST(MatterDiagnostics, TheStationIsOperationalOnlyWhenUpWithItsLinkUp) {
    struct StateCase {
        bool up;
        bool link;
        bool operational;
    };
    const std::vector<StateCase> cases = {
        {true, true, true},
        {true, false, false},
        {false, true, false},
        {false, false, false},
    };
    conn_test_run([&] {
        start_lwip();
        add_station();
        // Slots 0, 1 and 3 are preferred or deprecated and get reported; slot 2 is tentative and
        // is skipped. That gives three addresses, with slot 3 moving up to span index 2.
        add_global(1, 7, IP6_ADDR_PREFERRED);
        add_global(2, 8, IP6_ADDR_TENTATIVE);  // not usable yet: not reported
        add_global(3, 9, IP6_ADDR_DEPRECATED);
        for (const StateCase& c : cases) {
            SCOPED_TRACE(std::to_string(c.up) + " " + std::to_string(c.link));
            set_station(c.up, c.link);
            // Read anew for each case, after the state change, so the figure covers only what the
            // list itself takes.
            const size_t free_before = xPortGetFreeHeapSize();
            NetworkInterface* list = nullptr;
            ASSERT_EQ(provider().GetNetworkInterfaces(&list), CHIP_NO_ERROR);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->Next, nullptr);
            EXPECT_STREQ(list->Name, "WL0");
            // A station that is down is still listed with its name, MAC and addresses; only this
            // flag follows the state.
            EXPECT_EQ(list->isOperational, c.operational);
            EXPECT_TRUE(list->offPremiseServicesReachableIPv4.IsNull());
            EXPECT_TRUE(list->offPremiseServicesReachableIPv6.IsNull());
            EXPECT_EQ(list->type, InterfaceTypeEnum::kUnspecified);  // lwIP keeps no kind
            ASSERT_EQ(list->hardwareAddress.size(), 6u);
            EXPECT_EQ(memcmp(list->hardwareAddress.data(), g_station.hwaddr, 6), 0);
            // The interface was added without an IPv4 address, so none may be reported.
            EXPECT_EQ(list->IPv4AddressCount, 0u);
            ASSERT_EQ(list->IPv6AddressCount, 3u);
            EXPECT_EQ(list->Ipv6AddressSpans[0].data()[0], 0xFE);  // link-local first, stack order
            EXPECT_EQ(list->Ipv6AddressSpans[0].data()[1], 0x80);
            EXPECT_EQ(list->Ipv6AddressSpans[1].data()[15], 7);
            EXPECT_EQ(list->Ipv6AddressSpans[2].data()[15], 9);
            EXPECT_EQ(list->Ipv6AddressSpans[2].size(), 16u);
            // The list belongs to the caller until it is released here, and the heap check has to
            // come after that.
            provider().ReleaseNetworkInterfaces(list);
            expect_all_freed(free_before);
        }
    });
}

// GetThreadMetrics gives no records of its own, so the release of thread metrics can be exercised
// only on a list built by hand. Three interface records and two metrics records show that the
// whole chain is followed, not just its head.
TEST(MatterDiagnostics, ReleaseFreesEveryRecordOfAList) {
    conn_test_run([] {
        const size_t free_before = xPortGetFreeHeapSize();
        NetworkInterface* list = nullptr;
        for (int i = 0; i < 3; ++i) {
            NetworkInterface* record = Platform::New<NetworkInterface>();
            // Each new record goes in front, so the list stays terminated by the null it started
            // with.
            record->Next = list;
            list = record;
        }
        ThreadMetrics* metrics = nullptr;
        for (int i = 0; i < 2; ++i) {
            ThreadMetrics* record = Platform::New<ThreadMetrics>();
            record->Next = metrics;
            metrics = record;
        }
        provider().ReleaseNetworkInterfaces(list);
        provider().ReleaseThreadMetrics(metrics);
        expect_all_freed(free_before);
    });
}

}  // namespace

// Fuzz target "matter": the host's frames on channel Matter through the receive callback of "MatterSrv", on
// a receive thread of the target's own, with the service itself running: its thread entry started once
// over the platform layer (key-value store and configuration on the object store, the providers over a key
// store holding the Matter test identity: passcode 20202021, discriminator 3840, vendor 0xFFF1, product
// 0x8000), taken through the host's handshake, then its event loop doing what the frames schedule. The
// channel is a stand-in: intercom_channel_open and intercom_tx are wrapped at link time, the one keeping the
// callback, the other recording what the service sends.
//
// Each input starts from the same state, set through the stack on the Matter thread: no fabric, then the
// input's planted ones; the window closed; the light off; StartUpOnOff null. After each frame the target
// waits until the Matter thread has run what the frame scheduled, reads the state the service keeps (the
// light, StartUpOnOff, the fabric count, the window, the hardware version and the certification
// declaration the handshake gave) and checks:
// - a frame of another size than 538 bytes, of a type the host does not send (1, 6, 7, 8, 9 and above) or
//   an Initialization (the handshake is over) changes nothing and is answered by nothing;
// - SwitchState leaves the light on for state On (2) only, off for anything else, and echoes a change as
//   one SwitchState frame with the new state (nothing when the light was already so);
// - SwitchStartupMode sets StartUpOnOff to modes 0-2 and to null for 3 and above, and sends nothing;
// - Reset removes every fabric, each removal answered by one FabricCountUpdate with the count left (down to
//   0), and closes the window;
// - Commission leaves the window open (unless it could not open) and is answered by exactly one
//   PairingCodes frame holding the test identity's codes, "MT:Y.K90AFN00KA0648G00" and "3497-011-2332"
//   (both empty when they cannot be made);
// - every frame sent is 538 bytes of a type the device sends, its pad and every byte its type does not
//   use zero.
// Before the handshake (once, at start-up) a frame of the wrong size and an Initialization whose
// declaration is too long must leave the start-up waiting; the handshake must bring SwitchState Off,
// FabricCountUpdate 0 and BackendReady, in that order.
//
// Input: [mode] then frames as fuzz/support/fuzz_frames.h describes (at most the link's 1019 bytes each).
// Mode, bit by bit: 0-1 the fabrics planted; 2 the key store's product id unreadable (no pairing code can be
// made: Commission's answer carries empty fields); 3 its verifier unreadable (the window cannot open); 4
// the link takes no frame (the service logs each and carries on; what it handed over is still checked).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fuzz_frames.h"
#include "fuzz_service_thread.h"
#include "hal_board.h"
#include "intercom.h"
#include "kernel.h"
#include "log.h"
#include "matter_frame.h"
#include "matter_srv.h"
#include "netproc/netproc.h"
#include "netproc/netproc_flash.h"
#include "nvm.h"
#include "pubsub.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "vorn_hal_crypto.h"
#include "vorn_hal_crypto_storage.h"
#include "vorn_hal_random.h"
#include "vorn_semaphore.h"

#include <app-common/zap-generated/attributes/Accessors.h>
#include <app/clusters/on-off-server/on-off-server.h>
#include <app/server/Server.h>
#include <platform/PlatformManager.h>
#include <platform/hlx/DeviceInstanceInfoProviderImpl.h>
#include <platform/hlx/HLXDACProvider.h>

using chip::DeviceLayer::PlatformMgr;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWaitMs = 10000;  // simulated; the Matter thread not done after this is a hang
constexpr size_t kMaxFrames = 16;
constexpr uint8_t kModeFabrics = 0x03;
constexpr uint8_t kModeNoProductId = 0x04;
constexpr uint8_t kModeNoVerifier = 0x08;
constexpr uint8_t kModeLinkRefuses = 0x10;
constexpr chip::EndpointId kEndpoint = 1;
constexpr uint8_t kHardwareVersion = 2;
constexpr char kHardwareText[] = "rev B";
constexpr size_t kDeclarationSize = 64;
constexpr char kQrCode[] = "MT:Y.K90AFN00KA0648G00";
constexpr char kManualCode[] = "3497-011-2332";

uint8_t g_intercom_storage;
uint8_t g_channel_storage;
uint8_t g_status_lights_storage;
IntercomRxCallback g_rx;
void* g_rx_context;
std::vector<Bytes> g_sent;
FuzzServiceThread* g_rx_thread;
VornSemaphore* g_work_done;
Bytes g_declaration;
uint8_t g_mode;

// The end of the firmware's log, which says what the service made of the last frames (the session's own
// capture keeps only the start of a long run).
char g_log[4096];
size_t g_log_at;
bool g_log_wrapped;

void log_sink(const uint8_t* data, size_t size, void* context) {
    (void)context;
    for (size_t i = 0; i < size; ++i) {
        g_log[g_log_at] = char(data[i]);
        g_log_at = (g_log_at + 1) % sizeof g_log;
        g_log_wrapped = g_log_wrapped || g_log_at == 0;
    }
}

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    std::string log;
    if (g_log_wrapped) log.assign(g_log + g_log_at, sizeof g_log - g_log_at);
    log.append(g_log, g_log_at);
    fprintf(stderr, "fuzz_matter: %s (%zu); the end of the firmware's log:\n%s\n", what, detail, log.c_str());
    fflush(stderr);
    abort();
}

IntercomChannel* channel() {
    return reinterpret_cast<IntercomChannel*>(&g_channel_storage);
}

// ------------------------------------------------------------------- the Matter thread

struct Work {
    const std::function<void()>* fn;
};

void run_work(intptr_t arg) {
    (*reinterpret_cast<Work*>(arg)->fn)();
    if (vorn_semaphore_release(g_work_done) != VornStatusOk) fail("the work's mark");
}

// Runs fn on the Matter thread after everything queued before it, and waits until it has run.
void on_matter_thread(const std::function<void()>& fn) {
    Work work{&fn};
    if (PlatformMgr().ScheduleWork(run_work, reinterpret_cast<intptr_t>(&work)) != CHIP_NO_ERROR)
        fail("scheduling work");
    if (vorn_semaphore_acquire(g_work_done, vorn_ms_to_ticks(kWaitMs)) != VornStatusOk)
        fail("the Matter thread does not run its work");
}

struct State {
    bool on;
    bool startup_null;
    uint8_t startup;
    uint8_t fabrics;
    bool window;
    uint16_t hardware;
    std::string hardware_text;
    Bytes declaration;

    bool operator==(const State& o) const {
        return on == o.on && startup_null == o.startup_null && (startup_null || startup == o.startup) &&
               fabrics == o.fabrics && window == o.window && hardware == o.hardware &&
               hardware_text == o.hardware_text && declaration == o.declaration;
    }
};

// After what was queued before, and what that queued in turn (a factory reset's second step): the state.
State read_state() {
    on_matter_thread([] {});
    State s{};
    on_matter_thread([&] {
        chip::Server& server = chip::Server::GetInstance();
        if (OnOffServer::Instance().getOnOffValue(kEndpoint, &s.on) != CHIP_NO_ERROR) fail("reading OnOff");
        chip::app::DataModel::Nullable<chip::app::Clusters::OnOff::StartUpOnOffEnum> startup;
        if (chip::app::Clusters::OnOff::Attributes::StartUpOnOff::Get(kEndpoint, startup) != CHIP_NO_ERROR)
            fail("reading StartUpOnOff");
        s.startup_null = startup.IsNull();
        s.startup = s.startup_null ? 0 : uint8_t(startup.Value());
        s.fabrics = server.GetFabricTable().FabricCount();
        s.window = server.GetCommissioningWindowManager().IsCommissioningWindowOpen();
        HLX::DeviceInstanceInfoProviderImpl& instance = HLX::GetDeviceInstanceInfoProvider();
        char text[32] = {};
        if (instance.GetHardwareVersion(s.hardware) != CHIP_NO_ERROR ||
            instance.GetHardwareVersionString(text, sizeof text) != CHIP_NO_ERROR)
            fail("reading the hardware version");
        s.hardware_text = text;
        uint8_t cd[MATTER_CD_MAX];
        chip::MutableByteSpan span(cd);
        if (HLX::GetDeviceAttestationCredentialsProvider().GetCertificationDeclaration(span) != CHIP_NO_ERROR)
            fail("reading the certification declaration");
        s.declaration.assign(span.data(), span.data() + span.size());
    });
    return s;
}

// ------------------------------------------------------------------- frames

MatterIntercomFrame frame_of(const Bytes& bytes) {
    MatterIntercomFrame f;
    memcpy(&f, bytes.data(), sizeof f);
    return f;
}

bool zero(const uint8_t* bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// A text field: the text, then its terminator, then zeros to the field's end.
std::string text_field(const char* field, size_t size, const char* what) {
    const size_t length = strnlen(field, size);
    if (length == size) fail(what, size);
    if (!zero(reinterpret_cast<const uint8_t*>(field), length, size)) fail(what, length);
    return std::string(field, length);
}

void check_well_formed(const Bytes& bytes) {
    if (bytes.size() != MATTER_FRAME_SIZE) fail("sent a frame of a bad size", bytes.size());
    const uint8_t* b = bytes.data();
    if (b[1] != 0) fail("sent a frame whose pad is not zero", b[1]);
    const size_t body = offsetof(MatterIntercomFrame, body);
    size_t used = 0;
    switch (b[0]) {
        case MatterIntercomFrameTypeBackendReady:
            break;
        case MatterIntercomFrameTypeSwitchState:
            if (b[body] != MatterSwitchStateOff && b[body] != MatterSwitchStateOn)
                fail("sent SwitchState of no state", b[body]);
            used = 1;
            break;
        case MatterIntercomFrameTypePairingCodes: {
            const MatterIntercomFrame f = frame_of(bytes);
            const bool made = (g_mode & kModeNoProductId) == 0;
            if (text_field(f.body.pairing_codes.qr_code, MATTER_QR_CODE_SIZE, "the QR code's field") !=
                (made ? kQrCode : ""))
                fail("the QR code");
            if (text_field(f.body.pairing_codes.manual_code, MATTER_MANUAL_CODE_SIZE,
                           "the manual code's field") != (made ? kManualCode : ""))
                fail("the manual code");
            used = sizeof(MatterIntercomPairingCodesFrame);
            break;
        }
        case MatterIntercomFrameTypeCommissionStatus:
            if (b[body] < MatterCommissioningStatusStarted || b[body] >= MatterCommissioningStatusMAX)
                fail("sent CommissionStatus of no status", b[body]);
            used = 1;
            break;
        case MatterIntercomFrameTypeFabricCountUpdate:
            used = 1;
            break;
        default:
            fail("sent a frame of a type the device does not send", b[0]);
    }
    if (!zero(b, body + used, MATTER_FRAME_SIZE)) fail("sent bytes its type does not use", b[0]);
}

// One host message through the callback on the receive thread.
void receive(const uint8_t* data, size_t size) {
    g_rx_thread->run([&] {
        // The link's frame buffer: never null, whatever the size.
        uint8_t buffer[INTERCOM_FRAME_DATA_MAX];
        memcpy(buffer, data, size);
        g_rx(buffer, size, g_rx_context);
    });
}

// A frame expected: its type and, for the types of a one-byte body, that byte.
struct Expected {
    uint8_t type;
    uint8_t value;
};

void expect_sent(const std::vector<Expected>& frames, const char* what) {
    if (g_sent.size() != frames.size()) fail(what, g_sent.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint8_t type = frames[i].type;
        if (g_sent[i][0] != type) fail(what, i);
        const bool one_byte =
            type == MatterIntercomFrameTypeSwitchState || type == MatterIntercomFrameTypeFabricCountUpdate;
        if (one_byte && g_sent[i][offsetof(MatterIntercomFrame, body)] != frames[i].value) fail(what, i);
    }
}

// One frame from the state before it; the state after it.
State deliver(const FuzzFrame& f, const State& before) {
    const size_t size = f.size < INTERCOM_FRAME_DATA_MAX ? f.size : INTERCOM_FRAME_DATA_MAX;
    g_sent.clear();
    receive(f.data, size);
    const State after = read_state();
    for (const Bytes& sent : g_sent) check_well_formed(sent);

    const uint8_t type = size > 0 ? f.data[0] : 0xFF;
    const uint8_t value = size > 2 ? f.data[2] : 0;
    State expected = before;
    if (size != MATTER_FRAME_SIZE) {
        expect_sent({}, "answered a message of a wrong size");
    } else if (type == MatterIntercomFrameTypeSwitchState) {
        expected.on = value == MatterSwitchStateOn;
        if (expected.on != before.on)
            expect_sent({{type, uint8_t(expected.on ? MatterSwitchStateOn : MatterSwitchStateOff)}},
                        "SwitchState's echo");
        else
            expect_sent({}, "SwitchState echoed no change");
    } else if (type == MatterIntercomFrameTypeSwitchStartupMode) {
        expected.startup_null = value >= MatterSwitchStartupModeLast;
        expected.startup = expected.startup_null ? 0 : value;
        expect_sent({}, "SwitchStartupMode answered");
    } else if (type == MatterIntercomFrameTypeReset) {
        std::vector<Expected> counts;
        for (uint8_t left = before.fabrics; left > 0; --left)
            counts.push_back({MatterIntercomFrameTypeFabricCountUpdate, uint8_t(left - 1)});
        expect_sent(counts, "Reset's fabric counts");
        expected.fabrics = 0;
        expected.window = false;
    } else if (type == MatterIntercomFrameTypeCommission) {
        expect_sent({{MatterIntercomFrameTypePairingCodes, 0}}, "Commission's pairing codes");
        expected.window = before.window || (g_mode & kModeNoVerifier) == 0;
    } else {
        expect_sent({}, "answered a refused frame");
    }
    if (!(after == expected)) fail("the state after the frame", type);
    return after;
}

// Each input from the same state; that state.
State start_input(size_t fabrics) {
    on_matter_thread([&] {
        chip::Server& server = chip::Server::GetInstance();
        server.GetFabricTable().DeleteAllFabrics();
        server.GetCommissioningWindowManager().CloseCommissioningWindow();
        if (OnOffServer::Instance().setOnOffValue(kEndpoint, 0x00, false) != CHIP_NO_ERROR ||
            chip::app::Clusters::OnOff::Attributes::StartUpOnOff::SetNull(kEndpoint) != CHIP_NO_ERROR)
            fail("resetting the light");
        for (size_t i = 0; i < fabrics; ++i) {
            if (server.GetFabricTable().AddNewFabric(chip::VendorId(0xFFF1), 0x100 + i, 0x200 + i, nullptr) !=
                CHIP_NO_ERROR)
                fail("planting a fabric", i);
        }
    });
    const State s = read_state();
    g_sent.clear();
    return s;
}

// ------------------------------------------------------------------- set-up

void provision(VornHalCryptoKeyType type, uint32_t id, const Bytes& data) {
    VornHalCryptoKey* key = nullptr;
    if (vorn_hal_crypto_key_init_raw(&key, type, data.data(), data.size()) != VornHalCryptoStatusOk ||
        vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, id, nullptr) !=
            VornHalCryptoStatusOk)
        fail("provisioning", id);
    vorn_hal_crypto_key_free(key);
}

Bytes from_hex(const char* hex) {
    Bytes out;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        const char byte[3] = {hex[i], hex[i + 1], 0};
        out.push_back(uint8_t(strtoul(byte, nullptr, 16)));
    }
    return out;
}

// The Matter test identity's setup data (the verifier is w0 || L of passcode 20202021, salt "SPAKE2P Key
// Salt", 1000 iterations) and the device-info records the codes need.
void provision_test_identity() {
    const char salt[] = "SPAKE2P Key Salt";
    provision(VornHalCryptoKeyTypeMatterSetup, 0, Bytes(salt, salt + strlen(salt)));
    provision(
        VornHalCryptoKeyTypeMatterSetup, 1,
        from_hex("b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb350457f8ab79ee253ab6a8e46b"
                 "b09e543ae422736de501e3db37d441fe344920d09548e4c18240630c4ff4913c53513839b7c07fcc0627a1b"
                 "8573a149fcd1fa466cf"));
    provision(VornHalCryptoKeyTypeMatterSetup, 2, {0xe8, 0x03, 0x00, 0x00});
    provision(VornHalCryptoKeyTypeMatterSetup, 3, {0x00, 0x0f});
    provision(VornHalCryptoKeyTypeMatterSetup, 4, {0x25, 0x42, 0x34, 0x01});
    provision(VornHalCryptoKeyTypeMatterDeviceInfo, 0, {0xf1, 0xff});
    provision(VornHalCryptoKeyTypeMatterDeviceInfo, 1, {0x00, 0x80});
}

Bytes initialization(uint16_t cd_length) {
    MatterIntercomFrame f;
    memset(&f, 0, sizeof f);
    f.type = MatterIntercomFrameTypeInitialization;
    f.body.initialization.hardware_version_num = kHardwareVersion;
    memcpy(f.body.initialization.hardware_version_str, kHardwareText, sizeof kHardwareText);
    memcpy(f.body.initialization.cd.data, g_declaration.data(), g_declaration.size());
    f.body.initialization.cd.length = cd_length;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&f);
    return Bytes(bytes, bytes + sizeof f);
}

template <typename Done>
void wait_until(Done done, const char* what) {
    for (uint32_t waited = 0; !done(); ++waited) {
        if (waited > kWaitMs) fail(what);
        vorn_delay_ms(1);
    }
}

// Start-up to BackendReady, with the refusals that must keep it waiting first.
void hand_shake() {
    wait_until([] { return g_rx != nullptr; }, "the service never opened its channel");
    if (g_rx_context == nullptr) fail("the channel's context");
    uint16_t hardware = 0;
    HLX::GetDeviceInstanceInfoProvider().GetHardwareVersion(hardware);
    const Bytes over_long = initialization(MATTER_CD_MAX + 1);
    for (const Bytes& refused : {Bytes(over_long.begin(), over_long.end() - 1), over_long}) {
        g_rx_thread->run([&] { g_rx(refused.data(), refused.size(), g_rx_context); });
        vorn_delay_ms(100);
        uint16_t now = 0;
        HLX::GetDeviceInstanceInfoProvider().GetHardwareVersion(now);
        if (!g_sent.empty() || now != hardware ||
            HLX::GetDeviceAttestationCredentialsProvider().IsCertificationDeclarationSet())
            fail("a refused Initialization acted", refused.size());
    }
    const Bytes handshake = initialization(uint16_t(g_declaration.size()));
    g_rx_thread->run([&] { g_rx(handshake.data(), handshake.size(), g_rx_context); });
    wait_until([] { return g_sent.size() >= 3; }, "no BackendReady");
    for (const Bytes& sent : g_sent) check_well_formed(sent);
    expect_sent({{MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff},
                 {MatterIntercomFrameTypeFabricCountUpdate, 0},
                 {MatterIntercomFrameTypeBackendReady, 0}},
                "the start-up's frames");
    const State s = read_state();
    if (s.hardware != kHardwareVersion || s.hardware_text != kHardwareText || s.declaration != g_declaration)
        fail("the handshake's values");
}

int32_t hook_thread(void* context) {
    (void)context;
    nvm_on_system_start();
    return 0;
}

}  // namespace

extern "C" {

IntercomChannel* __wrap_intercom_channel_open(Intercom* intercom, IntercomChannelId id,
                                              IntercomRxCallback callback, void* context) {
    if (intercom != reinterpret_cast<Intercom*>(&g_intercom_storage)) fail("another link");
    if (id != IntercomChannelIdMatter || callback == nullptr) fail("opened another channel", id);
    g_rx_context = context;
    g_rx = callback;
    return channel();
}

size_t __wrap_intercom_tx(IntercomChannel* ch, const void* data, size_t data_size, uint32_t timeout_ms) {
    (void)timeout_ms;
    if (ch != channel()) fail("sent on another channel");
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    g_sent.emplace_back(bytes, bytes + data_size);
    return (g_mode & kModeLinkRefuses) != 0 ? 0 : data_size;
}

VornHalCryptoStatus __real_vorn_hal_crypto_storage_read(VornHalCryptoKey** key_out,
                                                        VornHalCryptoPartition partition,
                                                        VornHalCryptoKeyType type, uint32_t id);

VornHalCryptoStatus __wrap_vorn_hal_crypto_storage_read(VornHalCryptoKey** key_out,
                                                        VornHalCryptoPartition partition,
                                                        VornHalCryptoKeyType type, uint32_t id) {
    if (((g_mode & kModeNoProductId) != 0 && type == VornHalCryptoKeyTypeMatterDeviceInfo && id == 1) ||
        ((g_mode & kModeNoVerifier) != 0 && type == VornHalCryptoKeyTypeMatterSetup && id == 1))
        return VornHalCryptoStatusNotFound;
    return __real_vorn_hal_crypto_storage_read(key_out, partition, type, id);
}

void kelu_fuzz_before_session(void) {
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_reset();
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The input's failures only once its start is set.
    g_mode = 0;
    State state = start_input(data[0] & kModeFabrics);
    g_mode = data[0];
    for (const FuzzFrame& f : fuzz_frames_split(data + 1, size - 1, kMaxFrames)) state = deliver(f, state);
    return 0;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    vorn_record_init();
    vorn_log_add_handler(VornLogHandler{log_sink, nullptr});
    // As the firmware logs from its start: each frame's Debug line.
    vorn_log_set_level(VornLogLevelDebug);
    hal_board_reset();
    // The key store and the object store live in the network processor's flash.
    netproc_start();
    provision_test_identity();
    VornThread* hook = vorn_thread_alloc_ex("Hook thread", 2048, hook_thread, nullptr);
    vorn_thread_start(hook);
    // The Wi-Fi service's hub and the network stack's mark for the connectivity manager; the link and the
    // status light are stand-ins (the identify hooks, the light's only user, are not reached from frames).
    vorn_record_create("wifi", vorn_pubsub_alloc());
    vorn_record_create("network", nullptr);
    vorn_record_create("intercom", &g_intercom_storage);
    vorn_record_create("status_lights", &g_status_lights_storage);
    vorn_record_open("nvm");
    if (!vorn_thread_join(hook)) fail("the start-up hook");
    vorn_thread_free(hook);
    vorn_hal_random_init();

    for (size_t i = 0; i < kDeclarationSize; ++i) g_declaration.push_back(uint8_t(0x30 + i * 5));
    g_work_done = vorn_semaphore_alloc(1, 0);
    g_rx_thread = new FuzzServiceThread("IntercomRxSrv", 8192);
    VornThread* matter = vorn_thread_alloc_ex("MatterSrv", 8192, matter_srv, nullptr);
    vorn_thread_start(matter);
    hand_shake();
    return 0;
}

}  // extern "C"

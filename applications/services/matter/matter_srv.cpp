// The Matter service: start-up with the host's handshake, the host's frames
// turned into work for the Matter thread, and Matter events turned into
// frames for the host.

#include <stdlib.h>
#include <string.h>

#include <new>

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "matter_srv_i.h"
#include "record.h"
#include "thread.h"

#include <app-common/zap-generated/attributes/Accessors.h>
#include <app/clusters/on-off-server/on-off-server.h>
#include <app/server/OnboardingCodesUtil.h>
#include <app/util/af.h>
#include <credentials/DeviceAttestationCredsProvider.h>
#include <lib/support/CHIPMem.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/ConnectivityManager.h>
#include <platform/DeviceInfoProvider.h>
#include <platform/DeviceInstanceInfoProvider.h>
#include <platform/PlatformManager.h>
#include <platform/hlx/CommissionableDataProviderImpl.h>
#include <platform/hlx/DeviceInfoProviderImpl.h>
#include <platform/hlx/DeviceInstanceInfoProviderImpl.h>
#include <platform/hlx/HLXDACProvider.h>

using chip::DeviceLayer::ChipDeviceEvent;
using chip::DeviceLayer::PlatformMgr;

namespace {

constexpr chip::EndpointId kOnOffEndpointId = 1;
constexpr chip::ClusterId kOnOffClusterId = 0x0006;
constexpr chip::AttributeId kOnOffAttributeId = 0x0000;
constexpr chip::CommandId kOnOffCommandOff = 0x00;
constexpr chip::CommandId kOnOffCommandOn = 0x01;
// The status light's colour while identifying: amber.
constexpr Color kIdentifyColor = {0x00, 0xAA, 0xFF, 0xFF};  // b, g, r, a

// Clearing all 538 bytes keeps old stack contents out of the pad and out of body bytes the frame's
// type does not use, since the whole frame goes over the link whatever its type.
void matter_frame_init(MatterIntercomFrame* frame, MatterIntercomFrameType type) {
    memset(frame, 0, sizeof *frame);
    frame->type = type;
}

void matter_send_commission_status(MatterSrv* matter, MatterCommissioningStatus status) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeCommissionStatus);
    frame.body.commission_status.status = status;
    matter_send_frame(matter, &frame);
}

// Lock order: start-up takes this lock while it holds the stack lock, so code holding the stage
// lock must not go on to take the stack lock, or the two threads could deadlock. A failed acquire
// or release is fatal.
void matter_stage_lock(MatterSrv* matter) {
    vorn_check(vorn_mutex_acquire(matter->m_stage_lock, VornWaitForever) == VornStatusOk);
}

void matter_stage_unlock(MatterSrv* matter) {
    vorn_check(vorn_mutex_release(matter->m_stage_lock) == VornStatusOk);
}

// The answer to a Commission whose codes cannot be made: both fields empty.
void matter_send_empty_pairing_codes(MatterSrv* matter) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypePairingCodes);
    matter_send_frame(matter, &frame);
}

#define MATTER_SRV_NOT_RUNNING "Matter is not running: frame dropped"

// ------------------------------------------------------------------- work on the Matter thread

void matter_switch_state_work(intptr_t arg) {
    // The receive thread passes the result of a comparison, so arg is 1 for On and 0 for
    // everything else.
    const bool on = arg != 0;
    // No SwitchState is sent from here: when the attribute changes, the stack calls
    // MatterPostAttributeChangeCallback, which reports the new value to the host. The last
    // argument says that the change does not come from the level control cluster.
    const CHIP_ERROR err = OnOffServer::Instance().setOnOffValue(
        kOnOffEndpointId, on ? kOnOffCommandOn : kOnOffCommandOff, false);
    if (err != CHIP_NO_ERROR) {
        VORN_LOG_E(MATTER_SRV_TAG, "Failed to switch %s: 0x%lx", on ? "on" : "off", err.Format());
    }
}

void matter_startup_mode_work(intptr_t arg) {
    namespace StartUpOnOff = chip::app::Clusters::OnOff::Attributes::StartUpOnOff;
    using chip::app::Clusters::OnOff::StartUpOnOffEnum;
    // The argument is the host's raw byte, not checked on the receive thread, so it can be
    // anything from 0 to 255.
    const MatterSwitchStartupMode mode = MatterSwitchStartupMode(arg);
    CHIP_ERROR err;
    if (mode < MatterSwitchStartupModeLast) {
        // The first three modes share the cluster's own values: Off 0, On 1, Toggle 2.
        err = StartUpOnOff::Set(kOnOffEndpointId, StartUpOnOffEnum(mode));
    } else {
        // Null is the cluster's value for keeping the previous state. Last (3) lands here, and so
        // does every byte above it: 1 sets On, while 3 and 200 both set null.
        err = StartUpOnOff::SetNull(kOnOffEndpointId);
    }
    if (err != CHIP_NO_ERROR) {
        VORN_LOG_E(MATTER_SRV_TAG, "Failed to set the start-up mode %u: 0x%lx", unsigned(mode), err.Format());
    }
}

// Opening the window and generating the codes run here, under the loop's stack lock, rather than on the
// receive thread: that thread must never wait for the lock, which start-up holds while it waits for the
// Initialization frame only the receive thread can deliver.
void matter_commission_work(intptr_t arg) {
    MatterSrv* matter = reinterpret_cast<MatterSrv*>(arg);
    vorn_check(matter != nullptr);
    // The work takes itself off the count before it answers. The count cannot be zero here,
    // because matter_handle_commission raises it before queueing the work, and matter_srv_fail
    // clears it only when the event loop is never going to run.
    matter_stage_lock(matter);
    vorn_check(matter->m_commissions_pending > 0);
    matter->m_commissions_pending--;
    matter_stage_unlock(matter);

    // A window that does not open is logged and nothing more: the codes are still made and sent,
    // so the host gets its answer either way.
    CHIP_ERROR err = chip::Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(
        chip::System::Clock::Seconds16(MATTER_SRV_COMMISSIONING_WINDOW_S),
        chip::CommissioningWindowAdvertisement::kAllSupported);
    if (err != CHIP_NO_ERROR) {
        VORN_LOG_D(MATTER_SRV_TAG, "Commissioning window not opened: 0x%lx", err.Format());
    }

    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypePairingCodes);
    // Both codes name the IP network as the only way to discover the device.
    const chip::RendezvousInformationFlags flags(chip::RendezvousInformationFlag::kOnNetwork);
    // The spans point straight into the frame, so the generators write the codes in place and no
    // copy follows.
    chip::MutableCharSpan qr(frame.body.pairing_codes.qr_code, sizeof frame.body.pairing_codes.qr_code);
    err = GetQRCode(qr, flags);
    if (err != CHIP_NO_ERROR) {
        VORN_LOG_E(MATTER_SRV_TAG, "Failed to generate the QR code: 0x%lx", err.Format());
        // A failed generator may leave part of a code behind; clearing the field makes the host
        // see an empty text instead. The manual code is still tried afterwards, as the two can
        // fail independently.
        memset(frame.body.pairing_codes.qr_code, 0, sizeof frame.body.pairing_codes.qr_code);
    }
    chip::MutableCharSpan manual(frame.body.pairing_codes.manual_code,
                                 sizeof frame.body.pairing_codes.manual_code);
    err = GetManualPairingCode(manual, flags);
    if (err != CHIP_NO_ERROR) {
        // Whatever a failed generator left would reach the hyphenation's length check.
        VORN_LOG_E(MATTER_SRV_TAG, "Failed to generate the manual code: 0x%lx", err.Format());
        memset(frame.body.pairing_codes.manual_code, 0, sizeof frame.body.pairing_codes.manual_code);
    }
    // Both fields stay terminated whatever the generators wrote.
    frame.body.pairing_codes.qr_code[MATTER_QR_CODE_SIZE - 1] = '\0';
    // With the last byte zero the text has at most 26 characters, which is what 21 digits and 5
    // hyphens need.
    frame.body.pairing_codes.manual_code[MATTER_MANUAL_CODE_SIZE - 1] = '\0';
    // An 11-digit code such as 12345678901 becomes 1234-567-8901; a field cleared after a failure
    // passes through still empty.
    matter_hyphenate_manual_code(frame.body.pairing_codes.manual_code, MATTER_MANUAL_CODE_SIZE);
    matter_send_frame(matter, &frame);
}

// ------------------------------------------------------------------- receive thread

void matter_schedule(MatterSrv* matter, chip::DeviceLayer::AsyncWorkFunct work, intptr_t arg) {
    // After a failed start-up nothing runs the work: queueing it would only fill the stack's queue.
    if (matter->m_stage.load() == MatterSrvStageFailed) {
        // Unlike a Commission, this work is neither counted nor answered, so an atomic read of the
        // stage is enough and the stage lock is not taken.
        VORN_LOG_W(MATTER_SRV_TAG, MATTER_SRV_NOT_RUNNING);
        return;
    }
    // A failed post is reported by the platform manager; the work is lost.
    (void)PlatformMgr().ScheduleWork(work, arg);
}

// Runs on the receive thread while start-up waits on the semaphore. It stores the host's data in
// the providers first and wakes start-up afterwards.
void matter_handle_initialization(MatterSrv* matter, const uint8_t* bytes) {
    VORN_LOG_D(MATTER_SRV_TAG, "Initialization frame");
    const size_t cd_at = offsetof(MatterIntercomFrame, body.initialization.cd.data);
    const size_t length_at = offsetof(MatterIntercomFrame, body.initialization.cd.length);
    // The length is put together from single bytes, low byte first, so neither the alignment of
    // the buffer nor the byte order of the processor matters: 0x2C followed by 0x01 gives 300.
    const uint16_t cd_length = uint16_t(bytes[length_at] | bytes[length_at + 1] << 8);
    // cd.data occupies bytes 24 to 535 of the frame, so a length above 512 would make the provider
    // read beyond it. A rejected frame does not release the semaphore: start-up goes on waiting,
    // and a valid frame sent within the wait is still accepted.
    if (cd_length > MATTER_CD_MAX) {
        VORN_LOG_E(MATTER_SRV_TAG, "Certification declaration too long: %u", unsigned(cd_length));
        return;
    }
    // The host's text need not be terminated: at most its 20 bytes are read.
    char hw_text[MATTER_HARDWARE_VERSION_STR_SIZE + 1];
    memcpy(hw_text, &bytes[offsetof(MatterIntercomFrame, body.initialization.hardware_version_str)],
           MATTER_HARDWARE_VERSION_STR_SIZE);
    // The array has 21 bytes, so a version text that uses all 20 bytes of the field keeps its last
    // character.
    hw_text[MATTER_HARDWARE_VERSION_STR_SIZE] = '\0';
    const uint8_t hw_num = bytes[offsetof(MatterIntercomFrame, body.initialization.hardware_version_num)];

    HLX::HLXDACProvider& dac = HLX::GetDeviceAttestationCredentialsProvider();
    matter_stage_lock(matter);
    // Once start-up has taken the handshake the Matter thread reads these providers: changing them then
    // would race it, so a late Initialization changes nothing.
    const MatterSrvStage stage = matter->m_stage.load();
    // Failed is tested first only to log its own reason. A declaration already set while the stage
    // is still Waiting means that a second frame came before start-up woke and moved the stage on;
    // the first one stands.
    if (stage == MatterSrvStageFailed) {
        VORN_LOG_W(MATTER_SRV_TAG, MATTER_SRV_NOT_RUNNING);
    } else if (stage != MatterSrvStageWaiting || dac.IsCertificationDeclarationSet()) {
        VORN_LOG_W(MATTER_SRV_TAG, "Initialization already received");
    } else {
        // Both setters must finish before the semaphore is released, because start-up goes on to
        // use the providers once it wakes. It also needs the stage lock to leave Waiting, so it
        // cannot pass this block halfway.
        dac.SetCertificationDeclaration(&bytes[cd_at], cd_length);
        HLX::GetDeviceInstanceInfoProvider().SetHardwareVersion(hw_num, hw_text);
        // The semaphore holds at most one count, so a release fails if an earlier one has not been
        // taken yet.
        if (vorn_semaphore_release(matter->m_initialization_received) != VornStatusOk) {
            VORN_LOG_W(MATTER_SRV_TAG, "Initialization already received");
        }
    }
    matter_stage_unlock(matter);
}

// Every Commission is answered. The codes are made by the work on the Matter thread, under the loop's stack
// lock; where that work will never run (start-up failed, or the work could not be queued) the answer goes
// from here with empty codes, without the stack lock.
void matter_handle_commission(MatterSrv* matter) {
    VORN_LOG_D(MATTER_SRV_TAG, "Commission frame");
    matter_stage_lock(matter);
    // Reading the stage and raising the count under one hold of the lock leaves no gap: either
    // this frame sees Failed and is answered below, or matter_srv_fail finds it in the count.
    const bool failed = matter->m_stage.load() == MatterSrvStageFailed;
    if (!failed) matter->m_commissions_pending++;
    matter_stage_unlock(matter);
    // The stage lock is released before posting. The work takes that same lock on the Matter
    // thread and needs the count to be raised already when it runs.
    if (!failed && PlatformMgr().ScheduleWork(matter_commission_work, reinterpret_cast<intptr_t>(matter)) ==
                       CHIP_NO_ERROR) {
        return;
    }
    bool answer = failed;
    if (!failed) {
        // Unless a failing start-up has already answered it with the others it found queued.
        matter_stage_lock(matter);
        // The work was not queued, so it cannot have lowered the count; zero here means that
        // matter_srv_fail has answered. Example: one Commission is queued and this one fails to
        // post, so the count is 2. If start-up fails first, it sends two empty answers and this
        // call sends none; otherwise the count drops to 1 and this call sends its own.
        answer = matter->m_commissions_pending > 0;
        if (answer) matter->m_commissions_pending--;
        matter_stage_unlock(matter);
    }
    if (answer) {
        VORN_LOG_W(MATTER_SRV_TAG, "Matter is not running: pairing codes empty");
        matter_send_empty_pairing_codes(matter);
    }
}

}  // namespace

// Set once by matter_srv and not cleared afterwards. The fabric delegate, the attribute hook and
// the identify callbacks reach the service through it.
MatterSrv* matter_global_srv = nullptr;

// ------------------------------------------------------------------- the service object

MatterSrv::MatterSrv()
    : m_identify(kOnOffEndpointId, matter_start_blinking, matter_stop_blinking,
                 chip::app::Clusters::Identify::IdentifyTypeEnum::kVisibleIndicator, nullptr,
                 chip::app::Clusters::Identify::EffectIdentifierEnum::kBlink,
                 chip::app::Clusters::Identify::EffectVariantEnum::kDefault) {
    m_status_lights = static_cast<StatusLights*>(vorn_record_open(STATUS_LIGHTS_RECORD));
    // Room for one count and none at first: init blocks until the Initialization handler releases
    // it, and a release that comes before the wait begins is kept.
    m_initialization_received = vorn_semaphore_alloc(1, 0);
    m_stage_lock = vorn_mutex_alloc(VornMutexTypeNormal);
}

// Runs on the Matter thread. Each error return leaves the stack lock free, which matter_srv relies
// on when it calls matter_srv_fail next.
CHIP_ERROR MatterSrv::init() {
    CHIP_ERROR err = chip::Platform::MemoryInit();
    // This return and the next happen before the channel is opened, so no Commission has been
    // counted and matter_srv_fail sends nothing. That matters because matter_send_frame treats a
    // null channel as fatal.
    if (err != CHIP_NO_ERROR) return err;
    err = PlatformMgr().InitChipStack();
    if (err != CHIP_NO_ERROR) return err;

    PlatformMgr().LockChipStack();
    // The host's frames can arrive from this call on, which is why the semaphore and the stage
    // lock are already made in the constructor.
    m_intercom_ch = intercom_channel_open(static_cast<Intercom*>(vorn_record_open("intercom")),
                                          IntercomChannelIdMatter, matter_handle_frame, this);

    const bool received =
        vorn_semaphore_acquire(m_initialization_received,
                               vorn_ms_to_ticks(MATTER_SRV_INITIALIZATION_WAIT_MS)) == VornStatusOk;
    // Taking the lock lets an Initialization handler that is halfway through its setters finish
    // before the stage changes. The outcome of the wait is already fixed by then: a frame that
    // arrives after the timeout does not bring start-up back.
    matter_stage_lock(this);
    m_stage.store(received ? MatterSrvStageStarting : MatterSrvStageFailed);
    matter_stage_unlock(this);
    if (!received) {
        PlatformMgr().UnlockChipStack();
        return CHIP_ERROR_TIMEOUT;
    }

    // The providers are registered after the handshake, when they hold the host's declaration and
    // hardware version, and before the server's Init, which relies on them.
    chip::DeviceLayer::SetDeviceInfoProvider(&HLX::GetDeviceInfoProvider());
    chip::DeviceLayer::SetDeviceInstanceInfoProvider(&HLX::GetDeviceInstanceInfoProvider());
    chip::DeviceLayer::SetCommissionableDataProvider(&HLX::GetCommissionableDataProvider());
    chip::Credentials::SetDeviceAttestationCredentialsProvider(
        &HLX::GetDeviceAttestationCredentialsProvider());

    // The static resources, storage among them, have to exist before Init receives these
    // parameters.
    err = m_server_init_params.InitializeStaticResourcesBeforeServerInit();
    if (err == CHIP_NO_ERROR) err = chip::Server::GetInstance().Init(m_server_init_params);
    if (err != CHIP_NO_ERROR) {
        // From this store on, the receive thread stops queueing work. Commissions counted earlier
        // stay in the count until matter_srv_fail, called by matter_srv after this return, answers
        // them.
        m_stage.store(MatterSrvStageFailed);
        PlatformMgr().UnlockChipStack();
        return err;
    }
    // The persistent storage belongs to the server and is available only after Init, so the device
    // info provider gets it here and not with the registrations above.
    HLX::GetDeviceInfoProvider().SetStorageDelegate(&chip::Server::GetInstance().GetPersistentStorage());

    // The handler gets the object as its argument, while the fabric delegate has no such argument
    // and uses matter_global_srv.
    err = PlatformMgr().AddEventHandler(matter_device_event, reinterpret_cast<intptr_t>(this));
    if (err == CHIP_NO_ERROR)
        err = chip::Server::GetInstance().GetFabricTable().AddFabricDelegate(&m_fabric_delegate);
    if (err != CHIP_NO_ERROR) {
        m_stage.store(MatterSrvStageFailed);
        PlatformMgr().UnlockChipStack();
        return err;
    }

    // BackendReady goes last, so the state and the fabric count are sent before the host learns
    // that the device is ready. Send results are ignored: a lost frame does not stop start-up, but
    // each of the three sends may wait 1000 ms, about 3 s in all with the stack lock held.
    matter_send_current_state(this);
    matter_send_fabric_count_update(this);
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeBackendReady);
    matter_send_frame(this, &frame);
    // The receive thread treats Starting and Running alike; work queued during either waits for
    // RunEventLoop.
    m_stage.store(MatterSrvStageRunning);

    PlatformMgr().UnlockChipStack();
    return CHIP_NO_ERROR;
}

void matter_srv_fail(MatterSrv* matter) {
    vorn_check(matter != nullptr);
    matter_stage_lock(matter);
    matter->m_stage.store(MatterSrvStageFailed);
    // The count is copied and cleared under the lock, but the answers go out after it is released:
    // each send can wait up to a second, and the receive thread would be stuck on the lock
    // meanwhile. Clearing it also tells matter_handle_commission that its frame is being answered
    // here.
    const uint32_t unanswered = matter->m_commissions_pending;
    matter->m_commissions_pending = 0;
    matter_stage_unlock(matter);
    for (uint32_t i = 0; i < unanswered; i++) matter_send_empty_pairing_codes(matter);
}

int32_t matter_srv(void* context) {
    (void)context;
    // The object is never freed: the channel, the event handler and the fabric table keep pointers
    // to it or into it.
    void* memory = malloc(sizeof(MatterSrv));
    vorn_check(memory != nullptr);
    MatterSrv* matter = new (memory) MatterSrv();
    // Before start-up: its callbacks find the object here.
    matter_global_srv = matter;

    CHIP_ERROR err = matter->init();
    if (err != CHIP_NO_ERROR) {
        VORN_LOG_E(MATTER_SRV_TAG, "Failed to start: 0x%lx", err.Format());
        matter_srv_fail(matter);
        // No event loop will drain the queue: the connectivity manager must stop posting into it.
        chip::DeviceLayer::ConnectivityMgrImpl().UnsubscribeWifiEvents();
        // The thread stops here and does not enter the event loop. The object stays alive, so the
        // receive thread can still answer each later Commission with empty codes.
        vorn_thread_suspend(vorn_thread_get_current_id());
    }
    // Work that host frames queued during start-up runs from here on.
    PlatformMgr().RunEventLoop();
    return 0;
}

// ------------------------------------------------------------------- host frames

void matter_handle_frame(const void* data, size_t data_size, void* context) {
    vorn_check(data != nullptr);
    vorn_check(context != nullptr);
    MatterSrv* matter = static_cast<MatterSrv*>(context);
    // Only the exact size passes, so the fixed offsets used below, up to byte 537, lie inside the
    // buffer.
    if (data_size != MATTER_FRAME_SIZE) {
        VORN_LOG_E(MATTER_SRV_TAG, "Invalid frame size: %u", unsigned(data_size));
        return;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const uint8_t* body = &bytes[offsetof(MatterIntercomFrame, body)];
    // The type is the first byte of the packed frame, with the body starting at byte 2.
    switch (bytes[0]) {
        case MatterIntercomFrameTypeInitialization:
            matter_handle_initialization(matter, bytes);
            break;
        case MatterIntercomFrameTypeSwitchState:
            VORN_LOG_D(MATTER_SRV_TAG, "SwitchState frame");
            // Unknown and anything out of range mean Off.
            matter_schedule(matter, matter_switch_state_work, body[0] == MatterSwitchStateOn);
            break;
        case MatterIntercomFrameTypeSwitchStartupMode:
            VORN_LOG_D(MATTER_SRV_TAG, "SwitchStartupMode frame");
            // The byte goes on unchecked; matter_startup_mode_work settles what values out of
            // range mean.
            matter_schedule(matter, matter_startup_mode_work, body[0]);
            break;
        case MatterIntercomFrameTypeReset:
            VORN_LOG_D(MATTER_SRV_TAG, "Reset frame");
            if (matter->m_stage.load() == MatterSrvStageFailed) {
                VORN_LOG_W(MATTER_SRV_TAG, MATTER_SRV_NOT_RUNNING);
            } else {
                // The server only queues the reset for the Matter thread, so the receive thread
                // can call this without the stack lock.
                chip::Server::GetInstance().ScheduleFactoryReset();
            }
            break;
        case MatterIntercomFrameTypeCommission:
            matter_handle_commission(matter);
            break;
        default:
            // Types that only the device sends, such as BackendReady (1) or PairingCodes (6), end
            // up here too, as does every value from 9 up.
            VORN_LOG_E(MATTER_SRV_TAG, "Other side is using a different Intercom protocol version");
            break;
    }
}

// ------------------------------------------------------------------- frames to the host

bool matter_send_frame(MatterSrv* matter, const MatterIntercomFrame* frame) {
    vorn_check(matter != nullptr && frame != nullptr);
    vorn_check(matter->m_intercom_ch != nullptr);
    const size_t sent =
        intercom_tx(matter->m_intercom_ch, frame, MATTER_FRAME_SIZE, MATTER_SRV_SEND_TIMEOUT_MS);
    // A frame taken only in part counts as not sent. The callers in this file ignore the result,
    // so a lost frame is logged and not repeated.
    if (sent != MATTER_FRAME_SIZE) {
        VORN_LOG_E(MATTER_SRV_TAG, "Frame of type %u not sent: %u of %u bytes", unsigned(frame->type),
                   unsigned(sent), unsigned(MATTER_FRAME_SIZE));
        return false;
    }
    return true;
}

void matter_send_state_update(MatterSrv* matter, bool on) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeSwitchState);
    frame.body.switch_state.state = on ? MatterSwitchStateOn : MatterSwitchStateOff;
    matter_send_frame(matter, &frame);
}

void matter_send_current_state(MatterSrv* matter) {
    bool on = false;
    // If the attribute cannot be read the host is told nothing, rather than an Off that may be
    // untrue.
    if (OnOffServer::Instance().getOnOffValue(kOnOffEndpointId, &on) == CHIP_NO_ERROR) {
        matter_send_state_update(matter, on);
    }
}

void matter_send_fabric_count_update(MatterSrv* matter) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeFabricCountUpdate);
    frame.body.fabric_count_update.fabric_count = chip::Server::GetInstance().GetFabricTable().FabricCount();
    matter_send_frame(matter, &frame);
}

// ------------------------------------------------------------------- Matter thread

void matter_device_event(const ChipDeviceEvent* event, intptr_t arg) {
    MatterSrv* matter = reinterpret_cast<MatterSrv*>(arg);
    vorn_check(event != nullptr && matter != nullptr);
    switch (event->Type) {
        case chip::DeviceLayer::DeviceEventType::kSecureSessionEstablished:
            // Commissioning begins with a PASE session, set up from the passcode. Sessions of
            // other types, such as the CASE sessions of controllers already commissioned, must not
            // be reported as Started.
            if (event->SecureSessionEstablished.SecureSessionType ==
                uint8_t(chip::DeviceLayer::SecureSessionType::kPASE)) {
                VORN_LOG_D(MATTER_SRV_TAG, "PASE established");
                matter_send_commission_status(matter, MatterCommissioningStatusStarted);
            }
            break;
        case chip::DeviceLayer::DeviceEventType::kFailSafeTimerExpired:
            VORN_LOG_D(MATTER_SRV_TAG, "Fail-safe expired");
            matter_send_commission_status(matter, MatterCommissioningStatusFailed);
            break;
        case chip::DeviceLayer::DeviceEventType::kCommissioningComplete:
            VORN_LOG_D(MATTER_SRV_TAG, "Commissioning complete");
            // This only posts an event, so the restart itself happens after this handler returns
            // and the two frames below do not wait for it.
            matter_restart_dnssd();
            matter_send_commission_status(matter, MatterCommissioningStatusComplete);
            matter_send_fabric_count_update(matter);
            break;
        default:
            break;
    }
}

void matter_restart_dnssd() {
    ChipDeviceEvent event;
    // Zeroing the whole event leaves no stray stack bytes in the parts this event type does not
    // set.
    memset(&event, 0, sizeof event);
    event.Type = chip::DeviceLayer::DeviceEventType::kDnssdRestartNeeded;
    PlatformMgr().PostEventOrDie(&event);
}

void HlxFabricTableDelegate::OnFabricRemoved(const chip::FabricTable& fabricTable,
                                             chip::FabricIndex fabricIndex) {
    (void)fabricTable;
    (void)fabricIndex;
    // The fabric table calls this hook after the removal, so the count sent below no longer
    // includes the fabric.
    vorn_check(matter_global_srv != nullptr);
    matter_restart_dnssd();
    matter_send_fabric_count_update(matter_global_srv);
}

void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path, uint8_t type,
                                       uint16_t size, uint8_t* value) {
    (void)type;
    MatterSrv* matter = matter_global_srv;
    // The stack calls this hook for changes of any attribute, possibly before the channel is open.
    // Such early changes are dropped; init sends the current state once the server is up.
    if (matter == nullptr || matter->m_intercom_ch == nullptr) return;
    if (path.mClusterId != kOnOffClusterId || path.mAttributeId != kOnOffAttributeId) return;
    if (value == nullptr || size == 0) return;
    // OnOff is a boolean attribute, so its first byte holds the whole value.
    matter_send_state_update(matter, value[0] != 0);
}

void matter_start_blinking(Identify* identify) {
    vorn_assert(identify != nullptr);
    // Identify passes only its own object, so the status lights are found through the global
    // service object.
    vorn_check(matter_global_srv != nullptr);
    status_lights_run_preset(matter_global_srv->m_status_lights, StatusLightsPresetBlink, kIdentifyColor);
}

void matter_stop_blinking(Identify* identify) {
    vorn_assert(identify != nullptr);
    vorn_check(matter_global_srv != nullptr);
    status_lights_run_preset(matter_global_srv->m_status_lights, StatusLightsPresetOff, kIdentifyColor);
}

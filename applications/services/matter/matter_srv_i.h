#pragma once

// The Matter service's object and the calls between its threads: the link's
// receive thread (matter_handle_frame) and the Matter thread (start-up, work
// scheduled by host frames, device events, the fabric delegate, the
// attribute hook, identify).

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "intercom.h"
#include "matter_srv.h"
#include "mutex.h"
#include "status_lights.h"
#include "vorn_semaphore.h"

#include <app/ConcreteAttributePath.h>
#include <app/clusters/identify-server/identify-server.h>
#include <app/server/Server.h>
#include <platform/CHIPDeviceEvent.h>

#define MATTER_SRV_TAG "MatterSrv"

/** Milliseconds the host gets for the Initialization frame once the channel is open. */
#define MATTER_SRV_INITIALIZATION_WAIT_MS 5000
/** Seconds a commissioning window stays open. */
#define MATTER_SRV_COMMISSIONING_WINDOW_S 900
/** Milliseconds one frame may take to reach the link. The senders hold the stack lock or run on the Matter
 * thread, so a send that could wait for ever (link stopped, channel never announced) would stall the
 * stack and everything that takes its lock; a frame not sent in time is logged and dropped. */
#define MATTER_SRV_SEND_TIMEOUT_MS 1000

/** Where start-up stands, as the receive thread needs to know it. */
typedef uint8_t MatterSrvStage;
enum {
    MatterSrvStageWaiting = 0,  /**< until start-up took the Initialization */
    MatterSrvStageStarting = 1, /**< providers in use: Initialization frames are ignored */
    MatterSrvStageRunning = 2,  /**< BackendReady sent, event loop running */
    MatterSrvStageFailed = 3,   /**< start-up failed: nothing drains the stack's queue */
};

class HlxFabricTableDelegate : public chip::FabricTable::Delegate {
public:
    void OnFabricRemoved(const chip::FabricTable& fabricTable, chip::FabricIndex fabricIndex) override;
};

class MatterSrv {
public:
    MatterSrv();
    /** Start-up; the stack's error value (0 for success). */
    CHIP_ERROR init();

    IntercomChannel* m_intercom_ch = nullptr;
    StatusLights* m_status_lights = nullptr;
    VornSemaphore* m_initialization_received = nullptr;
    chip::CommonCaseDeviceServerInitParams m_server_init_params;
    HlxFabricTableDelegate m_fabric_delegate;
    Identify m_identify;

    /** Serialises the receive thread's reading of the stage with start-up changing it: the Initialization
     * handler's provider setters against start-up taking them over, and Commission work queued against
     * start-up failing (which leaves it to be answered). */
    VornMutex* m_stage_lock = nullptr;
    std::atomic<MatterSrvStage> m_stage{MatterSrvStageWaiting};
    /** Commission work queued and not yet run; guarded by m_stage_lock. */
    uint32_t m_commissions_pending = 0;
};

/** The one service object, for callbacks that get no context; null before the service started. */
extern MatterSrv* matter_global_srv;

/** Receive callback of channel Matter, on "IntercomRxSrv". Fatal: null data or context. */
void matter_handle_frame(const void* data, size_t data_size, void* context);
/** Start-up failed: the stage becomes Failed, and each Commission whose work will now never run is answered
 * with empty codes. The Matter thread, holding no lock. */
void matter_srv_fail(MatterSrv* matter);
/** Sends one frame; false (logged) when the link did not take it whole in MATTER_SRV_SEND_TIMEOUT_MS. */
bool matter_send_frame(MatterSrv* matter, const MatterIntercomFrame* frame);
/** SwitchState On (true) or Off. */
void matter_send_state_update(MatterSrv* matter, bool on);
/** SwitchState with the OnOff value of endpoint 1; nothing when it cannot be read. */
void matter_send_current_state(MatterSrv* matter);
/** FabricCountUpdate with the fabric table's count. */
void matter_send_fabric_count_update(MatterSrv* matter);
/** Device-event handler, on the Matter thread; arg is the MatterSrv. */
void matter_device_event(const chip::DeviceLayer::ChipDeviceEvent* event, intptr_t arg);
/** Posts DNS-SD restart needed; a failed post stops the system. */
void matter_restart_dnssd();
void matter_start_blinking(Identify* identify);
void matter_stop_blinking(Identify* identify);

// The test controller's firmware side: a "MatterCtl" thread, woken by the
// controller's interrupt line, hands each request to the Matter thread with
// ScheduleWork; the work acts on the app layer as a commissioner would and
// gives the result back. Started by the server's start hook, so only an image
// that runs the Matter server answers. Linked as objects: the hook replaces
// the app layer's empty default.

#include <stdio.h>

#include "kernel.h"
#include "thread.h"
#include "vcpu/vcpu.h"
#include "vorn_semaphore.h"

#include <app-common/zap-generated/attributes/Accessors.h>
#include <app/clusters/on-off-server/on-off-server.h>
#include <app/server/Server.h>
#include <app/util/attribute-table.h>
#include <platform/PlatformManager.h>

#include "matter_controller/matter_commissioner.h"
#include "matter_controller/matter_controller_device.h"

namespace {

constexpr uint32_t kIrqPriority = 8u << 2;  // level 8: may use the kernel's interrupt forms

VornSemaphore* g_wake = nullptr;
uint64_t g_fabrics_made = 0;

void fail(MatterControllerResult& r, const char* reason, CHIP_ERROR err = CHIP_NO_ERROR) {
    r.ok = false;
    if (err == CHIP_NO_ERROR) {
        snprintf(r.error, sizeof r.error, "%s", reason);
    } else {
        snprintf(r.error, sizeof r.error, "%s: 0x%" CHIP_ERROR_FORMAT, reason, err.Format());
    }
}

void run_state(MatterControllerResult& r) {
    chip::Server& server = chip::Server::GetInstance();
    r.fabrics = server.GetFabricTable().FabricCount();
    r.window_open = server.GetCommissioningWindowManager().IsCommissioningWindowOpen();
    r.dnssd_restarts = server.GetDnssdRestartCount();
    bool on = false;
    (void)OnOffServer::Instance().getOnOffValue(chip::app::kOnOffEndpointId, &on);
    r.onoff = on;
    uint16_t seconds = 0;
    (void)chip::app::Clusters::Identify::Attributes::IdentifyTime::Get(chip::app::kOnOffEndpointId, &seconds);
    r.identify_time = seconds;
    r.ok = true;
}

void run_request(const MatterControllerRequest& q, MatterControllerResult& r) {
    using namespace chip;
    Server& server = Server::GetInstance();
    CommissioningWindowManager& window = server.GetCommissioningWindowManager();
    app::FailSafeContext& failSafe = server.GetFailSafeContext();
    r.ok = true;
    switch (q.op) {
        case MatterControllerOp::kPase: {
            if (!window.IsCommissioningWindowOpen()) return fail(r, "commissioning window not open");
            const CHIP_ERROR err = matter_commissioner_run_pase(q.number);
            if (err == CHIP_ERROR_INTERNAL) return fail(r, "PASE failed: wrong passcode");
            if (err != CHIP_NO_ERROR) return fail(r, "PASE failed", err);
            return;
        }
        case MatterControllerOp::kFailsafeArm: {
            if (!window.IsPaseSessionActive()) return fail(r, "no PASE session");
            const CHIP_ERROR err = failSafe.ArmFailSafe(
                kUndefinedFabricIndex, System::Clock::Seconds16(static_cast<uint16_t>(q.number)));
            if (err != CHIP_NO_ERROR) return fail(r, "fail-safe not armed", err);
            return;
        }
        case MatterControllerOp::kFailsafeExpire:
            if (!failSafe.IsFailSafeArmed()) return fail(r, "fail-safe not armed");
            failSafe.ForceFailSafeTimerExpiry();
            return;
        case MatterControllerOp::kComplete: {
            if (!window.IsPaseSessionActive()) return fail(r, "no PASE session");
            if (!failSafe.IsFailSafeArmed()) return fail(r, "fail-safe not armed");
            g_fabrics_made++;
            FabricIndex index = kUndefinedFabricIndex;
            const CHIP_ERROR err = server.CompleteCommissioning(0xFFF1, 0x1000 + g_fabrics_made,
                                                                0x2000 + g_fabrics_made, &index);
            if (err == CHIP_ERROR_NO_MEMORY) return fail(r, "fabric table full");
            if (err != CHIP_NO_ERROR) return fail(r, "commissioning not completed", err);
            r.fabric_index = index;
            return;
        }
        case MatterControllerOp::kRemoveFabric: {
            if (server.GetFabricTable().FindFabricWithIndex(static_cast<FabricIndex>(q.number)) == nullptr) {
                return fail(r, "no such fabric");
            }
            const CHIP_ERROR err = server.GetFabricTable().Delete(static_cast<FabricIndex>(q.number));
            if (err != CHIP_NO_ERROR) return fail(r, "fabric not removed", err);
            return;
        }
        case MatterControllerOp::kOnOff: {
            const CHIP_ERROR err =
                OnOffServer::Instance().setOnOffValue(app::kOnOffEndpointId, q.number, false);
            if (err != CHIP_NO_ERROR) return fail(r, "command failed", err);
            return;
        }
        case MatterControllerOp::kIdentifyTime: {
            const CHIP_ERROR err = app::Clusters::Identify::Attributes::IdentifyTime::Set(
                app::kOnOffEndpointId, static_cast<uint16_t>(q.number));
            if (err != CHIP_NO_ERROR) return fail(r, "write failed", err);
            return;
        }
        case MatterControllerOp::kRead: {
            switch (app::FindAttribute(q.path)) {
                case app::AttributeLookup::kUnsupportedEndpoint:
                    return fail(r, "unsupported endpoint");
                case app::AttributeLookup::kUnsupportedCluster:
                    return fail(r, "unsupported cluster");
                case app::AttributeLookup::kUnsupportedAttribute:
                    return fail(r, "unsupported attribute");
                case app::AttributeLookup::kFound:
                    break;
            }
            const CHIP_ERROR err = app::ReadAttribute(q.path, r.value);
            if (err != CHIP_NO_ERROR) return fail(r, "read failed", err);
            return;
        }
        case MatterControllerOp::kState:
            return run_state(r);
        case MatterControllerOp::kDnssdRestart: {
            DeviceLayer::ChipDeviceEvent event = {};
            event.Type = DeviceLayer::DeviceEventType::kDnssdRestartNeeded;
            const CHIP_ERROR err = DeviceLayer::PlatformMgr().PostEvent(&event);
            if (err != CHIP_NO_ERROR) return fail(r, "event not posted", err);
            return;
        }
    }
}

// On the Matter thread.
void matter_work(intptr_t arg) {
    (void)arg;
    MatterControllerRequest q;
    matter_controller_take_request(&q);
    static MatterControllerResult r;  // large (an attribute value): not on the Matter thread's stack
    r = MatterControllerResult();
    run_request(q, r);
    matter_controller_finish(&r);
}

int32_t controller_thread(void* context) {
    (void)context;
    for (;;) {
        (void)vorn_semaphore_acquire(g_wake, VornWaitForever);
        const CHIP_ERROR err = chip::DeviceLayer::PlatformMgr().ScheduleWork(matter_work, 0);
        if (err != CHIP_NO_ERROR) {
            static MatterControllerResult r;
            r = MatterControllerResult();
            fail(r, "matter busy", err);
            matter_controller_finish(&r);
        }
    }
    return 0;
}

void controller_irq_handler(void) {
    if (g_wake != nullptr) (void)vorn_semaphore_release(g_wake);
}

}  // namespace

namespace chip {

// The server runs: from here requests reach it. On the Matter thread, a firmware context.
void ServerStartedHook(Server& server) {
    (void)server;
    if (g_wake == nullptr) {
        g_wake = vorn_semaphore_alloc(1, 0);
        VornThread* thread = vorn_thread_alloc_service("MatterCtl", 2048, controller_thread, nullptr);
        vorn_thread_set_priority(thread, VornThreadPriorityNormal);
        vorn_thread_start(thread);
        vcpu_set_vector(kMatterControllerIrqn, controller_irq_handler);
        vcpu_nvic_set_priority(kMatterControllerIrqn, kIrqPriority);
        vcpu_nvic_enable(kMatterControllerIrqn);
    }
    matter_controller_set_running();
}

}  // namespace chip

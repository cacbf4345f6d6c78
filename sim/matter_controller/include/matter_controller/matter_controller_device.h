// The test controller's two halves: the socket's host threads and the
// firmware side on the chip's contexts. A request and its result cross as
// plain structures (no firmware context touches the host's heap); one is in
// flight at a time. Simulator only.
#pragma once

#include <stdint.h>

#include <app/ConcreteAttributePath.h>
#include <app/util/attribute-table.h>

enum class MatterControllerOp {
    kPase,
    kFailsafeArm,
    kFailsafeExpire,
    kComplete,
    kRemoveFabric,
    kOnOff,
    kIdentifyTime,
    kRead,
    kState,
    kDnssdRestart
};

struct MatterControllerRequest {
    MatterControllerOp op = MatterControllerOp::kState;
    uint32_t number = 0;  // passcode, seconds, fabric index or On/Off command id
    chip::app::ConcreteAttributePath path;
};

struct MatterControllerResult {
    bool ok = false;
    char error[96] = {};
    chip::app::AttributeValue value;
    uint32_t fabric_index = 0;
    uint32_t fabrics = 0;
    bool window_open = false;
    uint32_t dnssd_restarts = 0;
    bool onoff = false;
    uint32_t identify_time = 0;
};

/** The interrupt line the host side raises for each request. */
constexpr int32_t kMatterControllerIrqn = 76;

// For the firmware side (any firmware context).
/** The server runs: requests are taken from now on. */
void matter_controller_set_running(void);
/** The request in flight. */
void matter_controller_take_request(MatterControllerRequest* request);
/** Its result, which the waiting client gets. */
void matter_controller_finish(const MatterControllerResult* result);

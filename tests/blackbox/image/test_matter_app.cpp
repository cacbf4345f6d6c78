// The Matter app layer's black-box service: on a boot where a test asks for
// it, starts the Matter stack and the server (storage on the key-value
// store) with the Matter test identity's setup data (passcode 20202021,
// discriminator 3840), an Identify on endpoint 1 and the commissioning window
// open, then runs the event loop; the simulator's test controller drives it.

#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "test_services.h"
#include "thread.h"

#include <app-common/zap-generated/cluster-enums.h>
#include <app/clusters/identify-server/identify-server.h>
#include <app/server/Server.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/DeviceInstanceInfoProvider.h>
#include <platform/PlatformManager.h>

#define TEST_MATTER_APP_TAG "TestMatterApp"

using namespace chip;

namespace {

// w0 || w1 G of passcode 20202021 with salt "SPAKE2P Key Salt" and 1000 iterations.
const uint8_t kVerifier[97] = {
    0xb9, 0x61, 0x70, 0xaa, 0xe8, 0x03, 0x34, 0x68, 0x84, 0x72, 0x4f, 0xe9, 0xa3, 0xb2, 0x87, 0xc3, 0x03,
    0x30, 0xc2, 0xa6, 0x60, 0x37, 0x5d, 0x17, 0xbb, 0x20, 0x5a, 0x8c, 0xf1, 0xae, 0xcb, 0x35, 0x04, 0x57,
    0xf8, 0xab, 0x79, 0xee, 0x25, 0x3a, 0xb6, 0xa8, 0xe4, 0x6b, 0xb0, 0x9e, 0x54, 0x3a, 0xe4, 0x22, 0x73,
    0x6d, 0xe5, 0x01, 0xe3, 0xdb, 0x37, 0xd4, 0x41, 0xfe, 0x34, 0x49, 0x20, 0xd0, 0x95, 0x48, 0xe4, 0xc1,
    0x82, 0x40, 0x63, 0x0c, 0x4f, 0xf4, 0x91, 0x3c, 0x53, 0x51, 0x38, 0x39, 0xb7, 0xc0, 0x7f, 0xcc, 0x06,
    0x27, 0xa1, 0xb8, 0x57, 0x3a, 0x14, 0x9f, 0xcd, 0x1f, 0xa4, 0x66, 0xcf};
const char kSalt[] = "SPAKE2P Key Salt";

class TestSetupData final : public DeviceLayer::CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& value) override {
        value = 3840;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& value) override {
        value = 1000;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& salt) override {
        return CopySpanToMutableSpan(ByteSpan(reinterpret_cast<const uint8_t*>(kSalt), strlen(kSalt)), salt);
    }
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifier, size_t& length) override {
        length = sizeof kVerifier;
        return CopySpanToMutableSpan(ByteSpan(kVerifier), verifier);
    }
    CHIP_ERROR GetSetupPasscode(uint32_t& value) override {
        value = 20202021;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupPasscode(uint32_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

TestSetupData g_setup_data;
CommonCaseDeviceServerInitParams g_params;

void test_matter_app_identify(Identify* identify) {
    VORN_LOG_I(TEST_MATTER_APP_TAG, "identify %s", identify->mActive ? "start" : "stop");
}

Identify g_identify(1, test_matter_app_identify, test_matter_app_identify,
                    app::Clusters::Identify::IdentifyTypeEnum::kVisibleIndicator);

void test_matter_app_idle() {
    for (;;) (void)vorn_thread_flags_wait(1, VornFlagWaitAny, VornWaitForever);
}

}  // namespace

int32_t test_matter_app_srv(void* context) {
    (void)context;
    // Only where a test asks for it: the other tests' flash commands stay where they are.
    if (getenv("KELU_TEST_MATTER_APP") == NULL) test_matter_app_idle();
    CHIP_ERROR err = DeviceLayer::PlatformMgr().InitChipStack();
    if (err == CHIP_NO_ERROR) {
        DeviceLayer::SetCommissionableDataProvider(&g_setup_data);
        DeviceLayer::PlatformMgr().LockChipStack();
        err = g_params.InitializeStaticResourcesBeforeServerInit();
        if (err == CHIP_NO_ERROR) err = Server::GetInstance().Init(g_params);
        if (err == CHIP_NO_ERROR)
            err = Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow();
        DeviceLayer::PlatformMgr().UnlockChipStack();
    }
    if (err != CHIP_NO_ERROR) {
        VORN_LOG_E(TEST_MATTER_APP_TAG, "start failed: %lx", (unsigned long)err.AsInteger());
        test_matter_app_idle();
    }
    VORN_LOG_I(TEST_MATTER_APP_TAG, "server running");
    DeviceLayer::PlatformMgr().RunEventLoop();
    test_matter_app_idle();
    return 0;
}

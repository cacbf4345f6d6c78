// The link on the scripted host for the services' tests (fake_host_link.h).
#include "fake_host_link.h"

#include "intercom_i.h"
#include "kernel.h"
#include "record.h"
#include "thread.h"

namespace {

constexpr uint32_t kLinkStack = 2048;
constexpr uint32_t kLinkUpLimitMs = 3000;

int32_t link_thread(void* context) {
    (void)context;
    intercom_run(&fake_host_port);
}

}  // namespace

// Unlike boot_link in test_intercom_link.cpp, this neither calls vorn_record_init nor sets the log
// level; both are left to the caller. The script is loaded before the thread starts, so the link's
// first CTS reading already follows it.
Intercom* fake_host_link_start(const FakeHostScript& script) {
    fake_host_reset(script);
    vorn_thread_start(vorn_thread_alloc_service("IntercomSrv", kLinkStack, link_thread, nullptr));
    return (Intercom*)vorn_record_open("intercom");
}

IntercomStatus fake_host_link_status(Intercom* intercom) {
    IntercomStatus status = IntercomStatusUnknown;
    vorn_state_get(intercom_get_state(intercom), &status);
    return status;
}

// The status is read before each delay, so a settled link costs no time. After 3000 steps the
// result can still be Unknown, which callers must allow for.
IntercomStatus fake_host_link_wait(Intercom* intercom) {
    for (uint32_t t = 0; t < kLinkUpLimitMs && fake_host_link_status(intercom) == IntercomStatusUnknown; ++t)
        vorn_delay_ms(1);
    return fake_host_link_status(intercom);
}

void fake_host_link_announce(uint8_t channel) {
    const uint8_t ready[2] = {IntercomMetaFrameTypeChannelReady, channel};
    fake_host_send_frame(IntercomChannelIdMax, ready, 2);
}

#pragma once

// Fixtures of the connectivity and diagnostics tests: a fake configuration
// manager with chosen answers, fakes of the platform start's other calls, a
// fresh child process per case (the platform's objects are singletons), the
// Wi-Fi service's hub and a "MatterSrv" thread that starts the stack.

#include <stdint.h>

#include <functional>
#include <string>

#include <lib/core/CHIPError.h>

#include "pubsub.h"
#include "test_thread.h"
#include "thread.h"
#include "vorn_test.h"

/** What the fake configuration manager answers. */
struct FakeConfig {
    uint32_t reboot_count = 0;
    uint32_t reboot_count_error = 0;
    uint32_t boot_reason = 0;
    uint32_t boot_reason_error = 0;
    uint32_t operational_hours = 0;
    uint32_t operational_hours_error = 0;
};
extern FakeConfig g_fake_config;

/** Runs body on a fresh virtual CPU in a child process; fails the test when the child failed a
 * check, crashed or did not end. */
void conn_test_run(const std::function<void()>& body);

/** Records "network" (no data) and "wifi" (a hub), as the network and Wi-Fi services make them;
 * returns the hub. */
VornPubSub* conn_make_wifi_records();

/** The stack's start on "MatterSrv"; then its event loop, unless run_loop is false (a Matter start
 * that failed after the platform start: nothing drains the queue). */
void conn_start_matter(bool run_loop);

/** Publishes one Wi-Fi state on the hub from a thread "WifiSrv" and waits until the publish returned. */
void conn_publish(VornPubSub* hub, uint8_t state);

/** How often text occurs in the captured log. */
size_t conn_log_count(const std::string& text);

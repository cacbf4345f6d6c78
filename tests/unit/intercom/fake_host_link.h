#pragma once

// The link on the scripted host (fake_host.h) as a service's test needs it:
// started as the start-up starts it, up, and the host's channels announced.
// Inside vorn_test_run, on the virtual CPU.

#include <stdint.h>

#include "fake_host.h"
#include "intercom.h"

/** Resets the host to script and starts the link in thread "IntercomSrv"
 * (2048 bytes of stack); the link's object. */
Intercom* fake_host_link_start(const FakeHostScript& script = FakeHostScript());

/** The link's status now. */
IntercomStatus fake_host_link_status(Intercom* intercom);

/** Waits in 1 ms steps, at most 3 s, until the link's status is no longer
 * Unknown; the status. */
IntercomStatus fake_host_link_wait(Intercom* intercom);

/** The host's ChannelReady for channel. */
void fake_host_link_announce(uint8_t channel);

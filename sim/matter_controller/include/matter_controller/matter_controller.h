// matter.sock: the simulator's test controller, which drives the Matter app
// layer as a commissioner would, in place of the secure channel, messaging
// and interaction model the device does not run. A Unix stream socket in the
// run folder; one JSON object a line each way, one reply per request, in
// order: {"ok": true, ...} or {"ok": false, "error": "reason"}. Requests are
// parsed whole and refused whole. Each acts through ScheduleWork on the Matter
// thread once the server runs ("matter not running" before). Simulator only:
// the chip's image never holds it.
#pragma once

/** Listens on path; false when it cannot. Call before the firmware starts. */
bool matter_controller_open(const char* path);

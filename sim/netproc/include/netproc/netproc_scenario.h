// The air's scenario file (kelu-sim --scenario FILE): JSON, documented in the README with an example under
// sim/scenarios/. Host side only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "netproc/netproc_wifi.h"

/** Reads and checks the whole file, then sets up the network processor (configuration, MAC, air). On any
 * fault nothing is set up and *error holds a one-line reason. */
bool netproc_scenario_load(const std::string& path, std::string* error);
/** The same for a parsed document (tests). */
bool netproc_scenario_apply(const nlohmann::json& scenario, std::string* error);

/** One event object as the scenario's "events" hold it, checked against the current air; also the form
 * the control socket's "fault" operation takes for an event fired on demand. */
bool netproc_scenario_parse_event(const nlohmann::json& value, const std::string& where,
                                  NetprocWifiAirEvent* out, std::string* error);

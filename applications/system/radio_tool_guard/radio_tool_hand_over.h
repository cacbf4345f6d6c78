#pragma once

// The radio hand-over between the services that use the network processor
// (the Wi-Fi station, the BLE service: the holders) and the radio bench
// tools, which re-initialise the processor with configurations of their own.
//
// A tool takes the radio before its first call that restarts the processor
// and gives it back when it ends. Taking asks every holder to stop using the
// processor (the one that starts it, lowest rank, last); giving back asks
// them to start it again with their own configuration and callbacks (lowest
// rank first). Until every holder has it again the radio counts as lent.
//
// A health check of the processor and a hand-over are one at a time: a check
// runs between radio_tool_guard_health_check_begin and _end, none begins
// while the radio is lent or a take waits, and a take waits for the check in
// progress. So a take waits for one check at most, however soon the next is
// due. A check normally takes milliseconds; one that hangs on the processor
// lets the take give up after RADIO_TOOL_TAKE_WAIT_MS, and the tool does not
// start (it says why with radio_tool_guard_busy_line).
//
// Take and give back run on the tool's thread and wait for each holder.

#include <stdbool.h>
#include <stdint.h>

#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RADIO_TOOL_HOLDERS_MAX 4u
/** How long a take waits for a health check in progress, ms. */
#define RADIO_TOOL_TAKE_WAIT_MS 5000u
/** What a take that gave up found: the health check that held the processor, and how long it had run
 * when the take gave up. */
typedef struct {
    /** The check's name, as its begin gave it. */
    const char* check;
    uint32_t ran_ms;
} RadioToolBusy;

/** A user of the network processor that lends it to the tools. */
typedef struct {
    const char* name;
    /** Lower ranks are closer to the processor: released last, taken back first. */
    uint8_t rank;
    /** Stops using the processor; returns once it no longer does. */
    void (*release)(void* context);
    /** Starts it again with the holder's own configuration and callbacks; returns once the processor
     * serves the holder's calls (work that follows, such as a reconnection, may go on afterwards). */
    void (*retake)(void* context);
    /** Optional: registers the holder's driver callbacks again, after a tool that used the holders'
     * processor without taking it replaced them. */
    void (*restore_callbacks)(void* context);
    void* context;
} RadioToolHolder;

/** Adds a holder (the structure is copied); a holder registered while the radio is lent is asked to
 * take it at the give-back like the others. */
void radio_tool_guard_register_holder(const RadioToolHolder* holder);

/** Takes the radio for the named tool: waits for a health check in progress (RADIO_TOOL_TAKE_WAIT_MS at
 * most; no other begins meanwhile), then every holder releases it. A radio another tool holds passes to
 * this one at once (the processor is restarted either way).
 * @param busy filled when the take gives up (may be null)
 * @return true when the tool holds the radio; false when the check did not end in time: nothing was
 *         lent, the holders still have the radio, and the tool must not touch the processor. */
bool radio_tool_guard_take_radio(const char* tool, RadioToolBusy* busy);

/** Sets line to the one line a tool prints when its take gave up, in the tools' error colour, without a
 * line end: "The radio is busy: a health check of the network processor (NAME) had not ended after 5.4 s". */
void radio_tool_guard_busy_line(const RadioToolBusy* busy, VornString* line);

/** Gives the radio back: every holder takes it again. Nothing happens while no tool holds it. */
void radio_tool_guard_give_back_radio(const char* tool);

/** True from a take that did not give up (before the first release) until every holder has the radio
 * again. */
bool radio_tool_guard_radio_lent(void);

/** Begins the named health check of the processor unless the radio is lent or being taken (no wait).
 * @param check the check's name, kept until its end (a tool that gives up names it)
 * @return true: run the check, then call radio_tool_guard_health_check_end; false: skip it (the
 *         processor's failures now would be the tool's use of the radio). */
bool radio_tool_guard_health_check_begin(const char* check);

/** Ends the check that radio_tool_guard_health_check_begin let begin; a waiting take goes on. */
void radio_tool_guard_health_check_end(void);

/** The name of the tool that holds the radio, or null. */
const char* radio_tool_guard_radio_holder(void);

/** Asks the holders to register their driver callbacks again (a tool that used their processor for a
 * moment, without taking it, and replaced a callback). */
void radio_tool_guard_restore_callbacks(void);

/** Forgets every holder and the lent state, as a reset does (tests boot the firmware many times in one
 * process). */
void radio_tool_guard_hand_over_reset(void);

#ifdef __cplusplus
}
#endif

// The air's data side: the networks behind the access points. By default they share one datagram socket in
// the run folder; an access point whose scenario names a TAP device has that device as its network. Each
// datagram, or TAP read and write, is one Ethernet frame (14 to 1514 bytes, no check sequence). Frames from
// a network reach the firmware's data hook on "sli_wifi_command_engine" while the station is associated with
// an access point of that network; frames the radio accepts go to the network of the access point it is
// associated with: the TAP, or on the socket the peer that sent the latest datagram. Host side.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/** After the scenario is loaded: makes the TAP device each access point names (once per name) and sets it
 * up. False with a one-line reason (no /dev/net/tun, no right, a name taken) when one cannot be made. It
 * starts no thread, so it may come before the process sets its signal handling. */
bool netproc_air_open_taps(char* reason, size_t reason_size);
/** Binds the socket (an old file at path is replaced) and starts its reader and those of the TAP devices;
 * false when it cannot. */
bool netproc_air_open(const char* path);

#ifdef __cplusplus
}
#endif

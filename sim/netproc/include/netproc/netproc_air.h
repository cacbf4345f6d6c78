// The air's data side: the network behind the access points, as a datagram socket in the run folder. Each
// datagram is one Ethernet frame (14 to 1514 bytes, no check sequence). Frames from the socket reach the
// firmware's data hook on "sli_wifi_command_engine" while the station is associated; frames the radio
// accepts go to the peer that sent the latest datagram. Host side.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Binds the socket (an old file at path is replaced) and starts its reader; false when it cannot. */
bool netproc_air_open(const char* path);

#ifdef __cplusplus
}
#endif

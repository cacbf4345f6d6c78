// The listening sockets of the simulator's endpoints.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A listening Unix-domain stream socket at path (an old socket file there is replaced), close-on-exec,
 * readable and writable by its owner only: whoever connects is the host, or has the board in hand. The file
 * descriptor, or -1 with errno (the file is then gone). */
int sim_endpoint_listen_unix(const char* path, int backlog);

/** True when the peer of an accepted socket has already closed its end (or the socket has failed): a
 * connection that came and went while it waited in the listen queue, to be closed without being served or
 * counted as a client. Does not block. */
bool sim_endpoint_peer_closed(int fd);

#ifdef __cplusplus
}
#endif

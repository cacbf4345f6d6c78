// The listening sockets of the simulator's endpoints.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** A listening Unix-domain stream socket at path (an old socket file there is replaced), close-on-exec,
 * readable and writable by its owner only: whoever connects is the host, or has the board in hand. The file
 * descriptor, or -1 with errno (the file is then gone). */
int sim_endpoint_listen_unix(const char* path, int backlog);

#ifdef __cplusplus
}
#endif

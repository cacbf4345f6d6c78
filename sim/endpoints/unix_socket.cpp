#include "sim_endpoints/unix_socket.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool set_address(sockaddr_un* address, const char* path) {
    *address = {};
    address->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address->sun_path) return false;
    strcpy(address->sun_path, path);
    return true;
}

}  // namespace

// The socket is bound under a temporary name and renamed into place once it listens: a client that waits
// for the file to appear and then connects is never refused, and never finds it open to others.
extern "C" int sim_endpoint_listen_unix(const char* path, int backlog) {
    sockaddr_un address;
    if (!set_address(&address, path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A path too long for the temporary name is bound in place, as the only way left.
    char temporary[sizeof address.sun_path];
    const int n = snprintf(temporary, sizeof temporary, "%s.%d", path, int(getpid()));
    if (n < 0 || size_t(n) >= sizeof temporary) strcpy(temporary, path);
    set_address(&address, temporary);
    unlink(path);
    unlink(temporary);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(temporary, 0600) != 0 ||
        listen(fd, backlog) != 0 || (strcmp(temporary, path) != 0 && rename(temporary, path) != 0)) {
        const int saved = errno;
        close(fd);
        unlink(temporary);
        errno = saved;
        return -1;
    }
    return fd;
}

bool sim_endpoint_peer_closed(int fd) {
    pollfd peer = {fd, POLLRDHUP, 0};
    return poll(&peer, 1, 0) != 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

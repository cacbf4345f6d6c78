"""A flood of connections that close at once, on a Unix socket: the socket-rules test and the flood benchmark.

Threads connect and close as fast as they can until the flood is stopped; `made` counts the connections
the socket took.
"""

import socket
import threading


class ConnectionFlood:
    def __init__(self, path, threads=8):
        self.path = str(path)
        self._made = [0] * threads
        self._stop = threading.Event()
        self._workers = [threading.Thread(target=self._churn, args=(n,), daemon=True) for n in range(threads)]

    @property
    def made(self):
        return sum(self._made)

    def _churn(self, n):
        while not self._stop.is_set():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.path)
                self._made[n] += 1
            except OSError:
                pass
            s.close()

    def start(self):
        for w in self._workers:
            w.start()
        return self

    def stop(self):
        self._stop.set()
        for w in self._workers:
            w.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

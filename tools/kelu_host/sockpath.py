"""The host daemon's socket name and the path form a Unix socket can be reached by.

Kept apart from the daemon and the link so that a one-shot verb, which needs only these, imports neither.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False  # the type checker takes it as true; a verb's start does without typing
if TYPE_CHECKING:
    from os import PathLike
    from typing import Union

# The daemon's socket in its run folder.
SOCKET_NAME = "host.sock"


def unix_path(path: Union[str, "PathLike[str]"]) -> str:
    # sun_path holds 107 bytes; a long run folder still works through a
    # relative path when the current directory is close to it.
    path = os.fspath(path)
    if len(os.fsencode(path)) >= 107:
        rel = os.path.relpath(path)
        if len(os.fsencode(rel)) < len(os.fsencode(path)):
            return rel
    return path

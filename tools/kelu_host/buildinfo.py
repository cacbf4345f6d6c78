"""Where the build puts what the host tool needs: the git hash the firmware
synchronises with, and the simulator binary."""

import os
from pathlib import Path

from .sync import check_hash

TOOLS_DIR = Path(__file__).resolve().parent.parent
SOURCE_DIR = TOOLS_DIR.parent


def default_build_dir():
    env = os.environ.get("KELU_BINARY_DIR")
    return Path(env) if env else SOURCE_DIR / "build" / "sim"


def default_sim_path(build_dir=None):
    return Path(build_dir or default_build_dir()) / "sim" / "kelu-sim"


class BuildInfoError(Exception):
    pass


def read_git_hash(build_dir=None):
    """The 8-digit hash from `<build dir>/git_hash`, written by every build."""
    path = Path(build_dir or default_build_dir()) / "git_hash"
    try:
        text = path.read_text(encoding="ascii")
    except OSError as e:
        raise BuildInfoError("cannot read the build's git hash from %s (%s); build first, "
                             "or give it with --hash" % (path, e.strerror or e))
    try:
        return check_hash(text).decode("ascii")
    except ValueError as e:
        raise BuildInfoError("%s: %s" % (path, e))


def resolve_hash(explicit, build_dir):
    if explicit:
        try:
            return check_hash(explicit).decode("ascii")
        except ValueError as e:
            raise BuildInfoError("--hash: %s" % e)
    return read_git_hash(build_dir)

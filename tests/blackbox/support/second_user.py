"""The host tool as a second user can run it. The tree may lie in a folder only its owner can enter (a clone
in a fresh `mktemp -d`), so the other user is given a copy of the tool in a folder every user can reach."""

import atexit
import shutil
import tempfile
from pathlib import Path

from kelu_host import buildinfo

_folder = None


def _reachable_folder():
    """A fresh folder every user can enter, removed at the process's end."""
    global _folder
    if _folder is None:
        _folder = Path(tempfile.mkdtemp(prefix="kelu-tool-", dir="/tmp"))
        atexit.register(shutil.rmtree, _folder, True)
        _folder.chmod(0o755)
    return _folder


def reachable_sim(sim):
    """A copy of the kelu-sim binary `sim` that every user can run (one a process)."""
    copy = _reachable_folder() / "kelu-sim"
    if not copy.exists():
        shutil.copy2(sim, copy)
        copy.chmod(0o755)
    return copy


def reachable_tool():
    """The path of a copy of tools/kelu-host, with its package, that every user can read and run; made once
    a process, removed at its end."""
    tools = _reachable_folder() / "tools"
    if not tools.exists():
        shutil.copytree(Path(buildinfo.TOOLS_DIR) / "kelu_host", tools / "kelu_host",
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy2(Path(buildinfo.TOOLS_DIR) / "kelu-host", tools / "kelu-host")
        for path in [tools, *tools.rglob("*")]:
            path.chmod(0o755 if path.is_dir() or path.name == "kelu-host" else 0o644)
    return tools / "kelu-host"

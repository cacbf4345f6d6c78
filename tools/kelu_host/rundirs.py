"""Run folders: where `kelu-host run` keeps a device's sockets, flash and log,
and `current`, the link that every verb follows by default."""

import json
import os
import stat
import sys
from pathlib import Path

from . import buildinfo
from .files import file_kind, write_whole
from .trust import Untrusted, check_folder, owner_name

BASE_ENV = "KELU_RUN_BASE"
CURRENT = "current"
BASE_DEFAULT = ".kelu-sim"
RUN_INFO = "run.json"
# <base>/live/<pid>: a link to the run folder of each daemon that runs, so that `current` can be pointed back at
# one of them when the run it points at ends.
LIVE = "live"


# What to do about a base that breaks the folder rule, or that this user cannot write: a folder of one's own
# outside the one that fails, which the verbs of the same shell then find too.
BASE_HINT = "use a base outside it: `export KELU_RUN_BASE=$(mktemp -d)`; nothing started"


def base_dir():
    """The folder of run folders: $KELU_RUN_BASE, else ./.kelu-sim."""
    return Path(os.environ.get(BASE_ENV) or BASE_DEFAULT)


def check_base():
    """The base's real path, once it passes the folder rule (a base still to be made: the folders it would be
    made in) and this user can write it, and its runs/ and live/ where they are; ValueError with one line
    otherwise, before anything is made."""
    try:
        real = check_folder(base_dir(), "the run folders' base", BASE_HINT, missing_ok=True)
    except Untrusted as e:
        raise ValueError(str(e))
    # A base still to be made is made in the nearest folder there is; runs/ and live/ likewise in the base.
    existing = real
    while not os.path.lexists(existing):
        existing = existing.parent
    inside = [real / "runs", real / LIVE] if existing == real else []
    for folder in [existing] + [f for f in inside if os.path.lexists(f)]:
        problem = _write_problem(folder)
        if problem is not None:
            raise ValueError("cannot keep runs in the run folders' base %s: %s; %s" % (base_dir(), problem,
                                                                                      BASE_HINT))
    return real


def _write_problem(folder):
    """Why this user cannot make entries in `folder` (None when they can)."""
    try:
        st = os.stat(folder)
    except OSError as e:
        return "%s cannot be examined: %s" % (folder, e.strerror)
    if not stat.S_ISDIR(st.st_mode):
        return "%s is %s, not a folder" % (folder, file_kind(st.st_mode))
    if os.access(folder, os.W_OK | os.X_OK, effective_ids=os.access in os.supports_effective_ids):
        return None
    owner = "yours" if st.st_uid == os.geteuid() else "its owner %s" % owner_name(st.st_uid)
    return "%s is not writable by you (%s, mode %04o)" % (folder, owner, stat.S_IMODE(st.st_mode))


def current_path():
    return base_dir() / CURRENT


def current_candidates():
    """Where a verb looks for `current` when neither --run-dir nor
    $KELU_RUN_BASE names it: this folder's .kelu-sim (a run started here),
    then, from a folder inside the tree, the tree's (where scripts/run keeps
    its runs). A folder outside the tree never reaches the tree's runs, so a
    test in a folder of its own never talks to a device someone else runs."""
    here = Path(BASE_DEFAULT) / CURRENT
    tree = Path(buildinfo.SOURCE_DIR).resolve()
    cwd = Path.cwd().resolve()
    if cwd != tree and tree in cwd.parents:
        return [here, tree / BASE_DEFAULT / CURRENT]
    return [here]


def resolve(run_dir=None):
    """The run folder a verb talks to: the one given, else where `current`
    points: $KELU_RUN_BASE's, else the first of current_candidates() that
    exists (this folder's when none does: the failure names it)."""
    if run_dir:
        return Path(run_dir)
    if os.environ.get(BASE_ENV):
        return current_path()
    candidates = current_candidates()
    for path in candidates:
        if path.exists():
            return path
    return candidates[0]


def no_daemon_hint(run_dir, folder):
    """Why a verb found no daemon, and how to reach one: `folder` is where it looked (resolve(run_dir)).
    Every folder is named as an absolute path; a verb outside the tree, which never reaches the tree's
    runs by itself, is told how to name the tree's run."""
    text = ("no kelu-host daemon serves %s: start one with `tools/kelu-host run` (or `scripts/run`), or name "
            "its run folder with --run-dir" % os.path.abspath(folder))
    if run_dir or os.environ.get(BASE_ENV):
        return text
    looked = [os.path.abspath(p) for p in current_candidates()]
    text += "; looked in %s" % ", ".join(looked)
    tree = Path(buildinfo.SOURCE_DIR).resolve()
    tree_current = tree / BASE_DEFAULT / CURRENT
    if str(tree_current) not in looked:
        text += ("; %s is outside the tree %s, whose runs a verb reaches from here only when told: "
                 "--run-dir %s, or KELU_RUN_BASE=%s" % (Path.cwd(), tree, tree_current, tree / BASE_DEFAULT))
    return text


def point_current(run_dir):
    """Point `current` at run_dir: relative when run_dir is inside the base,
    so the tree can move; replaced in one step, so a verb never sees none."""
    base = base_dir()
    base.mkdir(parents=True, exist_ok=True)
    run_dir = Path(run_dir).resolve()
    try:
        target = run_dir.relative_to(base.resolve())
    except ValueError:
        target = run_dir
    tmp = base / (".%s.%d" % (CURRENT, os.getpid()))
    try:
        tmp.unlink()
    except FileNotFoundError:
        pass
    os.symlink(target, tmp)
    os.replace(tmp, base / CURRENT)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def start_run(run_dir):
    """This process's run of run_dir begins: `current` points at it, and it is listed as live."""
    point_current(run_dir)
    live = base_dir() / LIVE
    live.mkdir(parents=True, exist_ok=True)
    entry = live / str(os.getpid())
    tmp = live / (".%d" % os.getpid())
    try:
        tmp.unlink()
    except FileNotFoundError:
        pass
    os.symlink(Path(run_dir).resolve(), tmp)
    os.replace(tmp, entry)


def end_run(run_dir):
    """This process's run of run_dir has ended: when `current` points at it and another run is still live,
    `current` points at the one that started last, so the verbs keep finding a daemon."""
    live = base_dir() / LIVE
    try:
        (live / str(os.getpid())).unlink()
    except FileNotFoundError:
        pass
    try:
        if current_path().resolve() != Path(run_dir).resolve():
            return
    except OSError:
        return
    others = []
    try:
        entries = list(live.iterdir())
    except OSError:
        return
    for entry in entries:
        if not entry.name.isdigit():
            continue
        if not _pid_alive(int(entry.name)):
            try:
                entry.unlink()
            except OSError:
                pass
            continue
        try:
            target = Path(os.readlink(entry))
            others.append((entry.lstat().st_mtime_ns, target))
        except OSError:
            continue
    if others:
        point_current(max(others)[1])


def write_info(run_dir, run_fd=None, **info):
    """What a later `run --restart` needs to boot the same device again; with `run_fd` (the run folder held),
    written into that folder whatever has become of its name."""
    data = (json.dumps(info, indent=1) + "\n").encode()
    if run_fd is not None:
        write_whole(RUN_INFO, data, dir_fd=run_fd)
    else:
        write_whole(str(Path(run_dir) / RUN_INFO), data)


def held_problem(run_dir, run_fd, outcome="nothing started"):
    """Why the name `run_dir` no longer leads to the run folder held as `run_fd` (None while it does): someone
    renamed the folder checked and held, or put another in its place, after the check. `outcome` ends the
    line."""
    try:
        st = os.stat(run_dir, follow_symlinks=False)
    except OSError as e:
        st = None
        why = "its name leads to no folder any more (%s)" % e.strerror
    held = os.fstat(run_fd)
    if st is not None and (st.st_dev, st.st_ino) == (held.st_dev, held.st_ino):
        return None
    if st is not None:
        why = "another folder has taken its name since it was checked"
    return "refused the run folder %s: %s (someone renamed or replaced the folder that was checked); %s" % (
        run_dir, why, outcome)


def make_private(run_dir):
    """Makes the existing run folder owner-only, as every run folder is (it holds the device's flash, keys
    included); ValueError when it is not a folder of this user's, which the run does not take."""
    try:
        st = os.lstat(run_dir)
    except OSError as e:
        raise ValueError("cannot use the run folder %s: %s" % (run_dir, e.strerror))
    if not stat.S_ISDIR(st.st_mode):
        raise ValueError("the run folder %s is %s, not a folder" % (run_dir, file_kind(st.st_mode)))
    if st.st_uid != os.getuid():
        raise ValueError("the run folder %s belongs to another user (uid %d)" % (run_dir, st.st_uid))
    if stat.S_IMODE(st.st_mode) != 0o700:
        os.chmod(run_dir, 0o700)


def read_info(run_dir):
    try:
        info = json.loads((Path(run_dir) / RUN_INFO).read_text())
    except (OSError, ValueError):
        return {}
    return info if isinstance(info, dict) else {}


def main():
    """For scripts/run and scripts/bridge-peer, before they set up, build or write anything: the base as
    `kelu-host run` would check it. One line and status 2 when it is refused; nothing and 0 otherwise."""
    try:
        check_base()
    except ValueError as e:
        print(e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

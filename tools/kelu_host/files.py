"""The files the host tool writes for its user: every one owner-only, and none written through a name someone
else planted.

A file written whole (a backup, a certificate, a signature, keys, a run's run.json) goes through
write_whole: a fresh file of its own name in the target's folder, made exclusively and owner-only (no
planted name or link is followed), flushed to disk and renamed over the target, so the target is either the
old file or the whole new one. A symlink at the target's name is replaced, its target untouched; a folder,
FIFO, device or socket there is refused (target_problem, asked before anything is read from the device).

A file written while a run goes on (the log port's lines) is opened by open_appended: never through a
symlink, created owner-only, and refused when it is not a regular file, has another link or belongs to
someone the tool does not trust (before it is emptied or its mode changed); it is not renamed.

The folder of every file written is one that only the user (or root) can change (trust.check_folder), else
the file is refused: through a folder someone else can write, or a link to one, they would get the file. The
folder is found once, as the kernel takes the path (X/.. is the folder above where X leads, not the folder
X is in), checked, held open and checked again through its descriptor; the file is then made, renamed or
opened by its name inside the held folder, so that it goes where the check looked.

A file an argument names for reading (a message to sign, a backup) is read by read_regular, which refuses
what is not a regular file without waiting on it (a FIFO).
"""

import errno
import os
import stat

# file_kind is the rule's, which sits below this module; the writers take it from here as before.
from .trust import Untrusted, check_file, check_folder, file_kind, stat_fault

__all__ = ["NotRegular", "appended_problem", "file_kind", "open_appended", "read_regular", "target_problem",
           "write_whole"]

_NOT_NAMES = ("", ".", "..")  # a path ending in one of these names a folder


def _split(path):
    """(the folder, the name in it) of `path`, the folder as written: never normalised as text, so that a
    `..` after a symlink is left for the folder rule to take as the kernel does."""
    folder, name = os.path.split(os.fspath(path))
    return folder or ".", name


def _hold_folder(path, hint):
    """The folder of `path` once it passes the rule, held: (a descriptor of it, the name in it). Untrusted
    when it does not pass, checked along its path and again through the descriptor; OSError when it cannot
    be opened."""
    folder, name = _split(path)
    real = check_folder(folder, "the folder", hint, sticky_ok=True)
    fd = os.open(real, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        fault = stat_fault(os.fstat(fd), leaf=False, where=fd)
        if fault is not None:
            raise Untrusted("refused the folder %s: it %s; %s" % (folder, fault, hint))
    except BaseException:
        os.close(fd)
        raise
    return fd, name


def _written_hint(path):
    return "write %s into a folder only you can change; nothing written" % os.path.basename(os.fspath(path))


def _appended_hint(path):
    return "write %s into a folder only you can change" % os.path.basename(os.fspath(path))


def _kind_problem(mode, path, what):
    """Why a file of `mode` (None: none there) cannot be replaced by write_whole, or None."""
    if mode is None or stat.S_ISREG(mode) or stat.S_ISLNK(mode):
        return None
    return "%s is %s; %s replaces only a regular file; nothing written" % (path, file_kind(mode), what)


def target_problem(path, what="the file"):
    """Why write_whole cannot write `path` (None when it can), in one line; asked before the data is made."""
    folder, name = _split(path)
    if not os.path.isdir(folder):
        return "cannot write %s: its folder %s does not exist" % (path, os.path.abspath(folder))
    if not os.access(folder, os.W_OK | os.X_OK):
        return "cannot write %s: its folder %s is not writable" % (path, os.path.abspath(folder))
    try:
        check_folder(folder, "the folder", _written_hint(path), sticky_ok=True)
    except Untrusted as e:
        return str(e)
    if name in _NOT_NAMES:
        return _kind_problem(stat.S_IFDIR, path, what)
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    except OSError as e:
        return "cannot write %s: %s" % (path, e.strerror)
    return _kind_problem(mode, path, what)


def write_whole(path, data, dir_fd=None):
    """`data` as the whole of `path`, or `path` unchanged: a fresh owner-only file in the same folder, read back
    and flushed to disk, then renamed over it. ValueError when it does not read back as written, when its
    folder breaks the folder rule, or when `path` is neither absent, a regular file nor a symlink; OSError
    when it cannot be written. With `dir_fd` (a folder held once it passed the folder rule), `path` is a name
    in that folder."""
    if dir_fd is not None:
        _write_in(dir_fd, os.fspath(path), path, data)
        return
    problem = target_problem(path)
    if problem is not None:
        raise ValueError(problem)
    try:
        folder, name = _hold_folder(path, _written_hint(path))
    except Untrusted as e:
        raise ValueError(str(e)) from None
    try:
        _write_in(folder, name, path, data)
    finally:
        os.close(folder)


def _fresh_file(folder, name, path):
    """(descriptor, name) of a new file beside `name` in the held folder: made exclusively, owner-only and
    never through a link, so that nothing another user planted is written."""
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(100):
        tmp = ".%s.%s.tmp" % (name, os.urandom(6).hex())
        try:
            return os.open(tmp, flags, 0o600, dir_fd=folder), tmp
        except FileExistsError:
            continue
    raise OSError(errno.EEXIST, "no free name for a fresh file beside %s" % path)


def _write_in(folder, name, path, data):
    """write_whole of the name `name` in the held folder `folder`; `path` names it in messages."""
    if name in _NOT_NAMES:
        raise ValueError(_kind_problem(stat.S_IFDIR, path, "the file"))
    try:
        mode = os.lstat(name, dir_fd=folder).st_mode
    except FileNotFoundError:
        mode = None
    problem = _kind_problem(mode, path, "the file")
    if problem is not None:
        raise ValueError(problem)
    fd, tmp = _fresh_file(folder, name, path)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
            written = os.pread(fd, len(data) + 1, 0)
        finally:
            os.close(fd)
        if written != data:
            raise ValueError("%s does not read back as written; nothing replaced" % path)
        os.replace(tmp, name, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        try:
            os.unlink(tmp, dir_fd=folder)
        except OSError:
            pass
        raise
    # The rename itself on disk too.
    os.fsync(folder)


def open_appended(path, append=True, dir_fd=None):
    """`path` open for writing at its end (emptied first unless `append`), as a binary file object: created
    owner-only, never through a symlink, only a regular file with no other link, in a folder and of an owner
    the tool trusts. OSError with the reason otherwise, the file then unchanged. With `dir_fd` (a folder held
    once it passed the folder rule), `path` is a name in that folder."""
    if dir_fd is not None:
        return _open_appended_in(dir_fd, os.fspath(path), path, append)
    try:
        folder, name = _hold_folder(path, _appended_hint(path))
    except Untrusted as e:
        raise OSError(errno.EPERM, str(e)) from None
    try:
        return _open_appended_in(folder, name, path, append)
    finally:
        os.close(folder)


def _open_appended_in(folder, name, path, append):
    """open_appended of the name `name` in the held folder `folder`; `path` names it in messages."""
    if name in _NOT_NAMES:
        raise OSError(errno.EINVAL, "%s is a folder, not a regular file" % path)
    try:
        mode = os.lstat(name, dir_fd=folder).st_mode
    except FileNotFoundError:
        mode = stat.S_IFREG
    if not stat.S_ISREG(mode):
        raise OSError(errno.EINVAL, "%s is %s, not a regular file" % (path, file_kind(mode)))
    flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_APPEND
    try:
        fd = os.open(name, flags, 0o600, dir_fd=folder)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise OSError(e.errno, "%s is a symlink, which is not followed" % path) from None
        raise
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EINVAL, "%s is %s, not a regular file" % (path, file_kind(st.st_mode)))
        try:
            check_file(st, path, "to write")
        except Untrusted as e:
            raise OSError(errno.EPERM, str(e)) from None
        if st.st_uid == os.getuid():
            os.fchmod(fd, 0o600)
        if not append:
            os.ftruncate(fd, 0)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "ab")
    except BaseException:
        os.close(fd)
        raise


def appended_problem(path):
    """Why open_appended would refuse `path` (None when it would take it), asked before anything is started;
    nothing is created."""
    folder, name = _split(path)
    try:
        check_folder(folder, "the folder", _appended_hint(path), sticky_ok=True)
        if name in _NOT_NAMES:
            return "%s is a folder, not a regular file" % path
        st = os.lstat(path)
    except Untrusted as e:
        return str(e)
    except FileNotFoundError:
        return None
    except OSError as e:
        return "cannot write %s: %s" % (path, e.strerror)
    if not stat.S_ISREG(st.st_mode):
        return "%s is %s, not a regular file" % (path, file_kind(st.st_mode))
    try:
        check_file(st, path, "to write")
    except Untrusted as e:
        return str(e)
    return None


class NotRegular(ValueError):
    """The path names something other than a regular file; the message says what."""


def read_regular(path, limit):
    """Up to `limit` bytes of the regular file `path` (OSError when it cannot be opened, NotRegular when it is
    no regular file). Opened without blocking, so that a FIFO is refused rather than waited on for ever."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegular("%s is %s, not a regular file" % (path, file_kind(mode)))
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read(limit)
    finally:
        os.close(fd)

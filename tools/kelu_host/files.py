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
the file is refused: through a folder someone else can write, or a link to one, they would get the file.

A file an argument names for reading (a message to sign, a backup) is read by read_regular, which refuses
what is not a regular file without waiting on it (a FIFO).
"""

import errno
import os
import stat

from .trust import Untrusted, check_file, check_folder


def file_kind(mode: int) -> str:
    """What a file is, for a refusal."""
    if stat.S_ISREG(mode):
        return "a file"
    if stat.S_ISLNK(mode):
        return "a symlink"
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def target_problem(path, what="the file"):
    """Why write_whole cannot write `path` (None when it can), in one line; asked before the data is made."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "cannot write %s: its folder %s does not exist" % (path, folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        return "cannot write %s: its folder %s is not writable" % (path, folder)
    try:
        check_folder(folder, "the folder", sticky_ok=True,
                     hint="nothing written; write %s into a folder only you can change" % os.path.basename(path))
    except Untrusted as e:
        return str(e)
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    except OSError as e:
        return "cannot write %s: %s" % (path, e.strerror)
    if stat.S_ISREG(mode) or stat.S_ISLNK(mode):
        return None
    return "%s is %s; %s replaces only a regular file; nothing written" % (path, file_kind(mode), what)


def write_whole(path, data):
    """`data` as the whole of `path`, or `path` unchanged: a fresh owner-only file in the same folder, read back
    and flushed to disk, then renamed over it. ValueError when it does not read back as written, or when
    `path` is neither absent, a regular file nor a symlink; OSError when it cannot be written."""
    problem = target_problem(path)
    if problem is not None:
        raise ValueError(problem)
    import tempfile  # here, not at start: with shutil and the compressors it pulls in, a tenth of a verb's start

    folder = os.path.dirname(os.path.abspath(path))
    # mkstemp opens with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600: nothing another user planted is written.
    fd, tmp = tempfile.mkstemp(prefix=".%s." % os.path.basename(path), suffix=".tmp", dir=folder)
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
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    # The rename itself on disk too.
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def open_appended(path, append=True, dir_fd=None):
    """`path` open for writing at its end (emptied first unless `append`), as a binary file object: created
    owner-only, never through a symlink, only a regular file with no other link, in a folder and of an owner
    the tool trusts. OSError with the reason otherwise, the file then unchanged. With `dir_fd` (a folder held
    once it passed the folder rule), `path` is a name in that folder."""
    try:
        if dir_fd is None:
            check_folder(os.path.dirname(os.path.abspath(path)), "the folder", sticky_ok=True,
                         hint="write %s into a folder only you can change" % os.path.basename(path))
    except Untrusted as e:
        raise OSError(errno.EPERM, str(e)) from None
    try:
        mode = os.lstat(path, dir_fd=dir_fd).st_mode
    except FileNotFoundError:
        mode = stat.S_IFREG
    if not stat.S_ISREG(mode):
        raise OSError(errno.EINVAL, "%s is %s, not a regular file" % (path, file_kind(mode)))
    flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_APPEND
    try:
        fd = os.open(path, flags, 0o600, dir_fd=dir_fd)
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
    try:
        check_folder(os.path.dirname(os.path.abspath(path)), "the folder", sticky_ok=True,
                     hint="write %s into a folder only you can change" % os.path.basename(path))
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

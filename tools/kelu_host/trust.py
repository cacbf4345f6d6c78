"""Whom the host tool trusts with the device's keys: the folders it works in and the processes behind the
sockets it talks to.

A folder is trusted (OpenSSH's StrictModes, for folders) when it is owned by the user or by root and no one
else can write it, and the same holds for every folder above it up to /: otherwise someone else could swap
it, or what it holds, between the tool's check and its use. A folder writable by its group counts as
writable by others unless the group is its owner's private group (the group of the owner's name, holding no
one else). A folder above that others may write but that is sticky (/tmp) is passed for an entry a trusted
user owns, as nobody else can rename or remove it; the folder the tool works in itself never is. A symlink
on the way is followed only from a trusted folder (from a sticky one, only a link a trusted user owns).

Root also trusts the user who owns the tree it runs from: a root shell inside a plain user's tree (as for the
network interface of the README's tour) works on that user's .kelu-sim.

A socket is trusted when its folder is, the socket file is a trusted user's, and the process at its other
end (SO_PEERCRED) is one too: checked before a byte is sent, as a pass-phrase or a key store may follow.
"""

from __future__ import annotations

import os
import socket
import stat
import struct
from pathlib import Path

from . import buildinfo

# typing is left out at run time: a verb that only talks to a socket starts without it.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional, Set, Tuple, Union

    PathArg = Union[str, "os.PathLike[str]"]
_MAX_LINKS = 40  # as the kernel's own limit on the symlinks of one path


class Untrusted(Exception):
    """A folder, file or socket that another user could have planted or can change; the message is one line
    naming it, why, and what to do."""


def trusted_uids() -> Set[int]:
    """The user, root, and for root the owner of the tree the tool runs from."""
    uid = os.geteuid()
    uids = {uid, 0}
    if uid == 0:
        try:
            uids.add(os.stat(buildinfo.SOURCE_DIR).st_uid)
        except OSError:
            pass
    return uids


def owner_name(uid: int) -> str:
    import pwd

    try:
        return "%s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return "uid %d" % uid


def _private_group(gid: int, owner: int) -> bool:
    import grp
    import pwd

    try:
        user = pwd.getpwuid(owner)
        group = grp.getgrgid(gid)
    except KeyError:
        return False
    return user.pw_gid == gid and group.gr_name == user.pw_name and all(m == user.pw_name for m in group.gr_mem)


def stat_fault(st: os.stat_result, leaf: bool, uids: Optional[Set[int]] = None) -> Optional[str]:
    """Why a folder with this stat is not trusted (None when it is); `leaf` for the folder worked in itself,
    which a sticky bit does not excuse."""
    uids = trusted_uids() if uids is None else uids
    if st.st_uid not in uids:
        return "belongs to another user, %s" % owner_name(st.st_uid)
    mode = st.st_mode
    by = None
    if mode & stat.S_IWOTH:
        by = "anyone"
    elif mode & stat.S_IWGRP and not _private_group(st.st_gid, st.st_uid):
        by = "its group (gid %d)" % st.st_gid
    if by is None or (not leaf and mode & stat.S_ISVTX):
        return None
    return "is writable by %s (mode %04o)" % (by, stat.S_IMODE(mode))


def _walk(path: PathArg, leaf_strict: bool) -> Tuple[Optional[str], Path, bool]:
    """(fault or None, the real path reached, whether it exists), each folder on the way checked as it is
    reached. A missing component ends the walk: what is left is to be made, inside the last folder found."""
    uids = trusted_uids()
    todo: List[str] = [c for c in os.path.abspath(os.fspath(path)).split("/") if c]
    todo.reverse()
    real = "/"
    links = 0
    st = os.lstat(real)
    fault = stat_fault(st, leaf=not todo and leaf_strict, uids=uids)
    if fault:
        return "/ %s" % fault, Path(real), True
    while todo:
        name = todo.pop()
        if name == ".":
            continue
        if name == "..":
            real = os.path.dirname(real)
            st = os.lstat(real)
            continue
        here = os.path.join(real, name)
        sticky = bool(st.st_mode & stat.S_ISVTX)
        try:
            entry = os.lstat(here)
        except FileNotFoundError:
            return None, Path(here, *reversed(todo)), False
        except OSError as e:
            return "%s cannot be examined: %s" % (here, e.strerror), Path(here), False
        if stat.S_ISLNK(entry.st_mode):
            links += 1
            if links > _MAX_LINKS:
                return "%s: too many symlinks" % here, Path(here), False
            if sticky and entry.st_uid not in uids:
                return "%s is a symlink of %s's in a folder others can write" % (
                    here, owner_name(entry.st_uid)), Path(here), True
            target = os.readlink(here)
            if target.startswith("/"):
                real = "/"
                st = os.lstat(real)
            todo.extend(reversed([c for c in target.split("/") if c]))
            continue
        if not stat.S_ISDIR(entry.st_mode):
            if todo:
                return "%s is not a folder" % here, Path(here), False
            return None, Path(here), True
        real, st = here, entry
        fault = stat_fault(st, leaf=leaf_strict and not todo, uids=uids)
        if fault:
            return "%s %s" % (real, fault), Path(real), True
    return None, Path(real), True


def folder_fault(path: PathArg, *, missing_ok: bool = False, sticky_ok: bool = False) -> Tuple[Optional[str], Path]:
    """(why the folder `path` breaks the rule, or None; its real path). With `missing_ok`, a folder still to
    be made is passed when the folders it would be made in pass. With `sticky_ok`, the folder itself may be
    a sticky shared one (/tmp), for a file the tool makes there on its own (a rename over the name it
    writes)."""
    fault, real, exists = _walk(path, leaf_strict=not sticky_ok)
    if fault is None and not exists and not missing_ok:
        fault = "%s does not exist" % real
    if fault is None and exists and not real.is_dir():
        from .files import file_kind  # files builds on this module

        fault = "%s is %s, not a folder" % (real, file_kind(os.lstat(real).st_mode))
    return fault, real


def check_folder(path: PathArg, what: str, hint: str = "use a folder of your own that only you can write",
                 *, missing_ok: bool = False, sticky_ok: bool = False) -> Path:
    """The real path of the folder `path` once it and every folder above it pass the rule; Untrusted naming
    `what`, why and `hint` otherwise (folder_fault tells the options)."""
    fault, real = folder_fault(path, missing_ok=missing_ok, sticky_ok=sticky_ok)
    if fault is not None:
        raise Untrusted("refused %s %s: %s; %s" % (what, path, fault, hint))
    return real


def check_file(st: os.stat_result, path: PathArg, what: str) -> None:
    """A file the tool writes in place or appends to: one link only (no other name of it elsewhere) and a
    trusted user's; Untrusted otherwise."""
    if st.st_uid not in trusted_uids():
        raise Untrusted("refused %s %s: it belongs to another user, %s; name a file of your own" % (
            what, path, owner_name(st.st_uid)))
    if st.st_nlink > 1:
        raise Untrusted("refused %s %s: it has %d links (names elsewhere that others may read or write); "
                        "name a file with no other link" % (what, path, st.st_nlink))


def check_socket_file(path: PathArg, what: str) -> None:
    """Before connecting to the socket `path`: its folder passes the rule, and the socket file there is a
    trusted user's. A socket that is not there is left for the connection to report."""
    folder = os.path.dirname(os.path.abspath(os.fspath(path)))
    fault, _real = folder_fault(folder, missing_ok=True)
    if fault is not None:
        raise Untrusted("refused to talk to %s %s: its folder is not safe: %s; nothing sent; name a run folder "
                        "of your own with --run-dir" % (what, path, fault))
    try:
        st = os.stat(path)
    except OSError:
        return
    if st.st_uid not in trusted_uids():
        raise Untrusted("refused to talk to %s %s: the socket belongs to another user, %s; nothing sent" % (
            what, path, owner_name(st.st_uid)))


_PEERCRED = struct.Struct("3i")


def check_peer(sock: socket.socket, path: PathArg, what: str) -> None:
    """Once connected, before sending: the process at the other end of `sock` is a trusted user's."""
    pid, uid, _gid = _PEERCRED.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _PEERCRED.size))
    if uid not in trusted_uids():
        raise Untrusted("refused to talk to %s %s: it is served by pid %d of another user, %s; "
                        "nothing sent" % (what, path, pid, owner_name(uid)))


def connect_checked(sock: socket.socket, path: PathArg, address: str, what: str) -> None:
    """sock.connect(address) to the socket `path`, checked before and after; Untrusted or the OSError of the
    connection (with `sock` still to be closed by the caller)."""
    check_socket_file(path, what)
    sock.connect(address)
    check_peer(sock, path, what)

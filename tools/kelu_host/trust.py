"""Whom the host tool trusts with the device's keys: the folders it works in and the processes behind the
sockets it talks to.

A folder is trusted (OpenSSH's StrictModes, for folders) when it is owned by the user or by root and no one
else can write it, and the same holds for every folder above it up to /: otherwise someone else could swap
it, or what it holds, between the tool's check and its use. Who can write it is read from its mode and from
its access ACL: a named user or group whose entry may write (under a mask that lets it) counts as one who
can. A folder writable by its group, or by a group through an ACL entry, counts as writable by others unless
the group is its owner's private group: the group of the owner's name that is the owner's own (passwd)
group and nobody else's, neither another user's passwd group nor with another member. A folder above that
others may write but that is sticky (/tmp) is passed for an entry a trusted user owns, as nobody else can
rename or remove it; the folder the tool works in itself never is. A symlink on the way is followed only
from a trusted folder (from a sticky one, only a link a trusted user owns). A path is walked as the kernel
takes it: X/.. is the folder above where X leads, not the folder X is in.

Root also trusts the user who owns the tree it runs from: a root shell inside a plain user's tree (as for the
network interface of the README's tour) works on that user's .kelu-sim.

A socket is trusted when its folder is, the socket file is a trusted user's, and the process at its other
end (SO_PEERCRED) is one too: checked before a byte is sent, as a pass-phrase or a key store may follow.

This module is the rule, below the modules that write files (files, rundirs): it imports none of them.
"""

from __future__ import annotations

import errno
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
    Where = Union[str, int]  # a folder's path (not followed at its end) or a descriptor of it
_MAX_LINKS = 40  # as the kernel's own limit on the symlinks of one path

# A folder's access ACL in the kernel's binary form (Linux's uapi/linux/posix_acl_xattr.h): a version, then
# entries of a tag, permissions and a user or group id.
_ACL_XATTR = "system.posix_acl_access"
_ACL_VERSION = 2
_ACL_HEADER = struct.Struct("<I")
_ACL_ENTRY = struct.Struct("<HHI")
_ACL_USER = 0x02
_ACL_GROUP_OBJ = 0x04
_ACL_GROUP = 0x08
_ACL_MASK = 0x10
_ACL_WRITE = 0x02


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


def group_name(gid: int) -> str:
    import grp

    try:
        return "%s (gid %d)" % (grp.getgrgid(gid).gr_name, gid)
    except KeyError:
        return "gid %d" % gid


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


def _group_users(gid: int, owner: int) -> Tuple[bool, List[str]]:
    """(whether the group is the owner's own: of the owner's name and their passwd group; the names of the
    other users who have it, as their passwd group or as a member)."""
    import grp
    import pwd

    try:
        group = grp.getgrgid(gid)
    except KeyError:
        return False, []
    try:
        user = pwd.getpwuid(owner)
    except KeyError:
        user = None
    own = user is not None and user.pw_gid == gid and group.gr_name == user.pw_name
    others = [p.pw_name for p in pwd.getpwall() if p.pw_gid == gid and p.pw_uid != owner]
    owner_names = {p.pw_name for p in pwd.getpwall() if p.pw_uid == owner}
    others += [m for m in group.gr_mem if m not in owner_names and m not in others]
    return own, others


def _group_fault(gid: int, owner: int) -> Optional[str]:
    """None for the owner's private group; else the group in a few words, naming the others who have the
    owner's own group."""
    own, others = _group_users(gid, owner)
    if own and not others:
        return None
    if not own or not others:
        return group_name(gid)
    shown = others[:3] + (["%d more" % (len(others) - 3)] if len(others) > 3 else [])
    names = shown[0] if len(shown) == 1 else "%s and %s" % (", ".join(shown[:-1]), shown[-1])
    return "%s, which %s %s too" % (group_name(gid), names, "has" if len(others) == 1 else "have")


def _acl_entries(where: Where) -> Optional[List[Tuple[int, int, int]]]:
    """The (tag, permissions, id) entries of the folder's access ACL; None when it has none, or its file
    system keeps none. ValueError saying why it cannot be read."""
    try:
        if isinstance(where, int):
            data = os.getxattr(where, _ACL_XATTR)
        else:
            data = os.getxattr(where, _ACL_XATTR, follow_symlinks=False)
    except OSError as e:
        if e.errno in (errno.ENODATA, errno.EOPNOTSUPP):
            return None
        raise ValueError("has an ACL that cannot be read: %s" % e.strerror)
    if len(data) < _ACL_HEADER.size or (len(data) - _ACL_HEADER.size) % _ACL_ENTRY.size or \
            _ACL_HEADER.unpack_from(data)[0] != _ACL_VERSION:
        raise ValueError("has an ACL of a form the tool does not know")
    entries = []
    for at in range(_ACL_HEADER.size, len(data), _ACL_ENTRY.size):
        tag, perms, ident = _ACL_ENTRY.unpack_from(data, at)
        entries.append((int(tag), int(perms), int(ident)))
    return entries


def _writers(st: os.stat_result, where: Where, uids: Set[int]) -> Tuple[List[str], str]:
    """Who besides the trusted users can write the folder of stat `st`, each in a few words; and the classes
    of chmod (g, o) whose write bit, taken away, stops them all (an ACL's mask is its group bits).
    ValueError when its ACL cannot be read."""
    mode = st.st_mode
    mask = group_obj = None
    named = []
    for tag, perms, ident in _acl_entries(where) or ():
        if tag == _ACL_MASK:
            mask = perms
        elif tag == _ACL_GROUP_OBJ:
            group_obj = perms
        elif tag in (_ACL_USER, _ACL_GROUP):
            named.append((tag, perms, ident))
    writers = []
    classes = ""
    # Under a mask, the group bits of the mode are the mask's: the group's own entry says what it may do.
    if mask is not None and group_obj is not None:
        group_writes = bool(group_obj & mask & _ACL_WRITE)
    else:
        group_writes = bool(mode & stat.S_IWGRP)
    group = _group_fault(st.st_gid, st.st_uid) if group_writes else None
    if group is not None:
        writers.append("its group %s" % group)
    for tag, perms, ident in named:
        if not perms & (_ACL_WRITE if mask is None else mask) & _ACL_WRITE:
            continue
        if tag == _ACL_USER and ident not in uids:
            writers.append("%s through an ACL entry" % owner_name(ident))
        elif tag == _ACL_GROUP and _group_fault(ident, st.st_uid) is not None:
            writers.append("the group %s through an ACL entry" % group_name(ident))
    if writers:
        classes = "g"
    if mode & stat.S_IWOTH:
        writers.insert(0, "anyone")
        classes += "o"
    return writers, classes


class _Fault:
    """Why a path breaks the rule: `text` names the folder and why; `fix` is a command that mends it, where
    one does; `rule` says it is the folder rule itself (owner, writers), which every folder up to / must
    pass."""

    def __init__(self, text: str, fix: Optional[str] = None, rule: bool = False) -> None:
        self.text = text
        self.fix = fix
        self.rule = rule


def _quoted(path: str) -> str:
    import shlex

    return shlex.quote(path)


def _stat_fault(st: os.stat_result, leaf: bool, uids: Set[int], where: Where, name: str) -> Optional[_Fault]:
    if st.st_uid not in uids:
        return _Fault("%s belongs to another user, %s" % (name, owner_name(st.st_uid)), rule=True)
    try:
        writers, classes = _writers(st, where, uids)
    except ValueError as e:
        return _Fault("%s %s" % (name, e), rule=True)
    sticky = bool(st.st_mode & stat.S_ISVTX)
    if not writers or (not leaf and sticky):
        return None
    fix = None
    # A shared sticky folder (/tmp) is others' to write by design: no chmod of it is a fix.
    if not sticky and os.geteuid() in (0, st.st_uid):
        fix = "chmod %s-w %s" % (classes, _quoted(name))
    return _Fault("%s is writable by %s (mode %04o)" % (name, " and ".join(writers), stat.S_IMODE(st.st_mode)),
                  fix, rule=True)


def stat_fault(st: os.stat_result, leaf: bool, uids: Optional[Set[int]] = None, *, where: Where) -> Optional[str]:
    """Why a folder with this stat is not trusted (None when it is); `leaf` for the folder worked in itself,
    which a sticky bit does not excuse. `where` is the folder, to read its ACL from: its path or, for a
    folder held open, its descriptor."""
    fault = _stat_fault(st, leaf, trusted_uids() if uids is None else uids, where, "it")
    return None if fault is None else fault.text[len("it "):]


def _walk(path: PathArg, leaf_strict: bool) -> Tuple[Optional[_Fault], Path, bool]:
    """(fault or None, the real path reached, whether it exists), each folder on the way checked as it is
    reached, the components taken as the kernel takes them (a `..` after a symlink leaves where the link
    led). A missing component ends the walk: what is left is to be made, inside the last folder found."""
    uids = trusted_uids()
    text = os.fspath(path)
    if not text.startswith("/"):
        text = os.path.join(os.getcwd(), text)
    todo: List[str] = [c for c in text.split("/") if c and c != "."]
    todo.reverse()
    real = "/"
    links = 0
    st = os.lstat(real)
    fault = _stat_fault(st, False, uids, real, real)
    if fault:
        return fault, Path(real), True
    while todo:
        name = todo.pop()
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
            return _Fault("%s cannot be examined: %s" % (here, e.strerror)), Path(here), False
        if stat.S_ISLNK(entry.st_mode):
            links += 1
            if links > _MAX_LINKS:
                return _Fault("%s: too many symlinks" % here), Path(here), False
            if sticky and entry.st_uid not in uids:
                return _Fault("%s is a symlink of %s's in a folder others can write" % (
                    here, owner_name(entry.st_uid)), rule=True), Path(here), True
            target = os.readlink(here)
            if target.startswith("/"):
                real = "/"
                st = os.lstat(real)
            todo.extend(reversed([c for c in target.split("/") if c and c != "."]))
            continue
        if not stat.S_ISDIR(entry.st_mode):
            if todo:
                return _Fault("%s is not a folder" % here), Path(here), False
            return None, Path(here), True
        real, st = here, entry
        fault = _stat_fault(st, False, uids, real, real)
        if fault:
            return fault, Path(real), True
    # The folder reached, however it was named (through .. or a link to /): itself, which no sticky bit excuses.
    if leaf_strict:
        fault = _stat_fault(st, True, uids, real, real)
        if fault:
            return fault, Path(real), True
    return None, Path(real), True


def _folder_fault(path: PathArg, missing_ok: bool, sticky_ok: bool) -> Tuple[Optional[_Fault], Path]:
    fault, real, exists = _walk(path, leaf_strict=not sticky_ok)
    if fault is None and not exists and not missing_ok:
        fault = _Fault("%s does not exist" % real)
    if fault is None and exists and not real.is_dir():
        fault = _Fault("%s is %s, not a folder" % (real, file_kind(os.lstat(real).st_mode)))
    return fault, real


def folder_fault(path: PathArg, *, missing_ok: bool = False, sticky_ok: bool = False) -> Tuple[Optional[str], Path]:
    """(why the folder `path` breaks the rule, or None; its real path). With `missing_ok`, a folder still to
    be made is passed when the folders it would be made in pass. With `sticky_ok`, the folder itself may be
    a sticky shared one (/tmp), for a file the tool makes there on its own (a rename over the name it
    writes)."""
    fault, real = _folder_fault(path, missing_ok, sticky_ok)
    return (None if fault is None else fault.text), real


def check_folder(path: PathArg, what: str, hint: str = "use a folder of your own that only you can write",
                 *, missing_ok: bool = False, sticky_ok: bool = False) -> Path:
    """The real path of the folder `path` once it and every folder above it pass the rule; Untrusted naming
    `what`, why, that every folder up to / must pass, the chmod that mends it where one does, and `hint`
    otherwise (folder_fault tells the options)."""
    fault, real = _folder_fault(path, missing_ok, sticky_ok)
    if fault is None:
        return real
    text = "refused %s %s: %s" % (what, os.fspath(path), fault.text)
    if fault.rule:
        text += "; every folder up to / must pass"
    if fault.fix:
        text += "; fix: `%s`, or %s" % (fault.fix, hint)
    else:
        text += "; %s" % hint
    raise Untrusted(text)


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
    # The folder as the connection will take it, .. after a link included.
    folder = os.path.dirname(os.fspath(path)) or "."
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

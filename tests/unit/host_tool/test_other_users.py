"""What another user of the machine can plant never gets the device's secrets: a folder they can change is
not worked in (a run folder, its base, the folder of a file written), a socket they own or serve hears
nothing from a verb, and a file of theirs, or one with a second name, is never appended to or written in
place. The other user is a uid no account has, taken with setpriv: nothing on the machine is theirs but
what the test gives them."""

import grp
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from kelu_host import buildinfo, cli, files, rundirs, trust
from kelu_host.device_clock import DeviceClock
from kelu_host.link import DeviceSilence
from kelu_host.verbs import provision_dev
from kelu_host.verbs import run as run_verb
from tests.unit.host_tool import test_cli
from tests.blackbox.support.second_user import reachable_tool
from tests.unit.host_tool.offline import kelu_host, stand_in

THEM = 64123  # a uid that no account on the machine has
FOUND = "found"  # a verb of PlantedSocketTest finds its run folder by itself
CLOCK = ["the daemon's clock"]  # the row of PlantedSocketTest that is no verb


def setUpModule():
    cli.build_parser()  # every verb imported before one's output is taken
OTHER_GROUP = 64124
TOOL = Path(buildinfo.TOOLS_DIR) / "kelu-host"
PYTHON = shutil.which("python3", path="/usr/bin:/bin") or sys.executable

# Serves one socket as a daemon or the simulator would, answering every request line as done: a verb that
# trusted it would go on to send what it came for. Everything it received goes to its standard output once
# a connection brings only END.
LISTENER = r"""
import json, os, socket, sys
server = socket.socket(fileno=int(sys.argv[1]))
server.listen(8)
got = b""
while True:
    conn, _ = server.accept()
    seen = b""
    buffer = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        seen += chunk
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            try:
                rid = json.loads(line).get("id")
            except (ValueError, AttributeError):
                rid = None
            try:
                conn.sendall(json.dumps({"id": rid, "ok": True, "kept": 0}).encode() + b"\n")
            except OSError:
                pass
    conn.close()
    if seen == b"END":
        break
    got += seen
sys.stdout.buffer.write(got)
"""


def machine_problem():
    """Why this machine cannot play a second user (None when it can)."""
    if os.geteuid() != 0:
        return "this machine: a second user needs root to be played (setpriv --reuid)"
    if shutil.which("setpriv") is None:
        return "this machine: no setpriv (util-linux)"
    return None


def as_them(gid=THEM):
    return ["setpriv", "--reuid=%d" % THEM, "--regid=%d" % gid, "--clear-groups"]


# An ACL as setfacl sets it, in the kernel's binary form of system.posix_acl_access (Linux's
# uapi/linux/posix_acl_xattr.h): a version, then (tag, permissions, id) entries in the order of their tags.
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def set_acl(path, mode, named=(), mask=None):
    """`mode`'s owner, group and other entries, the named (tag, id, permissions) entries, and the mask
    (setfacl's: the union of the group class, unless given)."""
    group_class = [perms for _tag, _id, perms in named] + [(mode >> 3) & 7]
    if mask is None:
        mask = 0
        for perms in group_class:
            mask |= perms
    entries = [(ACL_USER_OBJ, (mode >> 6) & 7, NO_ID), (ACL_GROUP_OBJ, (mode >> 3) & 7, NO_ID),
               (ACL_MASK, mask, NO_ID), (ACL_OTHER, mode & 7, NO_ID)]
    entries += [(tag, perms, ident) for tag, ident, perms in named]
    data = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in sorted(entries))
    os.setxattr(path, "system.posix_acl_access", data)


def unused_id(start, taken):
    """An id from `start` up that no account and no group on the machine has, and not in `taken`."""
    n = start
    while True:
        try:
            pwd.getpwuid(n)
        except KeyError:
            try:
                grp.getgrgid(n)
            except KeyError:
                if n not in taken:
                    return n
        n += 1


class Accounts:
    """Accounts made for one test with useradd and removed at its end, for what only the account database
    can say (whose own group a group is, who is in it)."""

    def __init__(self, case):
        self.case = case
        self.taken = {THEM, THEM + 1}

    def user(self, name, *options):
        """A user `name` (prefixed, to be the test's own) with `options` of useradd; (name, uid)."""
        name = "kt%d%s" % (os.getpid() % 100000, name)
        uid = unused_id(64200, self.taken)
        self.taken.add(uid)
        subprocess.run(["useradd", "-M", "-N", "-u", str(uid), "-d", "/nonexistent", "-s", "/usr/sbin/nologin",
                        *options, name], check=True, capture_output=True)
        self.case.addCleanup(subprocess.run, ["userdel", name], capture_output=True)
        return name, uid

    def group(self, name):
        """A group `name` (prefixed as a user's is); (name, gid)."""
        name = "kt%d%s" % (os.getpid() % 100000, name)
        gid = unused_id(64200, self.taken)
        self.taken.add(gid)
        subprocess.run(["groupadd", "-g", str(gid), name], check=True, capture_output=True)
        self.case.addCleanup(subprocess.run, ["groupdel", name], capture_output=True)
        return name, gid


class OtherUserCase(unittest.TestCase):
    def setUp(self):
        problem = machine_problem()
        if problem:
            self.skipTest(problem)
        # The folders the test makes are under a private one of root's, in /tmp (sticky, for anyone).
        tmp = tempfile.TemporaryDirectory(prefix="kelu-other-user-")
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name).resolve()
        self.tmp.chmod(0o755)  # so that the other user's processes reach their own folders in it
        saved_env, saved_cwd = dict(os.environ), os.getcwd()
        self.addCleanup(lambda: (os.chdir(saved_cwd), os.environ.clear(), os.environ.update(saved_env)))
        os.environ.pop(rundirs.BASE_ENV, None)
        os.chdir(self.tmp)

    def folder(self, name, mode=0o700, uid=0, gid=0):
        path = self.tmp / name
        path.mkdir(parents=True)
        os.chown(path, uid, gid)
        path.chmod(mode)
        return path

    def theirs(self, name, mode=0o755):
        return self.folder(name, mode, THEM, THEM)


class FolderRuleTest(OtherUserCase):
    def test_only_a_folder_no_one_else_can_change_is_trusted(self):
        mine = self.folder("mine")
        theirs = self.theirs("theirs")
        in_theirs = self.folder("theirs/mine")
        world = self.folder("world", 0o777)
        in_world = self.folder("world/mine")
        shared = self.folder("shared", 0o1777)
        in_shared = self.folder("shared/mine")
        theirs_in_shared = self.theirs("shared/theirs")
        group = self.folder("group", 0o770, gid=OTHER_GROUP)
        private = self.folder("private", 0o770, gid=0)  # root's group holds root alone
        (mine / "to-theirs").symlink_to(theirs)
        (mine / "to-mine").symlink_to(in_shared)
        (shared / "their-link").symlink_to(in_shared)
        os.lchown(shared / "their-link", THEM, THEM)
        (mine / "loop").symlink_to("loop")
        # Root's folders 0750 with an ACL entry that lets another write (the mode then shows the mask, 0770),
        # and one whose mask takes the write away.
        acl_user = self.folder("acl-user", 0o750)
        set_acl(acl_user, 0o750, [(ACL_USER, THEM, 7)])
        acl_group = self.folder("acl-group", 0o750)
        set_acl(acl_group, 0o750, [(ACL_GROUP, OTHER_GROUP, 7)])
        acl_masked = self.folder("acl-masked", 0o750)
        set_acl(acl_masked, 0o750, [(ACL_USER, THEM, 7), (ACL_GROUP, OTHER_GROUP, 7)], mask=5)
        in_acl = self.folder("acl-user/mine")
        cases = [
            # (what, folder, how it is taken, the refusal's reason or None)
            ("my own folder", mine, {}, None),
            ("another user's folder", theirs, {}, "belongs to another user, uid %d" % THEM),
            ("mine inside another user's", in_theirs, {}, "%s belongs to another user" % theirs),
            ("mine inside one anyone can write", in_world, {}, "%s is writable by anyone (mode 0777)" % world),
            ("mine inside a sticky shared one", in_shared, {}, None),
            ("the sticky shared one itself", shared, {}, "%s is writable by anyone (mode 1777)" % shared),
            ("a sticky shared one, for a file made in it", shared, {"sticky_ok": True}, None),
            ("theirs inside a sticky shared one", theirs_in_shared, {}, "belongs to another user"),
            ("writable by a group not the owner's own", group, {},
             "writable by its group gid %d (mode 0770)" % OTHER_GROUP),
            ("writable by the owner's private group", private, {}, None),
            ("a link of mine to their folder", mine / "to-theirs", {}, "%s belongs to another user" % theirs),
            ("a link of mine to a folder of mine", mine / "to-mine", {}, None),
            ("their link in a sticky folder", shared / "their-link", {}, "a symlink of uid %d's" % THEM),
            ("one still to be made in my folder", mine / "new" / "run", {"missing_ok": True}, None),
            ("one still to be made in theirs", theirs / "run", {"missing_ok": True}, "belongs to another user"),
            ("one still to be made in a sticky one", shared / "run", {"missing_ok": True}, None),
            ("one that must exist", mine / "none", {}, "does not exist"),
            ("a symlink loop", mine / "loop", {}, "%s: too many symlinks" % (mine / "loop")),
            ("a run folder in a symlink loop", mine / "loop" / "run", {"missing_ok": True}, "too many symlinks"),
            ("another user in an ACL entry", acl_user, {},
             "%s is writable by uid %d through an ACL entry (mode 0770)" % (acl_user, THEM)),
            ("another group in an ACL entry", acl_group, {},
             "%s is writable by the group gid %d through an ACL entry (mode 0770)" % (acl_group, OTHER_GROUP)),
            ("mine inside one with another user in an ACL entry", in_acl, {}, "%s is writable by uid %d" % (
                acl_user, THEM)),
            ("ACL entries the mask keeps from writing", acl_masked, {}, None),
            # The kernel takes X/.. from where X leads, not as text: here, the sticky shared folder itself.
            ("the sticky shared one, named from inside", in_shared / "..", {},
             "%s is writable by anyone (mode 1777)" % shared),
            ("a link of mine into the sticky one, then ..", mine / "to-mine" / "..", {},
             "%s is writable by anyone (mode 1777)" % shared),
        ]
        for what, path, how, reason in cases:
            with self.subTest(what):
                if reason is None:
                    self.assertEqual(trust.check_folder(path, "the folder", **how), Path(os.path.realpath(path)))
                    continue
                with self.assertRaises(trust.Untrusted) as caught:
                    trust.check_folder(path, "the folder", "do this", **how)
                text = str(caught.exception)
                self.assertIn(reason, text)
                self.assertTrue(text.startswith("refused the folder %s: " % path) and text.endswith("do this"),
                                text)
                self.assertNotIn("\n", text)

    def test_a_group_is_private_only_when_no_other_user_has_it(self):
        # Three owners with a group of their own name: one whose group is another user's passwd group, one
        # whose group has another member, and one whose group is theirs alone.
        accounts = Accounts(self)
        owners = {}
        for name in ("own1", "own2", "own3"):
            group, gid = accounts.group(name)
            owners[name] = accounts.user(name, "-g", group) + (gid,)
        other, _uid = accounts.user("other", "-g", owners["own1"][0], "-G", owners["own2"][0])
        cases = [
            ("the owner's own group, another user's passwd group", "own1",
             "is writable by its group %s (gid %d), which %s has too (mode 0770)" % (
                 owners["own1"][0], owners["own1"][2], other)),
            ("the owner's own group with another member", "own2",
             "is writable by its group %s (gid %d), which %s has too (mode 0770)" % (
                 owners["own2"][0], owners["own2"][2], other)),
            ("the owner's own group, theirs alone", "own3", None),
        ]
        for what, owner, reason in cases:
            with self.subTest(what):
                name, uid, gid = owners[owner]
                # Root trusts the owner of the tree it runs from: the owner's folder is trusted but for its group.
                tree = self.folder("tree-" + owner, 0o755, uid, gid)
                folder = self.folder(owner, 0o770, uid, gid)
                with mock.patch.object(buildinfo, "SOURCE_DIR", tree):
                    if reason is None:
                        self.assertEqual(trust.check_folder(folder, "the folder"), folder)
                        continue
                    with self.assertRaises(trust.Untrusted) as caught:
                        trust.check_folder(folder, "the folder")
                self.assertIn("%s %s" % (folder, reason), str(caught.exception))

    def test_root_trusts_the_folders_of_the_trees_owner(self):
        # README's network-interface story: a root shell at the top of a plain user's tree.
        tree = self.theirs("tree")
        runs = self.folder("tree/.kelu-sim/runs", uid=THEM, gid=THEM)
        elsewhere = self.folder("elsewhere", 0o755, THEM + 2, THEM + 2)
        with mock.patch.object(buildinfo, "SOURCE_DIR", tree):
            self.assertEqual(trust.check_folder(runs, "the folder"), runs)
            self.assertEqual(trust.check_folder(tree / ".kelu-sim" / "new", "the folder", missing_ok=True),
                             tree / ".kelu-sim" / "new")
        with self.assertRaises(trust.Untrusted):
            trust.check_folder(runs, "the folder")
        with mock.patch.object(buildinfo, "SOURCE_DIR", elsewhere):
            with self.assertRaises(trust.Untrusted):
                trust.check_folder(runs, "the folder")


class RunRefusalTest(OtherUserCase):
    """`run` refuses, before it starts anything or makes a folder, each place another user can change."""

    def setUp(self):
        super().setUp()
        self.marker = self.tmp / "started"
        self.sim = self.tmp / "fake-sim"
        self.sim.write_text("#!/bin/sh\ntouch %s\nexit 1\n" % self.marker)
        self.sim.chmod(0o755)

    def run_verb(self, *args):
        sim = [] if "--attach" in args else ["--sim", str(self.sim)]
        return kelu_host("run", *sim, "--hash", "0123abcd", "--socket-timeout", "5", *args)

    def test_each_folder_or_file_another_user_can_change_is_refused(self):
        theirs = self.theirs("p")
        in_theirs = self.folder("p/mine")
        world = self.theirs("world", 0o777)
        open_mine = self.folder("open-mine", 0o777)
        shared = self.folder("shared", 0o1777)
        mine = self.folder("mine")
        own_log = mine / "notes.txt"
        own_log.write_text("my notes\n")
        own_log.chmod(0o644)
        (mine / "log-link.txt").unlink(missing_ok=True)
        os.link(own_log, mine / "log-link.txt")
        flash = mine / "flash.bin"
        flash.write_bytes(b"")
        os.link(flash, mine / "other-name.bin")
        their_log = shared / "log.txt"
        their_log.write_text("theirs\n")
        os.chown(their_log, THEM, THEM)
        their_log.chmod(0o644)
        their_flash = shared / "flash.bin"
        their_flash.write_bytes(b"")
        os.chown(their_flash, THEM, THEM)
        their_flash.chmod(0o666)
        acl_base = self.folder("acl-base", 0o750)
        set_acl(acl_base, 0o750, [(ACL_USER, THEM, 7)])
        cases = [
            # (what, environment, cwd, arguments, what the line says, what must not have been made)
            ("a run folder in another user's folder", {}, mine, ["--run-dir", str(theirs / "run")],
             "belongs to another user", theirs / "run"),
            ("KELU_RUN_BASE another user's, open to all", {"KELU_RUN_BASE": str(world)}, mine, [],
             "KELU_RUN_BASE", world / "runs"),
            ("./.kelu-sim in a folder open to all", {}, open_mine, [], "writable by anyone",
             open_mine / ".kelu-sim"),
            ("./.kelu-sim another user's", {}, theirs, [], "belongs to another user", theirs / ".kelu-sim"),
            ("a log with a second link", {}, mine, ["--log", str(mine / "log-link.txt")], "has 2 links",
             mine / ".kelu-sim"),
            ("another user's log in a shared folder", {}, mine, ["--log", str(their_log)],
             "belongs to another user", mine / ".kelu-sim"),
            ("a flash with a second link", {}, mine, ["--flash", str(flash)], "has 2 links", mine / ".kelu-sim"),
            ("another user's flash in a shared folder", {}, mine, ["--flash", str(their_flash)],
             "belongs to another user", mine / ".kelu-sim"),
            ("a flash in another user's folder", {}, mine, ["--flash", str(theirs / "flash.bin")],
             "belongs to another user", theirs / "flash.bin"),
            ("--restart of a run folder in another user's", {}, mine, ["--restart", "--run-dir", str(in_theirs)],
             "%s belongs to another user" % theirs, in_theirs / "flash.bin"),
            ("--attach to a run folder in another user's", {}, mine, ["--attach", str(in_theirs)],
             "%s belongs to another user" % theirs, mine / ".kelu-sim"),
            ("KELU_RUN_BASE another user may write through an ACL entry", {"KELU_RUN_BASE": str(acl_base)}, mine,
             [], "%s is writable by uid %d through an ACL entry" % (acl_base, THEM), acl_base / "runs"),
        ]
        before = {p: (p.read_bytes(), os.stat(p).st_mode, os.stat(p).st_uid)
                  for p in (own_log, flash, their_log, their_flash)}
        for what, env, cwd, args, reason, absent in cases:
            with self.subTest(what):
                os.environ.pop(rundirs.BASE_ENV, None)
                os.environ.update(env)
                os.chdir(cwd)
                rc, out, err = self.run_verb(*args)
                self.assertEqual(rc, cli.EXIT_USAGE, out + err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(reason, err)
                self.assertFalse(os.path.lexists(absent), what)
                self.assertFalse(self.marker.exists(), "kelu-sim was started")
        self.assertEqual({p: (p.read_bytes(), os.stat(p).st_mode, os.stat(p).st_uid) for p in before}, before)

    def run_as_them(self, cwd, *args, gid=THEM, env=None, shell=None):
        """(exit status, standard error) of `run` as the other user, in `cwd`; with `shell`, a shell command
        that ends in running it (\"$@\")."""
        argv = [PYTHON, str(reachable_tool()), "run", "--sim", str(self.their_sim), "--hash", "0123abcd",
                "--socket-timeout", "5", *args]
        if shell is not None:
            argv = ["sh", "-c", shell + ' "$@"', "sh", *argv]
        proc = subprocess.run(as_them(gid) + argv, cwd=cwd, capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stderr

    def their_stand_in(self):
        """A stand-in for kelu-sim that the other user can run, and its mark of having been started."""
        marks = self.theirs("marks")
        self.their_marker = marks / "started"
        self.their_sim = marks / "fake-sim"
        self.their_sim.write_text("#!/bin/sh\ntouch %s\nexit 1\n" % self.their_marker)
        self.their_sim.chmod(0o755)

    def test_a_plain_user_in_a_tree_another_user_owns_is_refused_before_anything_starts(self):
        self.their_stand_in()
        tree = self.folder("tree", 0o755)  # root's, as an installed tree is
        kept = self.folder("kept", 0o755)
        self.folder("kept/.kelu-sim", 0o755)
        base = self.folder("base", 0o755)
        cases = [
            # (what, the folder it runs in, the environment, the folder named, what must not have been made)
            ("no base yet, in a tree root owns", tree, {}, tree, tree / ".kelu-sim"),
            ("a base root made there", kept, {}, kept / ".kelu-sim", kept / ".kelu-sim" / "runs"),
            ("KELU_RUN_BASE a folder of root's", tree, {"KELU_RUN_BASE": str(base)}, base, base / "runs"),
        ]
        for what, cwd, env, named, absent in cases:
            with self.subTest(what):
                rc, err = self.run_as_them(cwd, env=env)
                self.assertEqual(rc, cli.EXIT_USAGE, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn("%s is not writable by you (its owner root (uid 0), mode 0755)" % named, err)
                self.assertIn("export KELU_RUN_BASE=$(mktemp -d)", err)
                self.assertFalse(os.path.lexists(absent), what)
                self.assertFalse(self.their_marker.exists(), "kelu-sim was started")

    def test_a_home_its_group_may_write_is_refused_with_a_fix_that_works(self):
        # A team's machine: the user's home 2775, its group shared with the team.
        self.their_stand_in()
        team, gid = Accounts(self).group("team")
        home = self.folder("home", 0o2775, THEM, gid)
        own_base = self.folder("home/kelu-runs", 0o700, THEM, gid)
        line = ("kelu-host run: refused the run folders' base {base}: {home} is writable by its group {team} (gid "
                "{gid}) (mode 2775); every folder up to / must pass; fix: `chmod g-w {home}`, or use a base "
                "outside it: `export KELU_RUN_BASE=$(mktemp -d)`; nothing started\n")
        for base, env in ((".kelu-sim", {}), (own_base, {"KELU_RUN_BASE": str(own_base)})):
            with self.subTest(base=str(base)):
                rc, err = self.run_as_them(home, gid=gid, env=env)
                self.assertEqual((rc, err), (cli.EXIT_USAGE, line.format(base=base, home=home, team=team, gid=gid)))
                self.assertEqual(sorted(p.name for p in home.iterdir()), ["kelu-runs"])
                self.assertEqual(list(own_base.iterdir()), [])
        # Doing as it says: the run starts (the stand-in for kelu-sim ends at once).
        for fix in ("export KELU_RUN_BASE=$(mktemp -d);", "chmod g-w %s &&" % home):
            with self.subTest(fix):
                rc, err = self.run_as_them(home, gid=gid, shell=fix)
                self.assertTrue(self.their_marker.exists(), err)
                self.their_marker.unlink()

    def test_a_root_shell_in_a_plain_users_tree_runs_there(self):
        tree = self.theirs("tree")
        os.chdir(tree)
        with mock.patch.object(buildinfo, "SOURCE_DIR", tree):
            rc, out, err = self.run_verb()
        self.assertTrue(self.marker.exists(), out + err)
        self.assertTrue((tree / ".kelu-sim" / "runs").is_dir())
        self.assertEqual(rc, cli.EXIT_USAGE, out + err)  # the stand-in for kelu-sim ends at once


class SwappedRunFolderTest(OtherUserCase):
    """Another user who renames the run folder away once it has been checked, and puts one of theirs in its
    place, gets a run refused in one line, and nothing of the run in their folder."""

    setUp_run = test_cli.RunTest.setUp
    _restore_env = test_cli.RunTest._restore_env

    def setUp(self):
        super().setUp()
        self.setUp_run()

    def test_a_folder_swapped_after_its_check_is_refused_in_one_line(self):
        moments = [
            # (when, what the swap follows)
            ("before run.json is written", "_plan"),
            ("after kelu-sim started, at the daemon's start", "open_link"),
        ]
        for when, after in moments:
            with self.subTest(when):
                run_dir = self.tmp / after
                original = getattr(run_verb, after)

                def swapped(*args, original=original, run_dir=run_dir, **kwargs):
                    result = original(*args, **kwargs)
                    run_dir.rename(run_dir.with_name(run_dir.name + ".away"))
                    run_dir.mkdir(0o755)
                    os.chown(run_dir, THEM, THEM)
                    return result

                with mock.patch.object(run_verb, after, swapped):
                    # A traceback of the run's own would end the test here (the run is in this process); the
                    # stand-in for kelu-sim may print its own on the run's output as its link is cut.
                    rc, out, err = kelu_host("run", "--sim", str(self.sim), "--build-dir", str(self.build),
                                             "--run-dir", str(run_dir), "--heartbeat", "0", "--duration", "30")
                self.assertEqual(rc, cli.EXIT_USAGE, out + err)
                refusals = [line for line in (out + err).splitlines()
                            if "refused the run folder %s: " % run_dir in line]
                self.assertEqual(len(refusals), 1, out + err)
                self.assertIn("another folder has taken its name since it was checked", refusals[0])
                self.assertEqual(list(run_dir.iterdir()), [])


class AppendedFileTest(OtherUserCase):
    def test_a_file_appended_to_is_refused_unchanged_when_another_could_reach_it(self):
        mine = self.folder("mine")
        shared = self.folder("shared", 0o1777)
        own = mine / "notes.txt"
        own.write_text("my notes\n")
        own.chmod(0o644)
        os.link(own, mine / "second-name.txt")
        theirs = shared / "log.txt"
        theirs.write_text("theirs\n")
        os.chown(theirs, THEM, THEM)
        theirs.chmod(0o644)
        for what, path, reason in (("a second link", mine / "second-name.txt", "has 2 links"),
                                   ("another user's file", theirs, "belongs to another user")):
            for append in (False, True):
                with self.subTest(what, append=append):
                    self.assertIn(reason, files.appended_problem(path))
                    with self.assertRaises(OSError) as caught:
                        files.open_appended(path, append)
                    self.assertIn(reason, caught.exception.strerror)
        self.assertEqual((own.read_text(), oct(own.stat().st_mode & 0o777)), ("my notes\n", "0o644"))
        self.assertEqual((theirs.read_text(), oct(theirs.stat().st_mode & 0o777), theirs.stat().st_uid),
                         ("theirs\n", "0o644", THEM))


class DotDotTest(OtherUserCase):
    """A path with a link and .. after it: the kernel takes X/.. from where X leads, and so must the check."""

    def test_a_file_is_written_where_its_folder_was_checked(self):
        mine = self.folder("mine")
        theirs = self.theirs("theirs")
        self.theirs("theirs/sub")
        (mine / "X").symlink_to(theirs / "sub")  # X/.. is their folder, not mine
        self.folder("mine/a/b")
        (mine / "Y").symlink_to(mine / "a" / "b")  # Y/.. is mine/a
        refused = mine / "X" / ".." / "store.bin"
        taken = mine / "Y" / ".." / "store.bin"
        writers = [
            ("written whole", lambda path: files.write_whole(str(path), b"keys"), ValueError,
             lambda path: files.target_problem(str(path))),
            ("appended to", lambda path: files.open_appended(path).close(), OSError, files.appended_problem),
        ]
        for what, write, error, problem in writers:
            with self.subTest(what):
                self.assertIn("%s belongs to another user" % theirs, problem(refused))
                with self.assertRaises(error) as caught:
                    write(refused)
                self.assertIn("%s belongs to another user" % theirs, str(caught.exception))
                self.assertEqual(sorted(p.name for p in theirs.iterdir()), ["sub"])
                self.assertIsNone(problem(taken))
                write(taken)
                self.assertEqual(oct((mine / "a" / "store.bin").stat().st_mode & 0o777), "0o600")
                self.assertFalse((mine / "store.bin").exists())
                (mine / "a" / "store.bin").unlink()


class OutFolderTest(OtherUserCase):
    def setUp(self):
        super().setUp()
        stand_in(self)

    def test_an_out_through_a_link_to_another_users_folder_is_refused(self):
        theirs = self.theirs("theirs")
        (theirs / "root.pem").write_text("their root\n")
        (theirs / "cert.der").write_text("their cert\n")
        mine = self.folder("mine")
        link = mine / "link"
        link.symlink_to(theirs)
        cases = [
            ("provision-dev --out LINK", ["provision-dev", "--replace", "--out", str(link)]),
            ("tls cert --out LINK/cert.der", ["tls", "cert", "device", "--out", str(link / "cert.der")]),
            ("tls cert --out in their folder", ["tls", "cert", "device", "--out", str(theirs / "cert.der")]),
        ]
        for what, argv in cases:
            with self.subTest(what):
                rc, out, err = kelu_host(*argv)
                self.assertEqual(rc, cli.EXIT_USAGE, out + err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn("%s belongs to another user" % theirs, err)
        self.assertEqual(sorted(p.name for p in theirs.iterdir()), ["cert.der", "root.pem"])
        self.assertEqual((theirs / "root.pem").read_text(), "their root\n")
        self.assertEqual((theirs / "cert.der").read_text(), "their cert\n")
        self.assertEqual(provision_dev.out_problem(str(mine / "new")), None)


class PlantedSocketTest(OtherUserCase):
    """Every verb's client, and the daemon's clock of the device, checks the socket file and the process serving
    it before it sends a byte."""

    VERBS = [
        # (the verb's words, the socket it talks to, its standard input[, FOUND: the verb is given no run
        # folder and finds it where KELU_RUN_BASE's `current` points])
        (["status"], "host.sock", b""),
        (["wifi", "connect", "Home", "--passphrase-stdin"], "host.sock", b"the pass-phrase\n"),
        (["restore", "{backup}"], "host.sock", b""),
        (["board", "button", "Ok", "click"], "control.sock", b""),
        (["lights", "--watch", "--duration", "1"], "control.sock", b""),
        (["phone", "scan"], "ble.sock", b""),
        (["controller", "state"], "matter.sock", b""),
        # The link's own client, then monitor's, which looks for a link socket that takes a connection.
        (["monitor", "--hash", "0123abcd", "--duration", "1"], "link.sock", b""),
        (["monitor", "--hash", "0123abcd", "--duration", "1"], "link.sock", b"", FOUND),
        # The daemon's clock of the device, which asks the control socket for the time.
        (CLOCK, "control.sock", b""),
    ]

    def setUp(self):
        super().setUp()
        self.backup = self.tmp / "erased.bin"
        self.backup.write_bytes(b"\xff" * 20480)

    def serve(self, path, listener_uid):
        """A listener on the socket `path`, made by root, listened on by listener_uid; its process."""
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(str(path))
        prefix = as_them() if listener_uid == THEM else []
        # The system's Python: the other user may not reach the one running the tests.
        proc = subprocess.Popen(prefix + [PYTHON, "-c", LISTENER, str(server.fileno())],
                                pass_fds=(server.fileno(),), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(self.end, proc)
        return proc

    def end(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()

    def heard(self, proc, path):
        """What the listener received, once it has taken every connection before this one."""
        for _ in range(100):
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(str(path))
                    s.sendall(b"END")
                break
            except ConnectionRefusedError:  # not listening yet
                subprocess.run(["sleep", "0.05"])
        out, _ = proc.communicate(timeout=60)
        return out

    def planted(self, kind, name):
        """(the run folder to give, the environment, the socket's path, who serves it) for one way of
        planting."""
        if kind == "their run folder":
            run = self.theirs("p/run", 0o700)
            os.chown(run.parent, THEM, THEM)
            return ["--run-dir", str(run)], {}, run / name, THEM
        if kind == "their KELU_RUN_BASE":
            base = self.theirs("base", 0o777)
            run = self.theirs("base/r", 0o755)
            (base / "current").symlink_to(run)
            return [], {"KELU_RUN_BASE": str(base)}, run / name, THEM
        if kind == "their socket file":
            run = self.folder("run")
            return ["--run-dir", str(run)], {}, run / name, 0
        if kind == "their process":
            run = self.folder("run")
            return ["--run-dir", str(run)], {}, run / name, THEM
        raise AssertionError(kind)

    def found(self, run_dir, env):
        """The run folder given as --run-dir, named instead by `current` in a base of mine as KELU_RUN_BASE."""
        if not run_dir:
            return run_dir, env
        base = self.folder("my-base")
        (base / "current").symlink_to(run_dir[1])
        return [], dict(env, KELU_RUN_BASE=str(base))

    def clock_refusal(self, path):
        """What the daemon's clock makes of the control socket `path`, as a verb's would be: (EXIT_USAGE once it
        refused the socket, sending nothing, else None; its one-line reason)."""
        clock = DeviceClock(path, DeviceSilence(), period=0.05).start()
        try:
            deadline = time.monotonic() + 30
            while "uid %d" % THEM not in (clock.error or "") and time.monotonic() < deadline:
                time.sleep(0.02)
            return cli.EXIT_USAGE if "nothing sent" in (clock.error or "") else None, clock.error or ""
        finally:
            clock.close()

    def test_no_verb_sends_a_byte_to_a_socket_another_user_planted_or_serves(self):
        for kind in ("their run folder", "their KELU_RUN_BASE", "their socket file", "their process"):
            for words, name, stdin, *how in self.VERBS:
                with self.subTest(kind, verb=" ".join(words[:2]), how=how):
                    for entry in list(self.tmp.iterdir()):
                        if entry != self.backup:
                            subprocess.run(["rm", "-rf", str(entry)], check=True)
                    run_dir, env, path, uid = self.planted(kind, name)
                    if how == [FOUND]:
                        run_dir, env = self.found(run_dir, env)
                    proc = self.serve(path, uid)
                    os.chown(path, THEM if kind != "their process" else 0, THEM)
                    if words is CLOCK:
                        status, err = self.clock_refusal(path)
                    else:
                        argv = [w.format(backup=self.backup) for w in words]
                        result = subprocess.run([str(TOOL), argv[0], *run_dir, *argv[1:]], input=stdin,
                                                capture_output=True, env=dict(os.environ, **env), timeout=120)
                        status, err = result.returncode, result.stderr.decode(errors="replace")
                    got = self.heard(proc, path)
                    self.assertEqual(got, b"", err)
                    self.assertEqual(status, cli.EXIT_USAGE, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertIn(name, err)
                    self.assertIn("uid %d" % THEM, err)


if __name__ == "__main__":
    unittest.main()

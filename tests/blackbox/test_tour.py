"""The README's tour run as written: each story's commands typed into one shell at the top of the tree, as a
new user would type them, each command's output checked against what the README shows for it. A README
that drifts from the code fails here. Runs on the tree the test run has built; run folders go to a folder
of the test's own (KELU_RUN_BASE), so a user's own runs are untouched. A story with commands typed as root
(the bridge) runs its shell inside a network namespace the test makes and removes, so that its devices and
addresses stay off the machine's own networks, and is skipped where namespaces cannot be made."""

import os
import re
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from tests.blackbox.support import tour
from tests.blackbox.support.host_daemon import SOURCE_DIR, process_ended
from tests.blackbox.support.netns import Namespace, tap_unavailable
from tests.blackbox.support.simulator import PRODUCT_IMAGE, build_dir
from tests.blackbox.support.prerequisites import image_missing, program_missing, require_now, requires, skip_for_machine

COMMAND_BOUND = 240.0  # one step on a slow, loaded machine: a connect tries three times
# How fast a person types, in characters a second: a step that shows what an earlier one set going (a light
# blinking for so long) must still show it after a person has typed it.
TYPING_PACE = 6.0


class Terminal:
    """One bash reading commands as a terminal would give them; each command's output (stdout and
    stderr together) and exit status come back through a marker line it prints after the command."""

    def __init__(self, env, prefix=()):
        self.marker = "TOUR-%s" % uuid.uuid4().hex
        self.proc = subprocess.Popen([*prefix, "bash", "--norc", "--noprofile"], cwd=SOURCE_DIR, env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def run(self, command, timeout):
        """(exit status, output) of one command."""
        with self.cond:
            start = len(self.lines)
        # The status is kept before the line end that puts the marker on a line of its own.
        self.proc.stdin.write("%s\ntour_status=$?; echo; echo %s $tour_status\n" % (command, self.marker))
        self.proc.stdin.flush()
        with self.cond:
            ok = self.cond.wait_for(lambda: any(l is None or l.startswith(self.marker)
                                                for l in self.lines[start:]), timeout)
            got = self.lines[start:]
        if not ok:
            raise AssertionError("`%s` did not end within %g s; it printed:\n%s"
                                 % (command, timeout, "".join(l for l in got if l)))
        end = next(i for i, l in enumerate(got) if l is None or l.startswith(self.marker))
        if got[end] is None:
            raise AssertionError("the shell ended during `%s`" % command)
        status = int(got[end].split()[1])
        output = "".join(got[:end])
        # Less the line end the marker's echo added, unless the command's last line lacked one.
        return status, output[:-1] if output.endswith("\n\n") or output == "\n" else output

    def close(self):
        """Ends the shell and what it left running in the background, as closing a terminal does."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        for sig in ("TERM", "KILL"):
            subprocess.run(["pkill", "-%s" % sig, "-s", str(self.proc.pid)], check=False)
            try:
                self.proc.wait(timeout=10)
                break
            except subprocess.TimeoutExpired:
                continue
        self.reader.join(timeout=5)
        self.proc.stdout.close()


def readme_stories():
    return tour.parse((SOURCE_DIR / "README.md").read_text())


class TourParserTest(unittest.TestCase):
    """The parser and matcher the tour test stands on: a wrong command or outcome must fail."""

    SAMPLE = "\n".join([
        "# Title", "", "## Tour", "", "### 1. First", "", "```console",
        "$ tools/kelu-host run &", "$ tools/kelu-host status \\", "    --wait 30", "state  synchronised ...",
        "...", "heartbeat ...", "```", "", "```sh", "$ not a tour block", "```", "### 2. Second",
        "```console", "$ echo hi", "hi", "# ip link", "1: lo: ...", "```", "", "## Next", "```console",
        "$ not in the tour", "```", ""])

    def test_parse_reads_stories_commands_and_shown_lines(self):
        stories = tour.parse(self.SAMPLE)
        self.assertEqual([s.title for s in stories], ["1. First", "2. Second"])
        first = stories[0].steps
        self.assertEqual([(s.command, s.background, s.root) for s in first],
                         [("tools/kelu-host run", True, False), ("tools/kelu-host status --wait 30", False, False)])
        self.assertEqual(first[1].shown, ["state  synchronised ...", "...", "heartbeat ..."])
        second = stories[1].steps
        self.assertEqual([(s.command, s.root) for s in second],
                         [("echo hi", False), ("ip link", True)])
        self.assertEqual(second[1].shown, ["1: lo: ..."])
        self.assertEqual([s.needs_root for s in stories], [False, True])

    def test_matcher_needs_every_shown_line_in_order_as_a_whole_line(self):
        output = "state  synchronised since 1.2 s\nchannels 0-10\nheartbeat 3 s ago\n"
        cases = [
            (["state  synchronised ...", "...", "heartbeat ..."], None),
            (["heartbeat ...", "state  synchronised ..."], "state  synchronised ..."),
            (["state  stopped ..."], "state  stopped ..."),
            (["synchronised"], "synchronised"),  # a part of a line is not the line
            (["channels 0-10"], None),
        ]
        for shown, missing in cases:
            with self.subTest(shown=shown):
                self.assertEqual(tour.unmatched(shown, output), missing)


class TerminalTest(unittest.TestCase):
    """The shell the stories are typed into: a failing command must show as failing, whatever it printed."""

    def test_status_and_output_of_each_command(self):
        terminal = Terminal(dict(os.environ))
        self.addCleanup(terminal.close)
        cases = [
            ("echo hi", 0, "hi\n"),
            ("printf 'no line end'", 0, "no line end\n"),
            ("echo shown but failed; false", 1, "shown but failed\n"),
            ("sh -c 'exit 3'", 3, ""),
            ("cd tools && pwd && cd ..", 0, "%s\n" % (SOURCE_DIR / "tools")),
        ]
        for command, status, output in cases:
            with self.subTest(command=command):
                self.assertEqual(terminal.run(command, COMMAND_BOUND), (status, output))


@requires(image_missing(PRODUCT_IMAGE))
class TourTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.stories = readme_stories()

    def setUp(self):
        self.base = tempfile.TemporaryDirectory(prefix="kelu-tour-")
        self.addCleanup(self.base.cleanup)
        self.env = dict(os.environ)
        self.env.update(KELU_RUN_BASE=self.base.name, KELU_BINARY_DIR=str(build_dir().resolve()), NO_COLOR="1",
                        TERM="dumb")

    def open_terminal(self, story, network=None):
        """The story's shell; one typed as root gets a network namespace of the test's own around it, with
        `network` (address, gateway) on an interface of its own when given, as a machine on it has."""
        prefix = ()
        if story.needs_root:
            require_now(self, program_missing("ip", "iproute2"))
            skip_for_machine(self, tap_unavailable())
            namespace = Namespace("kelu-tour")
            self.addCleanup(namespace.close)
            if network:
                namespace.add_network("eth9", *network)
            # Namespaces the story's commands made go too, also when it fails (after the shell has ended).
            self.addCleanup(self.remove_namespaces_named, story)
            prefix = namespace.prefix
        self.terminal = Terminal(self.env, prefix)
        self.addCleanup(self.terminal.close)

    def background_output(self, story):
        text = ""
        for step in story.steps:
            try:
                with open(getattr(step, "output_path", "")) as f:
                    text += f.read()
            except FileNotFoundError:
                continue
        return text

    def namespaces_named(self, story):
        """The network namespaces that the story's background commands made (as they say) and that exist:
        only those, never one that a clash message names."""
        named = set(re.findall(r"\binside the namespace ([\w.-]*\w)", self.background_output(story)))
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
        return named & set(listed)

    def remove_namespaces_named(self, story):
        for name in self.namespaces_named(story):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)

    def story(self, number):
        prefix = "%d. " % number
        for story in self.stories:
            if story.title.startswith(prefix):
                return story
        self.fail("the README's tour has no story %d" % number)

    def play(self, number, needs=(), network=None, typed_by_hand=()):
        """Types the story's commands one after the other; a command that starts with one of typed_by_hand
        comes only as late as a person typing it would bring it."""
        for program in needs:
            require_now(self, program_missing(program))
        story = self.story(number)
        self.assertTrue(story.steps, "story %r has no commands" % story.title)
        self.open_terminal(story, network)
        pending = []  # background steps whose shown lines are still to be checked
        for index, step in enumerate(story.steps):
            where = "README line %d, `%s`" % (step.line, step.command)
            if index == len(story.steps) - 1:
                for earlier in pending:
                    self.wait_output(earlier, all_lines=True)
                pending = []
            if step.background:
                self.start_background(step, where)
                if step.shown:
                    pending.append(step)
                continue
            if step.command.startswith(typed_by_hand):
                time.sleep(len(step.command) / TYPING_PACE)
            status, output = self.terminal.run(step.command, COMMAND_BOUND)
            self.assertEqual(status, 0, "%s exited %d:\n%s" % (where, status, output))
            missing = tour.unmatched(step.shown, output)
            self.assertIsNone(missing, "%s: no line %r in its output:\n%s" % (where, missing, output))
        for earlier in pending:
            self.wait_output(earlier, all_lines=True)
        return story

    def start_background(self, step, where):
        """A second terminal: the command's output goes to a file; the first line the README shows for it
        is waited for before the story goes on (a verb that says it is listening, say)."""
        if ">" in step.command:
            self.assertFalse(step.shown, "%s: shown lines of a command whose output goes to a file" % where)
            status, output = self.terminal.run("%s &" % step.command, COMMAND_BOUND)
        else:
            step.output_path = os.path.join(self.base.name, "background-%d.txt" % step.line)
            status, output = self.terminal.run('%s > %s 2>&1 & echo "background $!"'
                                               % (step.command, step.output_path), COMMAND_BOUND)
            started = re.search(r"^background (\d+)$", output, re.M)
            step.pid = int(started.group(1)) if started else None
        self.assertEqual(status, 0, "%s could not start:\n%s" % (where, output))
        if step.shown:
            self.wait_output(step, all_lines=False)

    def wait_output(self, step, all_lines):
        """Waits until a background command has printed its first shown line (or all of them, in order); one
        that has ended without them fails at once."""
        first = next((l for l in step.shown if l.strip() != "..."), None)
        shown = step.shown if all_lines else [first]
        deadline = time.monotonic() + COMMAND_BOUND
        while True:
            ended = step.pid is not None and process_ended(step.pid)  # before the read: its last lines are in
            try:
                with open(step.output_path) as f:
                    output = f.read()
            except FileNotFoundError:
                output = ""
            missing = tour.unmatched(shown, output)
            if missing is None:
                return
            if ended or time.monotonic() > deadline:
                self.fail("README line %d, `%s` (in the background%s): no line %r in its output:\n%s"
                          % (step.line, step.command, ", ended" if ended else "", missing, output))
            time.sleep(0.05)

    def test_story_1_wifi_from_a_scenario_file(self):
        self.play(1)

    def play_story_2(self, network, addresses):
        story = self.play(2, needs=("ip", "ping"), network=network)
        # The story's stop ended the device; the peer's script ends with it and takes its namespace along.
        deadline = time.monotonic() + COMMAND_BOUND
        while "removed the namespace" not in self.background_output(story):
            if time.monotonic() > deadline:
                self.fail("the bridge's peer did not end after the story's stop:\n%s" % self.background_output(story))
            time.sleep(0.05)
        self.assertIn("carries the device's WifiData with %s\n" % addresses, self.background_output(story))
        self.assertEqual(self.namespaces_named(story), set())

    def test_story_2_the_device_as_this_machines_network_interface(self):
        self.play_story_2(None, "192.0.2.2/24: ping 192.0.2.1")

    def test_story_2_on_a_machine_whose_network_is_the_default_range(self):
        # Its own interface at 192.0.2.2/24, its gateway at .1: the story takes the next range and says so.
        self.play_story_2(("192.0.2.2/24", "192.0.2.1"), "198.51.100.2/24: ping 198.51.100.1")

    def test_story_3_a_tls_identity_checked_with_openssl_backup_and_restore(self):
        self.play(3, needs=("openssl",))

    def test_story_4_the_matter_light_commissioned_switched_and_identifying(self):
        # The light's colours come after a person has typed the watch, as long as identify is asked for.
        self.play(4, needs=("openssl",), typed_by_hand=("tools/kelu-host lights --watch",))

    def test_story_6_buttons_encoder_switch_and_the_status_light(self):
        self.play(6)

    def test_story_5_a_phone_pairs_and_reconnects_after_a_restart(self):
        self.play(5)

"""The README's tour as data: its stories, their commands and the output each command shows.

The tour is written for a person at a terminal, in `console` blocks:

    $ tools/kelu-host wifi status
    connected  bssid 02:00:00:00:00:01  channel 6  rssi -45 dBm

A line starting with `$ ` is a command (`# `: a command typed as root; a trailing `\\` joins the next
line to it), the lines after it are what it prints, and `...` in a shown line stands for any text (a line
of its own `...`: any lines). A command ending in ` &` runs in the background for the rest of its story, as
a second terminal would: the lines shown under it are what it prints there, the first of them before the
story goes on (a verb saying that it listens), all of them by the story's last command. Shown lines are
checked in order against the command's output, each against a whole line, so the README states the
outcome of every step it gives, and a step that drifts from the code fails.
"""

import re
from dataclasses import dataclass, field

TOUR_HEADING = "## Tour"


@dataclass
class Step:
    command: str
    shown: list = field(default_factory=list)
    background: bool = False
    root: bool = False
    line: int = 0  # the command's line in the README, for failure reports


@dataclass
class Story:
    title: str
    steps: list = field(default_factory=list)

    @property
    def needs_root(self):
        return any(step.root for step in self.steps)


PROMPTS = {"$ ": False, "# ": True}  # the prompt, and whether the command is typed as root


def _section(text, heading):
    lines = text.splitlines()
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == heading)
    except StopIteration:
        raise ValueError("the README has no %r section" % heading)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return start, lines[start + 1:end]


def parse(text):
    """The stories of the README's tour, in order."""
    start, lines = _section(text, TOUR_HEADING)
    stories = []
    in_block = False
    step = None
    for offset, raw in enumerate(lines):
        number = start + 2 + offset
        if raw.startswith("```"):
            in_block = not in_block and raw.strip() == "```console"
            step = None
            continue
        if not in_block:
            if raw.startswith("### "):
                stories.append(Story(raw[4:].strip()))
            continue
        if not stories:
            raise ValueError("README line %d: a tour command before the first story" % number)
        if step is not None and step.command.endswith("\\"):
            step.command = step.command[:-1].rstrip() + " " + raw.strip()
        elif raw[:2] in PROMPTS:
            step = Step(raw[2:].strip(), line=number, root=PROMPTS[raw[:2]])
            stories[-1].steps.append(step)
        elif step is None:
            raise ValueError("README line %d: output shown before any command" % number)
        else:
            step.shown.append(raw.rstrip())
            continue
        if step.command.endswith(" &"):
            step.command = step.command[:-2].rstrip()
            step.background = True
    return stories


def _pattern(shown):
    parts = [re.escape(p) for p in shown.strip().split("...")]
    return re.compile(r"\s*" + ".*".join(parts) + r"\s*")


def unmatched(shown, output):
    """The first shown line that the output does not have (in order), or None when all are there."""
    lines = [l.rstrip() for l in output.splitlines()]
    at = 0
    for want in shown:
        if want.strip() == "...":
            continue
        pattern = _pattern(want)
        while at < len(lines) and not pattern.fullmatch(lines[at]):
            at += 1
        if at == len(lines):
            return want
        at += 1
    return None

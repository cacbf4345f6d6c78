"""The pages a user is sent to exist and say what they are said to say: every verb that `kelu-host --help`
lists has its entry in docs/host-tool.md, every link of the README and of docs/ reaches a file (and its
heading, when it names one), and every page or section that the firmware's shell or the host tool prints
as a reference is there."""

import argparse
import re
import unittest
from pathlib import Path

from kelu_host import cli

TREE = Path(__file__).resolve().parents[3]
HOST_TOOL_PAGE = TREE / "docs" / "host-tool.md"

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
# "docs/shell.md", optionally with ', section "Name"' after it, inside a printed string.
REFERENCE = re.compile(r'((?:docs/)?[\w.-]+\.md)(?:, section \\?"([^"\\]+)\\?")?')


def heading_anchor(heading):
    """The anchor a Markdown renderer makes of a heading: lower case, punctuation dropped, spaces to dashes."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def headings(path):
    return [line.lstrip("#").strip() for line in path.read_text().splitlines() if re.match(r"#{1,6} ", line)]


def verbs_in_help():
    parser = cli.build_parser()
    sub = next(a for a in parser._actions if a.dest == "verb")
    return sorted(sub.choices)


def options_in_help(parser=None, path=()):
    """(verb path, option) of every documented option of every verb, by its long name."""
    parser = parser or cli.build_parser()
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                yield from options_in_help(sub, path + (name,))
        elif action.option_strings and not isinstance(action, argparse._HelpAction) and \
                action.help is not argparse.SUPPRESS:
            longs = [o for o in action.option_strings if o.startswith("--")]
            yield " ".join(path), (longs or action.option_strings)[0]


def options_named(page_text):
    """The options the page names (`--text`, `run --restart --matter`, `-c`)."""
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", page_text))


def entry_verbs(page_text):
    """The verbs that a bullet of the page leads with: `- \\`verb ...\\``, `- \\`a\\`, \\`b\\` and \\`c\\` ...`."""
    found = set()
    for line in page_text.splitlines():
        lead = re.match(r"- ((?:`[^`]+`(?:'s)?(?:, | and )?)+)", line)
        if lead:
            found.update(name.split()[0] for name in re.findall(r"`([^`]+)`", lead.group(1)))
    return found


def synopsis_verbs(page_text):
    return set(re.findall(r"^tools/kelu-host (\S+)", page_text, re.M))


def broken_links(page):
    """(link, why) for each link of the page that reaches no file, or no heading of it."""
    broken = []
    for target in LINK.findall(page.read_text()):
        if re.match(r"[a-z]+://", target):
            continue
        path, _, anchor = target.partition("#")
        where = (page.parent / path).resolve() if path else page
        if not where.exists():
            broken.append((target, "no file %s" % where))
        elif anchor and anchor not in [heading_anchor(h) for h in headings(where)]:
            broken.append((target, "no heading %r in %s" % (anchor, where.name)))
    return broken


def broken_references(text):
    """(reference, why) for each page (and section) named in the text that the tree lacks."""
    broken = []
    for page, section in REFERENCE.findall(text):
        where = TREE / page
        if not where.exists():
            broken.append((page, "no file %s" % where))
        elif section and section not in headings(where):
            broken.append(("%s, section %s" % (page, section), "no such heading in %s" % page))
    return broken


class DocsTest(unittest.TestCase):
    def test_every_verb_of_the_help_has_its_synopsis_and_entry_in_the_host_tool_page(self):
        page = HOST_TOOL_PAGE.read_text()
        for verb in verbs_in_help():
            with self.subTest(verb=verb):
                self.assertIn(verb, synopsis_verbs(page), "no `tools/kelu-host %s` line in the synopsis" % verb)
                self.assertIn(verb, entry_verbs(page), "no bullet of docs/host-tool.md leads with `%s`" % verb)

    def test_every_option_of_every_verb_is_in_the_host_tool_page(self):
        named = options_named(HOST_TOOL_PAGE.read_text())
        for verb, option in options_in_help():
            with self.subTest(verb=verb, option=option):
                self.assertIn(option, named, "docs/host-tool.md names no `%s` (of %s)" % (option, verb))

    def test_every_link_of_the_readme_and_the_docs_reaches_its_page(self):
        pages = [TREE / "README.md", TREE / "tools" / "kelu_host" / "README.md"] + sorted((TREE / "docs").glob("*.md"))
        for page in pages:
            with self.subTest(page=page.name):
                self.assertEqual(broken_links(page), [])

    def test_every_page_the_firmware_or_the_host_tool_prints_exists(self):
        sources = [TREE / "lib" / "cli" / "shell" / "cli_shell.cpp"] + sorted((TREE / "tools").rglob("*.py"))
        sources += [p for p in sorted((TREE / "scripts").iterdir()) if p.is_file()]
        for source in sources:
            with self.subTest(source=str(source.relative_to(TREE))):
                self.assertEqual(broken_references(source.read_text()), [])

    def test_the_checks_find_what_is_missing(self):
        cases = [
            (broken_references('printf("Find out more: %s", "README.md, section \\"Shell\\"")'),
             [("README.md, section Shell", "no such heading in README.md")]),
            (broken_references('"docs/nowhere.md"'), [("docs/nowhere.md", "no file %s" % (TREE / "docs/nowhere.md"))]),
            (broken_references('"docs/shell.md, section \\"The shell over the link\\""'), []),
            (sorted(options_named("`run --restart --matter` and `phone write --text`, a-b, -c")),
             ["--matter", "--restart", "--text", "-c"]),
            (sorted(entry_verbs("- `backup FILE`, `restore FILE` and `wipe` work\n- `info`'s x\n- not `phone`")),
             ["backup", "info", "restore", "wipe"]),
            (heading_anchor("The BLE air: `ble.sock`"), "the-ble-air-blesock"),
        ]
        for got, want in cases:
            with self.subTest(want=want):
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()

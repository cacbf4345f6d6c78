"""What a black-box test needs before it can run, and what happens when something is missing.

A missing prerequisite that the project builds or installs (a simulator image, openssl, python3-cryptography,
tmux) fails the test and says what is missing: a run that did not run must never look like a passed one. A
developer who runs one file by hand on a half-built tree asks for skips instead, with ALLOW_SKIP=1 in the
environment (scripts/test and CI never set it).

A property of the machine that the project cannot install (no root, no network namespaces) skips the test
always, and its reason starts with MACHINE, so that scripts/test lists such cases apart from the others.
"""

import functools
import importlib.util
import os
import shutil
import sys
import unittest

from tests.blackbox.support.simulator import PRODUCT_IMAGE, kelu_sim_path

ALLOW_SKIP = "KELU_TEST_ALLOW_SKIP"
MACHINE = "this machine: "


def skips_allowed():
    return os.environ.get(ALLOW_SKIP) == "1"


def image_missing(image=PRODUCT_IMAGE):
    """Why the simulator image cannot be started, or None when it is built."""
    path = kelu_sim_path(image)
    return None if path.exists() else "%s is not built (no %s)" % (image, path)


def program_missing(program, package=None):
    """Why a program the tests call is not there, or None when it is on PATH."""
    if shutil.which(program):
        return None
    return "%s is not installed (the Debian package %s; scripts/setup installs it)" % (program, package or program)


def module_missing(module, package):
    """Why a Python module is not importable by this interpreter, or None when it is."""
    if importlib.util.find_spec(module) is not None:
        return None
    return "the Python module %s is not installed for %s (the Debian package %s; scripts/setup installs it)" % (
        module, sys.executable, package)


def first(*reasons):
    """The first of several reasons that is not None."""
    return next((r for r in reasons if r), None)


def requires(*reasons):
    """A decorator for a test class or method: each of reasons is None or what is missing. With one missing,
    the class (or method) fails with the reason, or is skipped when the developer asked for skips."""
    reason = first(*reasons)

    def decorate(target):
        if reason is None:
            return target
        if skips_allowed():
            return unittest.skip(reason)(target)
        message = "missing prerequisite: %s (%s=1 skips instead)" % (reason, ALLOW_SKIP)
        if isinstance(target, type):
            def set_up_class(cls):
                raise unittest.TestCase.failureException(message)
            target.setUpClass = classmethod(set_up_class)
            # A machine's skip applied before this one does not hide the missing prerequisite.
            target.__unittest_skip__ = False
            return target

        @functools.wraps(target)
        def failing(self, *args, **kwargs):
            self.fail(message)
        failing.__unittest_skip__ = False
        return failing

    return decorate


def require_now(test, *reasons):
    """The same rule inside a running test: fails it (or skips it when asked) when a reason is not None."""
    reason = first(*reasons)
    if reason is None:
        return
    if skips_allowed():
        test.skipTest(reason)
    test.fail("missing prerequisite: %s (%s=1 skips instead)" % (reason, ALLOW_SKIP))


def machine_lacks(reason):
    """A decorator skipping a test class or method whose need is a property of the machine (reason not None):
    never a failure, listed by scripts/test as the machine's."""
    if reason is None:
        return lambda target: target
    return unittest.skip(MACHINE + reason)


def skip_for_machine(test, reason):
    """machine_lacks inside a running test."""
    if reason is not None:
        test.skipTest(MACHINE + reason)

"""A test that cannot run without something the machine lacks (a tool, root): under CI=true that is a
failure, because the test command installs and sets up everything it needs; elsewhere the test is skipped
with a message that says what was missing. The C++ tests have the same in prerequisite.h."""

import os
import unittest


def require(condition, what):
    """Fails (under CI=true) or skips the calling test when `condition` is false; `what` says what is missing."""
    if condition:
        return
    if os.environ.get("CI") == "true":
        raise AssertionError(f"missing prerequisite under CI: {what}")
    raise unittest.SkipTest(f"SKIPPED, missing prerequisite: {what}")

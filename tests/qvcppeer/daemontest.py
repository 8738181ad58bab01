"""Helpers shared by the tests that run a companion daemon against the agent
peer: waiting for a condition, a required program, a listening socket."""

import os
import shutil
import time
import unittest

IN_CI = os.environ.get("CI") == "true"


def need(program):
    """Skips the test when program is not installed; in CI that fails it."""
    if shutil.which(program) is None:
        if IN_CI:
            raise AssertionError(program + " is missing")
        raise unittest.SkipTest(program + " is not installed")


def wait_until(pred, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def listening(path):
    """Whether a UNIX socket is bound at path and listening (a worker may call
    listen() on the socket its supervisor bound, a moment after the fork)."""
    accept_con = 0x10000
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            if len(fields) >= 8 and fields[7] == path and int(fields[3], 16) & accept_con:
                return True
    return False

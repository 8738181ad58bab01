"""Helpers shared by the tests that run a companion daemon against the agent
peer: waiting for a condition, a required program, a listening socket."""

import atexit
import os
import shlex
import shutil
import signal
import tempfile
import time
import unittest

IN_CI = os.environ.get("CI") == "true"

# How long a test waits for something that is bound to happen (a line, an
# event, a listening socket, a process's end): an upper bound with room for a
# heavily loaded machine, which costs nothing when things are quick.
WAIT = 60.0


_reachable = {}


def for_other_accounts(path):
    """A copy of a file of this checkout where any account reaches it, for a
    run as another account (a checkout under a home of mode 0700 is out of its
    reach): a script as it is, a program of the build in bin/ with the build's
    own libraries in lib/ beside it. One copy of each, removed at exit."""
    path = os.path.realpath(path)
    if path in _reachable:
        return _reachable[path]
    if not _reachable:
        top = tempfile.mkdtemp(prefix="qvtest-shared.")
        os.chmod(top, 0o755)
        atexit.register(shutil.rmtree, top, True)
        _reachable[None] = top
    top = _reachable[None]
    with open(path, "rb") as f:
        program = f.read(4) == b"\x7fELF"
    if program:
        bin_dir, lib_dir = os.path.join(top, "bin"), os.path.join(top, "lib")
        if not os.path.isdir(lib_dir):
            # The run path is $ORIGIN/../lib, as in the build tree.
            os.makedirs(bin_dir, 0o755)
            built_libs = os.path.join(os.path.dirname(os.path.dirname(path)), "lib")
            shutil.copytree(built_libs, lib_dir, symlinks=True,
                            ignore=lambda d, names: [n for n in names if ".so" not in n])
            os.chmod(lib_dir, 0o755)
        copy = os.path.join(bin_dir, os.path.basename(path))
    else:
        copy = os.path.join(top, os.path.basename(path))
    shutil.copy2(path, copy)
    os.chmod(copy, 0o755 if program else 0o644)
    _reachable[path] = copy
    return copy


def private_tmpfs(dirs, keep, mode="0755"):
    """Shell lines (for a private mount namespace) that put a fresh tmpfs on
    each of dirs, like the C++ tests' privateTmpfsWrapper: an entry right
    below one of them that holds one of the paths in keep (the checkout, the
    build tree, a scratch directory) is bound back in at its own path, through
    a descriptor opened before the tmpfs hides its name."""
    quote = shlex.quote
    keep = [os.path.realpath(p) for p in keep]
    lines, fd = [], 3
    for d in dirs:
        d = os.path.realpath(d)
        entries = []
        for p in keep:
            if p.startswith(d + "/"):
                entry = d + "/" + p[len(d) + 1:].split("/")[0]
                if entry not in entries:
                    entries.append(entry)
        held = list(range(fd, fd + len(entries)))
        fd += len(entries)
        lines += ["exec %d<%s" % (n, quote(e)) for n, e in zip(held, entries)]
        lines.append("mount -t tmpfs -o mode=%s tmpfs %s" % (mode, quote(d)))
        for n, e in zip(held, entries):
            lines += ["mkdir -p " + quote(e), "mount --no-canonicalize --bind /proc/self/fd/%d %s" % (n, quote(e)),
                      "exec %d<&-" % n]
    return "\n".join(lines) + "\n"


def need(program):
    """Skips the test when program is not installed; in CI that fails it."""
    if shutil.which(program) is None:
        if IN_CI:
            raise AssertionError(program + " is missing")
        raise unittest.SkipTest(program + " is not installed")


def wait_until(pred, timeout=WAIT, what="condition"):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def int_until_end(proc, pause=0.0005):
    """SIGINT to proc, then again every pause seconds until it ends: a later
    INT meets every moment of its shutdown. Returns its return code."""
    deadline = time.monotonic() + WAIT
    # Only a process not yet reaped is signalled: its pid is still its own.
    while proc.poll() is None:
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for the end after SIGINT")
        proc.send_signal(signal.SIGINT)
        time.sleep(pause)
    return proc.returncode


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

#!/usr/bin/python3
"""What scripts/run shows a new user: demo.py against the built agent.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agentharness import certs_for_agent_tests  # noqa: E402


class Demo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Skips (or fails under CI) where the agent cannot run.
        shutil.rmtree(certs_for_agent_tests(), ignore_errors=True)

    def test_shows_what_it_promises(self):
        out = subprocess.run([sys.executable, os.path.join(HERE, "demo.py")], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        text = out.stdout
        self.assertIn("ALPN qvcp/1", text)
        command = re.search(r"agent -> QV\.ssh\.key\.list\.status .*", text)
        self.assertIsNotNone(command, text)
        self.assertIn('"success": true', command.group(0))
        # Every ERR line of the log tail is one the demo explains.
        tail = text[text.index("agent log ("):]
        explained = tail.splitlines()[-1]
        for line in tail.splitlines():
            if "[ERR]" not in line:
                continue
            if "dBus" in line:
                self.assertIn("no system bus", explained)
            elif "/etc/quelvane" in line:
                self.assertIn("no /etc/quelvane", explained)
            else:
                self.fail("unexplained error in the demo's log: " + line)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Checks the peer's own encoder and decoder against hand-made wire bytes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvcppeer  # noqa: E402


class WireForm(unittest.TestCase):
    def test_auth_packet(self):
        self.assertEqual(
            qvcppeer.encode({"cmd": "AUTH"}).hex(),
            "0c000400000000000000000002000000" + b"AUTH".hex(),
        )

    def test_flags_and_format(self):
        wire = qvcppeer.encode(
            {"cmd": "x", "text": "ab", "task": 0x01020304, "format": 0, "compressed": True,
             "final": False, "stream": True, "response": True, "version": 2}
        )
        self.assertEqual(wire[:16].hex(), "1300010002000000040302010" + "1000000")
        packet, used = qvcppeer.decode(wire + b"rest")
        self.assertEqual(used, len(wire))
        self.assertEqual(
            (packet["version"], packet["final"], packet["stream"], packet["response"], packet["format"],
             packet["compressed"], packet["task"], packet["cmd"], packet["data"]),
            (2, False, True, True, 0, True, 0x01020304, "x", "ab"),
        )

    def test_json_is_compact_and_sorted(self):
        wire = qvcppeer.encode({"cmd": "c", "data": {"b": 1, "a": "\u00e4"}})
        self.assertEqual(wire[17:], '{"a":"\u00e4","b":1}'.encode())

    def test_incomplete(self):
        wire = qvcppeer.encode({"cmd": "c", "fill": "z", "size": 70000})
        self.assertEqual(wire[4:8].hex(), "70110100")
        self.assertEqual(qvcppeer.decode(wire[:5]), (None, 0))
        self.assertEqual(qvcppeer.decode(wire[:-1]), (None, 0))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Checks the websocket server embedded in qvhttptest with python3-websockets,
a conforming RFC 6455 client written independently of ours.
Usage: websocket_checks.py PORT. Prints one line per check and exits non-zero
on the first failure."""

import asyncio
import json
import sys

import websockets

PORT = int(sys.argv[1])
URL = "ws://127.0.0.1:%d/ws" % PORT


def check(name, cond, detail=""):
    if not cond:
        print("FAIL %s %s" % (name, detail), flush=True)
        sys.exit(1)
    print("ok %s" % name, flush=True)


# How long a read waits for what is bound to come: room for a loaded machine.
WAIT = 60


async def call(ws, message):
    await ws.send(message if isinstance(message, (str, bytes, list)) else json.dumps(message))
    return await asyncio.wait_for(ws.recv(), WAIT)


async def main():
    async with websockets.connect(URL, close_timeout=WAIT) as ws:
        got = json.loads(await call(ws, {"cmd": "/echo/abc", "data": {"x": 1}}))
        check("direct command with its variable", got == {"cmd": "/echo/abc",
              "data": {"vars": {"name": "abc"}, "data": {"x": 1}}}, got)

        got = json.loads(await call(ws, {"cmd": "/queued/echo/a/b%20c", "data": [1, 2]}))
        check("queued command with **", got == {"cmd": "/queued/echo/a/b%20c",
              "data": {"vars": {"*": "a/b c"}, "data": [1, 2]}}, got)

        got = await call(ws, {"cmd": "/throw/ws"})
        check("WebsocketException answer",
              got == '{"cmd":"/throw/ws","data":{"detail":"websocket failure","success":false}}', got)
        got = await call(ws, {"cmd": "/throw/std"})
        check("other exception answer",
              got == '{"cmd":"/exception","data":{"detail":"plain failure","success":false}}', got)

        # A list is sent as one message in fragments.
        text = json.dumps({"cmd": "/echo/frag", "data": "ü" * 300})
        got = json.loads(await call(ws, [text[:7], text[7:200], text[200:]]))
        check("fragments arrive as one message", got["data"]["data"] == "ü" * 300, got)

        got = await call(ws, b"\x00\x01binary")
        check("binary message echoed", got == b"\x00\x01binary", got)

        # The waiter resolves only for a pong that carries the same payload.
        waiter = await ws.ping(b"ping-payload")
        await asyncio.wait_for(waiter, WAIT)
        check("ping payload comes back in the pong", True)

        await asyncio.wait_for(ws.close(1000), WAIT)
        await asyncio.wait_for(ws.wait_closed(), WAIT)
        check("close 1000 answered and the connection ended", ws.closed and ws.close_code in (1000, 1005),
              ws.close_code)

    try:
        async with websockets.connect(URL, origin="http://evil.test"):
            check("foreign origin refused", False)
    except websockets.exceptions.InvalidStatusCode as e:
        check("foreign origin refused", e.status_code == 403, e.status_code)
    async with websockets.connect(URL, origin="http://127.0.0.1:%d" % PORT) as ws:
        got = json.loads(await call(ws, {"cmd": "/echo/own"}))
        check("own origin accepted", got["cmd"] == "/echo/own", got)

    print("all ok", flush=True)


asyncio.run(main())

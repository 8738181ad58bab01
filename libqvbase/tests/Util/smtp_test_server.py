#!/usr/bin/python3
"""SMTP peer for the mail transport tests: STARTTLS required, AUTH LOGIN/PLAIN.

usage: smtp_test_server.py CERT KEY OUTDIR USER PASS
Listens on 127.0.0.1, port 0; prints "port N" once it accepts connections.
Each accepted message goes to OUTDIR/msg-N.eml exactly as received, its
envelope to OUTDIR/msg-N.env (JSON: from, to, user). Stops on SIGTERM.
"""
import asyncio
import itertools
import json
import os
import signal
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

cert, key, outdir, user, pw = sys.argv[1:6]
counter = itertools.count(1)


class Handler:
    async def handle_DATA(self, server, session, envelope):
        n = next(counter)
        base = os.path.join(outdir, "msg-%d" % n)
        env = {"from": envelope.mail_from, "to": envelope.rcpt_tos,
               "user": session.auth_data.login.decode() if session.auth_data else ""}
        with open(base + ".env", "w") as f:
            json.dump(env, f)
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 2.0.0 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (mechanism in ("LOGIN", "PLAIN") and isinstance(auth_data, LoginPassword)
          and auth_data.login == user.encode() and auth_data.password == pw.encode())
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.bind(("127.0.0.1", 0))
sock.listen(16)
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)


def factory():
    return SMTP(Handler(), hostname="localhost", tls_context=ctx, require_starttls=True,
                authenticator=authenticator, auth_required=True, auth_require_tls=True)


server = loop.run_until_complete(loop.create_server(factory, sock=sock))
loop.add_signal_handler(signal.SIGTERM, loop.stop)
print("port %d" % sock.getsockname()[1], flush=True)
loop.run_forever()

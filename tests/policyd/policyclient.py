#!/usr/bin/python3
"""An independent postfix policy-delegation client (standard library only).

The protocol: a request is lines "name=value" ended by an empty line; the
server answers each request with lines "name=value" ended by an empty line,
one answer per request, on a connection that carries many requests.
"""

import socket

# What postfix 3.7's smtpd sends for a RCPT TO of an authenticated client.
POSTFIX_37_REQUEST = [
    ("request", "smtpd_access_policy"),
    ("protocol_state", "RCPT"),
    ("protocol_name", "ESMTP"),
    ("client_address", "192.0.2.10"),
    ("client_name", "client.example.test"),
    ("client_port", "50012"),
    ("reverse_client_name", "client.example.test"),
    ("server_address", "192.0.2.1"),
    ("server_port", "587"),
    ("helo_name", "client.example.test"),
    ("sender", "alice@example.test"),
    ("recipient", "bob@example.org"),
    ("recipient_count", "0"),
    ("queue_id", ""),
    ("instance", "1a2b.6580a1c2.3d4e5.0"),
    ("size", "1024"),
    ("etrn_domain", ""),
    ("stress", ""),
    ("sasl_method", "PLAIN"),
    ("sasl_username", "alice@example.test"),
    ("sasl_sender", ""),
    ("ccert_subject", ""),
    ("ccert_issuer", ""),
    ("ccert_fingerprint", ""),
    ("ccert_pubkey_fingerprint", ""),
    ("encryption_protocol", "TLSv1.3"),
    ("encryption_cipher", "TLS_AES_256_GCM_SHA384"),
    ("encryption_keysize", "256"),
    ("policy_context", ""),
    ("server_hostname", "mail.example.test"),
    ("compatibility_level", "3.6"),
    ("mail_version", "3.7.11"),
]


def encode(attributes, crlf=False):
    end = "\r\n" if crlf else "\n"
    return "".join("%s=%s%s" % (k, v, end) for k, v in attributes) + end


class PolicyClient:
    # A reply waits as long as a loaded machine may need.
    def __init__(self, address, timeout=60):
        family = (socket.AF_UNIX if isinstance(address, str)
                  else socket.AF_INET6 if ":" in address[0] else socket.AF_INET)
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(address)
        self.buf = b""

    def send_raw(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def read_reply(self):
        """One reply as text up to and with its empty line; None at EOF."""
        while b"\n\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        reply, _, self.buf = self.buf.partition(b"\n\n")
        return reply.decode() + "\n\n"

    def ask(self, attributes, crlf=False):
        self.send_raw(encode(attributes, crlf))
        return self.read_reply()

    def at_eof(self):
        """True once the server has closed its side (waits up to the timeout)."""
        try:
            return self.sock.recv(65536) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def request_for(user, **changes):
    attributes = [(k, user if k == "sasl_username" else v) for k, v in POSTFIX_37_REQUEST]
    return [(k, changes.get(k, v)) for k, v in attributes]

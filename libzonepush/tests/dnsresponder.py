#!/usr/bin/python3
"""A scripted DNS server for the DNS update client's tests.

usage: dnsresponder.py MODE KEYNAME BASE64SECRET

Listens on one free 127.0.0.1 port for UDP and TCP and prints "PORT n".
For each request it prints "udp|tcp OPCODE" (before answering) and answers
according to MODE:
  ok        NOERROR, signed with the request's key when the request was signed;
            queries get fixed A, AAAA, NS, TXT and CNAME records
  badmac    NOERROR signed with the right key name but a wrong secret
  badtime   NOERROR correctly signed, but an hour in the past
  unsigned  NOERROR without a signature
  otherkey  NOERROR signed with the same secret under another key name
  truncate  UDP answers are empty with the TC bit; TCP answers as in ok
  servfail  SERVFAIL, signed like ok
  short     five bytes that start with the request's id
Ends when its standard input closes.
"""
import base64
import selectors
import socket
import struct
import sys
import time

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rrset
import dns.tsig

MODE, KEYNAME, SECRET = sys.argv[1], sys.argv[2], base64.b64decode(sys.argv[3])
KEY = dns.tsig.Key(KEYNAME, SECRET, dns.tsig.HMAC_MD5)
KEYRING = {dns.name.from_text(KEYNAME): KEY}


def records_for(response, qname, qtype):
    want = dns.rdatatype.to_text(qtype)
    fixed = [
        ("A", "192.0.2.1"),
        ("AAAA", "2001:db8::1"),
        ("NS", "ns1.example.test."),
        ("TXT", '"abc" "de"'),
        ("CNAME", "alias.example.test."),
    ]
    for rtype, text in fixed:
        if want in ("ANY", rtype):
            response.answer.append(dns.rrset.from_text(qname, 600, "IN", rtype, text))


def answer(data, transport):
    query = dns.message.from_wire(data, keyring=KEYRING)
    print(transport, dns.opcode.to_text(query.opcode()), flush=True)
    if MODE == "short":
        return data[:2] + b"\x80\x00\x00"
    response = dns.message.make_response(query)
    if MODE == "servfail":
        response.set_rcode(dns.rcode.SERVFAIL)
    elif MODE == "truncate" and transport == "udp":
        response.flags |= dns.flags.TC
    elif query.opcode() == dns.opcode.QUERY and query.question:
        records_for(response, query.question[0].name, query.question[0].rdtype)
    if query.had_tsig:
        if MODE == "badmac":
            response.use_tsig(dns.tsig.Key(KEYNAME, b"wrong-secret-bytes", dns.tsig.HMAC_MD5))
        elif MODE == "unsigned":
            response.tsig = None
        elif MODE == "otherkey":
            response.use_tsig(dns.tsig.Key("otherkey", SECRET, dns.tsig.HMAC_MD5))
    if MODE == "badtime":
        real = time.time
        dns.message.time = type("T", (), {"time": staticmethod(lambda: real() - 3600)})
        try:
            return response.to_wire()
        finally:
            dns.message.time = time
    return response.to_wire()


def main():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    for _ in range(50):
        udp.bind(("127.0.0.1", 0))
        try:
            tcp.bind(("127.0.0.1", udp.getsockname()[1]))
            break
        except OSError:
            udp.close()
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tcp.listen(8)
    sel = selectors.DefaultSelector()
    sel.register(udp, selectors.EVENT_READ, "udp")
    sel.register(tcp, selectors.EVENT_READ, "tcp")
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    print("PORT", udp.getsockname()[1], flush=True)
    while True:
        for key, _ in sel.select():
            if key.data == "stdin":
                if not sys.stdin.readline():
                    return
            elif key.data == "udp":
                data, peer = udp.recvfrom(65535)
                udp.sendto(answer(data, "udp"), peer)
            else:
                conn, _ = tcp.accept()
                with conn:
                    conn.settimeout(5)
                    head = conn.recv(2, socket.MSG_WAITALL)
                    (length,) = struct.unpack("!H", head)
                    data = conn.recv(length, socket.MSG_WAITALL)
                    wire = answer(data, "tcp")
                    conn.sendall(struct.pack("!H", len(wire)) + wire)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Expected request payloads of flow creation (0x0406) and of setting flow
attributes (0x040a), written from the wire layouts with struct alone.

session_vectors.py SESSION FLOW : prints one "FID HEX" line per request, in the
order the session test sends them.
"""
import socket
import struct
import sys


def word(v):
    return struct.pack(">I", v)


def hyper(v):
    return struct.pack(">Q", v)


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def string(text):
    raw = text.encode()
    return word(1) + word(len(raw)) + pad(raw)


def record(fields):
    return word(len(fields)) + fields


def netaddr(ip, port):
    if ":" in ip:
        return word(10) + word(port) + socket.inet_pton(socket.AF_INET6, ip)
    return word(2) + word(port) + socket.inet_pton(socket.AF_INET, ip)


def properties(items):
    body = word(len(items))
    for k, v in items:
        body += record(string(k) + string(v))
    return record(body)


def flow_attr(status, vm_type, interval, items):
    body = word(status) + word(vm_type)
    if vm_type == 2:
        body += word(interval)
    return record(body + properties(items))


def creation(session, local, remote, protocol, attr, is_flow):
    return hyper(session) + netaddr(*local) + netaddr(*remote) + word(protocol) + attr + word(1 if is_flow else 0)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: session_vectors.py SESSION FLOW")
    session, flow = int(sys.argv[1]), int(sys.argv[2])
    empty = flow_attr(0, 0, 0, [])
    lines = []
    for local, remote, proto in ((("10.0.0.1", 5004), ("10.0.0.2", 6004), 17),
                                 (("2001:db8::1", 5004), ("2001:db8::2", 6004), 6)):
        for is_flow in (True, False):
            lines.append("406 " + creation(session, local, remote, proto, empty, is_flow).hex())
    lines.append("40a " + (hyper(flow) + flow_attr(1, 2, 5, [("codec", "opus")])).hex())
    lines.append("40a " + (hyper(flow) + flow_attr(2, 3, 0, [])).hex())
    print("\n".join(lines))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A floor server over TCP written from the wire format alone: it checks the
participant's Hello, FloorRequest and FloorRelease octet by octet and answers
with hand-built HelloAck and FloorRequestStatus messages."""
import socket
import struct
import sys

port = int(sys.argv[1])
FLOOR, REQUEST_ID = 3, 7

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(1)
srv.settimeout(30)  # bounds only a fault
print("listening %d" % port, flush=True)
conn, _ = srv.accept()
conn.settimeout(30)
buf = b""


def read_message():
    global buf
    while True:
        if len(buf) >= 12:
            size = 12 + 4 * struct.unpack(">H", buf[2:4])[0]
            if len(buf) >= size:
                msg, buf = buf[:size], buf[size:]
                return msg
        data = conn.recv(4096)
        if not data:
            return None
        buf += data


def header(first, primitive, payload, conf, tid, user):
    return struct.pack(">BBHIHH", first, primitive, len(payload) // 4, conf, tid, user) + payload


def status(state, user):
    # FLOOR-REQUEST-INFORMATION { OVERALL-REQUEST-STATUS { REQUEST-STATUS },
    # FLOOR-REQUEST-STATUS, REQUESTED-BY-INFORMATION }
    return (bytes([0x1E, 20]) + struct.pack(">H", REQUEST_ID) + bytes([0x24, 8]) + struct.pack(">H", REQUEST_ID)
            + bytes([0x0A, 4, state, 0, 0x22, 4]) + struct.pack(">H", FLOOR) + bytes([0x20, 4])
            + struct.pack(">H", user))


def fail(why, msg):
    print("FAIL %s: %s" % (why, msg.hex()), flush=True)
    sys.exit(1)


seen = []
while True:
    msg = read_message()
    if msg is None:
        break
    first, prim, words, conf, tid, user = struct.unpack(">BBHIHH", msg[:12])
    print("got primitive %d tid %d user %d: %s" % (prim, tid, user, msg.hex()), flush=True)
    if first != 0x20:
        fail("version 1, no responder bit", msg)
    seen.append(prim)
    if prim == 11:  # Hello: header only
        if words != 0:
            fail("Hello with a payload", msg)
        supported = bytes([0x16, 2 + 8, 1, 2, 4, 7, 8, 11, 12, 14, 0, 0])
        conn.sendall(header(0x20, 12, supported, conf, tid, user))
    elif prim == 1:  # FloorRequest: FLOOR-ID only
        if msg[12:] != bytes([0x04, 4, 0, FLOOR]):
            fail("FloorRequest attributes", msg)
        conn.sendall(header(0x30, 4, status(3, user), conf, tid, user))
    elif prim == 2:  # FloorRelease: FLOOR-REQUEST-ID from the grant, then FLOOR-ID
        if msg[12:] != bytes([0x06, 4, 0, REQUEST_ID, 0x04, 4, 0, FLOOR]):
            fail("FloorRelease attributes", msg)
        conn.sendall(header(0x30, 4, status(6, user), conf, tid, user))
        print("released", flush=True)
    elif prim in (14, 91):
        fail("acknowledgement over TCP", msg)

if seen[:3] != [11, 1, 2]:
    print("FAIL order %s" % seen, flush=True)
    sys.exit(1)
print("PASS", flush=True)

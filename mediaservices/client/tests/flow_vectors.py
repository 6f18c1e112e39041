#!/usr/bin/env python3
"""Request payloads of 0x0601, 0x0b01 and 0x0904 for fixed inputs, written from
the wire layouts with struct alone: one "FID HEX" line each."""
import struct


def record(fields):
    return struct.pack(">I", len(fields)) + fields


def text(value):
    if value is None:
        return struct.pack(">I", 0)
    raw = value.encode()
    return struct.pack(">II", 1, len(raw)) + raw + b"\0" * ((4 - len(raw) % 4) % 4)


RESERVED = struct.pack(">I", 0)


def pathmark_create():
    session = record(struct.pack(">IIIII", 14, 50, 120, 15, 2) + RESERVED)
    rtp = record(struct.pack(">I", 20) + text("90000") + struct.pack(">III", 3, 4, 5) + RESERVED)
    profile = record(struct.pack(">I", 1) + rtp + RESERVED)
    requestor = record(struct.pack(">I", 0) + text(None) * 4 + RESERVED)
    return record(struct.pack(">Q", 0x1122334455667788) + session + profile + struct.pack(">I", 0) + requestor)


def threshold_create():
    attr = record(text("flow_rtp/ssrc[*]/rtp/jitter_us") + struct.pack(">QQI", 100, 2**64 - 1, 1))
    return record(struct.pack(">Q", 0x51) + attr)


def metadata_set():
    def attribute(ident, datatype, value, signal):
        return record(struct.pack(">I", ident) + record(struct.pack(">I", datatype) + value) + struct.pack(">I", signal))

    entries = [
        attribute(1, 0, text("room 4"), 1),
        attribute(2, 4, struct.pack(">I", 4000000000), 0),
        attribute(3, 5, struct.pack(">Q", 2**40 + 7), 1),
        attribute(4, 7, struct.pack(">I", 65535), 0),
        attribute(5, 8, struct.pack(">I", 200), 0),
    ]
    return struct.pack(">Q", 0x77) + record(struct.pack(">I", len(entries)) + b"".join(entries))


for fid, payload in (("601", pathmark_create()), ("b01", threshold_create()), ("904", metadata_set())):
    print(fid, payload.hex())

#!/usr/bin/env python3
"""An independent peer of the media services client, written from the frame and
XDR record layouts only (struct, no shared code).

serve PORT : plays the service for two connections. The first: the version check
             is refused with -18. The second: accepts the version check and the
             client attributes, reads the subscription, answers it, sends one
             flow-destroyed event (handle 77) with the client's session id, then
             closes. Every request is checked byte by byte. Exit 0 when all held.
vectors NAME VERSION SUB_ID EVENT : prints the expected request payloads of
             0x0302, 0xfd08 and 0xfd01 as "fid hex" lines.
"""
import asyncio
import socket
import struct
import sys

VERSION_CHECK, SET_ATTRS, SUBSCRIBE = 0x0302, 0xFD08, 0xFD01
FLOW_DESTROYED = (700 << 16) | 1


def fail(why):
    print("dorsel_peer: " + why, flush=True)
    sys.exit(1)


def record(fields):
    """A record: its byte length, then its fields."""
    return struct.pack(">I", len(fields)) + fields


def xdr_string(text):
    """An optional text: presence, length, bytes padded to four."""
    if text is None:
        return struct.pack(">I", 0)
    raw = text.encode()
    return struct.pack(">II", 1, len(raw)) + raw + b"\0" * ((4 - len(raw) % 4) % 4)


def version_vector():
    return record(struct.pack(">IIIIII", 4, 1, 0, 0, 7833, 0))


def attrs_vector(name, version):
    properties = record(struct.pack(">I", 0))
    credentials = record(struct.pack(">IIII", 0, 0, 0, 0))
    return record(xdr_string(name) + xdr_string(version) + record(properties + credentials))


def subscription_vector(sub_id, event):
    entry = record(struct.pack(">II", event, 0))
    return record(struct.pack(">II", sub_id, 1) + entry)


def event_payload(event, handle):
    return record(struct.pack(">IIQ", event, 1, handle))


def frame(body):
    return len(body).to_bytes(3, "big") + body


def header(msg_type, fid, tid, length, session):
    return struct.pack(">BHHHIHBH", 0x20 | msg_type, fid, tid, length, session, 0, 0, 0)


async def read_query(reader, want_fid):
    n = int.from_bytes(await reader.readexactly(3), "big")
    body = await reader.readexactly(n)
    b0, fid, tid, plen, sess, res, ext, z = struct.unpack(">BHHHIHBH", body[:16])
    if b0 != 0x22 or fid != want_fid or tid == 0:
        fail("query header %s, wanted function 0x%x" % (body[:16].hex(), want_fid))
    payload = body[16:]
    if plen != 0xFFFF and plen != len(payload):
        fail("payload length %d for %d bytes" % (plen, len(payload)))
    return tid, payload


def answer(writer, fid, tid, code):
    payload = struct.pack(">i", code)
    writer.write(frame(header(3, fid, tid, len(payload), 0) + payload))


def host():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return "::1"
    except OSError:
        return "127.0.0.1"


async def serve(port):
    connections = []
    done = asyncio.get_running_loop().create_future()

    async def on_client(reader, writer):
        connections.append(writer)
        tid, payload = await read_query(reader, VERSION_CHECK)
        if payload != version_vector():
            fail("version check payload %s" % payload.hex())
        if len(connections) == 1:
            answer(writer, VERSION_CHECK, tid, -18)
            await writer.drain()
            print("dorsel_peer: version refused", flush=True)
            return
        answer(writer, VERSION_CHECK, tid, 0)
        tid, payload = await read_query(reader, SET_ATTRS)
        if payload != attrs_vector("peer", "1.0"):
            fail("client attributes payload %s" % payload.hex())
        answer(writer, SET_ATTRS, tid, 0)
        tid, payload = await read_query(reader, SUBSCRIBE)
        (sub_id,) = struct.unpack(">I", payload[4:8])
        if payload != subscription_vector(sub_id, FLOW_DESTROYED):
            fail("subscription payload %s" % payload.hex())
        answer(writer, SUBSCRIBE, tid, 0)
        event = event_payload(FLOW_DESTROYED, 77)
        writer.write(frame(header(1, 0, 0, len(event), sub_id) + event))
        await writer.drain()
        print("dorsel_peer: event sent to session %d" % sub_id, flush=True)
        await asyncio.sleep(0.2)
        writer.close()
        done.set_result(True)

    server = await asyncio.start_server(on_client, host(), port)
    print("dorsel_peer: listening", flush=True)
    await asyncio.wait_for(done, 30)
    server.close()
    print("dorsel_peer: all requests held", flush=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        asyncio.run(serve(int(sys.argv[2])))
    elif len(sys.argv) == 6 and sys.argv[1] == "vectors":
        name, version, sub_id, event = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5], 0)
        print("302 " + version_vector().hex())
        print("fd08 " + attrs_vector(name, version).hex())
        print("fd01 " + subscription_vector(sub_id, event).hex())
    else:
        fail("usage: serve PORT | vectors NAME VERSION SUB_ID EVENT")


if __name__ == "__main__":
    main()

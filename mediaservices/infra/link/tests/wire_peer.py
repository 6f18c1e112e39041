#!/usr/bin/env python3
"""An independent peer of the media services link, written from the wire format only.

serve PORT : plays the service on ::1 (or 127.0.0.1); checks one query byte by byte,
             answers in one- and two-byte writes, then sends an event; exit 0 when all held.
client PORT: connects to the stand-in service, sends a query, checks the answer and the event.
"""
import asyncio
import socket
import struct
import sys


def frame(body):
    return len(body).to_bytes(3, "big") + body


async def read_frame(reader):
    n = int.from_bytes(await reader.readexactly(3), "big")
    return await reader.readexactly(n)


def fail(why):
    print("wire_peer: " + why, flush=True)
    sys.exit(1)


def host():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return "::1"
    except OSError:
        return "127.0.0.1"


async def serve(port):
    done = asyncio.get_running_loop().create_future()

    async def on_client(reader, writer):
        try:
            body = await read_frame(reader)
            if len(body) != 16 + 5:
                fail("query body length %d" % len(body))
            b0, fid, tid, plen, sess, res, ext, z = struct.unpack(">BHHHIHBH", body[:16])
            if (b0, fid, plen, sess, res, ext, z) != (0x22, 0x0102, 5, 0, 0, 0, 0) or tid == 0:
                fail("query header %s" % body[:16].hex())
            if body[16:] != b"hello":
                fail("query payload %r" % body[16:])
            payload = struct.pack(">i", -3) + b"olleh"
            answer = struct.pack(">BHHHIHBBH", 0x23, fid, tid, len(payload), sess, res, 0, 0, 0)[:16] + payload
            event_payload = bytes.fromhex("0004000100000008") + bytes(8)
            event = struct.pack(">BHHHIHBBH", 0x21, 0, 0, len(event_payload), 0x01020304, 0, 0, 0, 0)[:16]
            out = frame(answer) + frame(event + event_payload)
            i, step = 0, 1
            while i < len(out):
                writer.write(out[i:i + step])
                await writer.drain()
                await asyncio.sleep(0.001)
                i += step
                step = 3 - step
            # The client closes when it is done; nothing else may arrive.
            rest = await reader.read()
            if rest:
                fail("unexpected bytes after the query: %s" % rest.hex())
            done.set_result(True)
        except asyncio.IncompleteReadError:
            fail("the client closed early")

    server = await asyncio.start_server(on_client, host(), port)
    print("wire_peer: listening", flush=True)
    async with server:
        await asyncio.wait_for(done, 20)


async def client(port):
    reader, writer = await asyncio.open_connection(host(), port)
    payload = b"\x00\x00\x00\x07"
    query = struct.pack(">BHHHIHBBH", 0x22, 0x0203, 0x1234, len(payload), 0, 0xBEEF, 0, 0, 0)[:16] + payload
    # Our own frame in two pieces: the service must put it back together.
    data = frame(query)
    writer.write(data[:2])
    await writer.drain()
    await asyncio.sleep(0.05)
    writer.write(data[2:])
    await writer.drain()
    answer = await asyncio.wait_for(read_frame(reader), 5)
    b0, fid, tid, plen, sess, res, ext, z = struct.unpack(">BHHHIHBH", answer[:16])
    if (b0, fid, tid, sess, res, ext, z) != (0x23, 0x0203, 0x1234, 0, 0xBEEF, 0, 0):
        fail("answer header %s" % answer[:16].hex())
    if plen != 6 or answer[16:] != struct.pack(">i", -9) + b"\xca\xfe":
        fail("answer payload %s (length field %d)" % (answer[16:].hex(), plen))
    event = await asyncio.wait_for(read_frame(reader), 5)
    b0, fid, tid, plen, sess = struct.unpack(">BHHHI", event[:11])
    if (b0, fid, tid, sess) != (0x21, 0, 0, 1) or plen != len(event) - 16:
        fail("event header %s" % event[:16].hex())
    writer.close()
    print("wire_peer: answer and event as expected", flush=True)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    asyncio.run(serve(port) if mode == "serve" else client(port))


if __name__ == "__main__":
    main()

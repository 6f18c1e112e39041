#!/usr/bin/env python3
"""A misbehaving media services service, written from the frame layout only
(struct, no shared code).

close PORT        : accepts every connection and closes it at once.
answers PORT FILE : accepts the client's start-up (version check, client
                    attributes, subscriptions: result 0) and answers every
                    other query from FILE: one line "FID HEX" per answer, taken
                    in order for that function id; HEX is what follows the
                    result code 0 (may be empty). A query with nothing queued
                    is answered with result 0 alone.
events PORT M N   : answers every query with result 0 alone; after the answer
                    to the subscription (0xfd01) sends M flow-destroyed events
                    (handles 1 to M) to the session it names, and before the
                    answer to the unsubscribe (0xfd02) N more (handles 101 on),
                    so that they come while the client is exiting.
Prints "fault_peer: listening" once it accepts.
"""
import asyncio
import collections
import socket
import struct
import sys

START_UP = (0x0302, 0xFD08, 0xFD01, 0xFD02, 0xFD07)
SUBSCRIBE, UNSUBSCRIBE = 0xFD01, 0xFD02
FLOW_DESTROYED = (700 << 16) | 1


def frame(body):
    return len(body).to_bytes(3, "big") + body


def header(msg_type, fid, tid, length, session):
    return struct.pack(">BHHHIHBH", 0x20 | msg_type, fid, tid, length, session, 0, 0, 0)


def flow_destroyed(session, handle):
    """An event frame: the notification record {event, payload present, handle}."""
    payload = struct.pack(">I", 16) + struct.pack(">IIQ", FLOW_DESTROYED, 1, handle)
    return frame(header(1, 0, 0, len(payload), session) + payload)


def host():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return "::1"
    except OSError:
        return "127.0.0.1"


def load(path):
    queued = collections.defaultdict(collections.deque)
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            queued[int(words[0], 16)].append(bytes.fromhex(words[1] if len(words) > 1 else ""))
    return queued


async def serve_answers(reader, writer, queued, events=None):
    session = 0
    try:
        while True:
            n = int.from_bytes(await reader.readexactly(3), "big")
            body = await reader.readexactly(n)
            b0, fid, tid, _plen, _sess, _res, _ext, _z = struct.unpack(">BHHHIHBH", body[:16])
            if b0 != 0x22:
                print("fault_peer: not a query: %s" % body[:16].hex(), flush=True)
                continue
            rest = b""
            if queued is not None and fid not in START_UP and queued[fid]:
                rest = queued[fid].popleft()
            if events and fid == SUBSCRIBE:
                # the list's record length, then its sub_id
                (session,) = struct.unpack(">I", body[20:24])
            if events and fid == UNSUBSCRIBE:
                for i in range(events[1]):
                    writer.write(flow_destroyed(session, 101 + i))
            payload = struct.pack(">i", 0) + rest
            if tid:
                writer.write(frame(header(3, fid, tid, len(payload), 0) + payload))
            if events and fid == SUBSCRIBE:
                for i in range(events[0]):
                    writer.write(flow_destroyed(session, 1 + i))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


async def main_async(mode, port, path, events=None):
    queued = load(path) if path else None

    async def on_client(reader, writer):
        if mode == "close":
            writer.close()
            return
        await serve_answers(reader, writer, queued, events)

    server = await asyncio.start_server(on_client, host(), port)
    print("fault_peer: listening", flush=True)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "close":
        asyncio.run(main_async("close", int(sys.argv[2]), None))
    elif len(sys.argv) == 4 and sys.argv[1] == "answers":
        asyncio.run(main_async("answers", int(sys.argv[2]), sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[1] == "events":
        asyncio.run(main_async("events", int(sys.argv[2]), None, (int(sys.argv[3]), int(sys.argv[4]))))
    else:
        print("usage: close PORT | answers PORT FILE | events PORT M N", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()

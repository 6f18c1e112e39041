#!/usr/bin/env python3
"""A misbehaving HTTP server: it answers each request with the bytes the
request's path names and ends the connection as told, so a test can cut a
response anywhere or send framing no sound server would.

Routes (HEX is the bytes, hex-encoded):
  /send/HEX/MODE            the bytes, then MODE
  /repeat/HEX/N/UNIT/MODE   the bytes HEX, then UNIT (hex) N times, then MODE
  /slow/HEX/REST/MODE       the bytes HEX, then waits until the file STATS_FILE.go
                            exists, then REST and MODE
MODE: close (orderly end; over TLS without a close_notify), notify (over TLS:
a close_notify, then the end), reset (RST), hold (keeps the connection until
the client ends it), keep (reads the next request on the connection).

A second port accepts connections and closes them at once (over TLS: once the
handshake is done). Prints
"READY <port> <closing port>" once listening; appends "accept" to the stats
file for every connection, "request PATH" for every request head, "waiting"
when a slow answer starts to wait and "closed" when a client ends a
connection the server held.

usage: http_raw_peer.py STATS_FILE [CERT KEY]
  with CERT and KEY: both ports over TLS
"""
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

STATS = sys.argv[1]
lock = threading.Lock()


def stat(word):
    with lock:
        with open(STATS, "a") as f:
            f.write(word + "\n")


def wait_go():
    while not os.path.exists(STATS + ".go"):
        time.sleep(0.01)


class Handler(socketserver.BaseRequestHandler):
    def read_head(self):
        data = self.pending
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                return None
            data += chunk
        head, _, self.pending = data.partition(b"\r\n\r\n")
        return head.decode("latin-1")

    def finish_with(self, mode):
        if mode == "notify":
            self.request.unwrap().close()
            return False
        if mode == "reset":
            # Closed here: the server's own close would send a FIN first.
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.request.close()
            return False
        if mode == "hold":
            try:
                while self.request.recv(4096):
                    pass
            except ConnectionResetError:
                pass
            stat("closed")
            return False
        return mode == "keep"

    def handle(self):
        stat("accept")
        self.pending = b""
        while True:
            head = self.read_head()
            if head is None:
                return
            path = head.split("\r\n")[0].split(" ")[1]
            stat("request " + path)
            parts = path.strip("/").split("/")
            try:
                if parts[0] == "send":
                    self.request.sendall(bytes.fromhex(parts[1]))
                    mode = parts[2]
                elif parts[0] == "repeat":
                    self.request.sendall(bytes.fromhex(parts[1]))
                    unit = bytes.fromhex(parts[3])
                    for _ in range(int(parts[2])):
                        self.request.sendall(unit)
                    mode = parts[4]
                elif parts[0] == "slow":
                    self.request.sendall(bytes.fromhex(parts[1]))
                    stat("waiting")
                    wait_go()
                    self.request.sendall(bytes.fromhex(parts[2]))
                    mode = parts[3]
                else:
                    self.request.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                    mode = "keep"
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                return
            if not self.finish_with(mode):
                return


class Closer(socketserver.BaseRequestHandler):
    def handle(self):
        if context:
            try:
                context.wrap_socket(self.request, server_side=True).close()
            except (ssl.SSLError, OSError):
                pass
        stat("accept-close")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


context = None
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
server = Server(("127.0.0.1", 0), Handler)
if context:
    server.socket = context.wrap_socket(server.socket, server_side=True)
closer = Server(("127.0.0.1", 0), Closer)
threading.Thread(target=closer.serve_forever, daemon=True).start()
print("READY %d %d" % (server.server_address[1], closer.server_address[1]), flush=True)
server.serve_forever()

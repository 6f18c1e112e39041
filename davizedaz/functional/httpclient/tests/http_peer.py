#!/usr/bin/env python3
"""A small HTTP/1.1 server written from the protocol, not from the client:
fixed routes whose framing the tests choose (length, chunked, close, 1.0,
interim 100, proofs, silence). Prints "READY <port>" once listening; appends
"accept" to the stats file for every connection, "request PATH" for every
request head, "idle-crlf" for every CR LF
pair received between requests and "closed" when the client closes.

usage: http_peer.py STATS_FILE SERVER_PROOF_KEY [CERT KEY [CA]]
  with CERT and KEY: over TLS; with CA too, clients must present a certificate CA signed
"""
import base64
import hashlib
import socket
import socketserver
import ssl
import sys
import threading
import time

STATS = sys.argv[1]
KEY = sys.argv[2]
PASSWORDS = {"alice": "secret"}
lock = threading.Lock()


def stat(word):
    with lock:
        with open(STATS, "a") as f:
            f.write(word + "\n")


def body_of(n):
    return bytes((ord("a") + i % 26) for i in range(n))


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def proof(user):
    return sha(user + "." + KEY + "." + sha(PASSWORDS[user]))


class Handler(socketserver.BaseRequestHandler):
    def read_head(self):
        data = self.pending
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                stat("closed")
                return None
            data += chunk
            # Keep-alive line ends between requests.
            while data.startswith(b"\r\n"):
                stat("idle-crlf")
                data = data[2:]
        head, _, self.pending = data.partition(b"\r\n\r\n")
        return head.decode("latin-1")

    def send(self, data):
        self.request.sendall(data)

    def answer(self, status, body, headers=(), version="HTTP/1.1"):
        lines = ["%s %s" % (version, status)] + list(headers)
        lines.append("Content-Length: %d" % len(body))
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def handle(self):
        stat("accept")
        self.pending = b""
        while True:
            head = self.read_head()
            if head is None:
                return
            request_line, *header_lines = head.split("\r\n")
            headers = {}
            for line in header_lines:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            method, path = request_line.split(" ")[0:2]
            stat("request " + path)
            parts = path.split("?")[0].strip("/").split("/")
            self.body = b""
            length = int(headers.get("content-length", "0"))
            while len(self.pending) < length:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                self.pending += chunk
            self.body, self.pending = self.pending[:length], self.pending[length:]
            if method == "POST" and parts[0] == "echo":
                reply = ("%s|%s|" % (headers.get("content-type", ""), headers.get("x-extra", ""))).encode()
                self.answer("200 OK", reply + self.body)
                continue
            if not self.route(parts, headers):
                return

    def route(self, parts, headers):
        kind = parts[0]
        n = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        if kind == "len":
            self.answer("200 OK", body_of(n), ["Content-Type: text/plain"])
        elif kind == "chunked":
            body = body_of(n)
            out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            for i in range(0, len(body), 1000):
                piece = body[i:i + 1000]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\nX-Trailer: yes\r\n\r\n"
            # Two writes cut inside a line end, so the client reads them apart.
            cut = out.rfind(b"\r\n", 0, len(out) // 2) + 1
            self.send(out[:cut])
            time.sleep(0.05)
            self.send(out[cut:])
        elif kind == "close":
            self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_of(n))
            return False
        elif kind == "http10":
            self.send(b"HTTP/1.0 200 OK\r\n\r\n" + body_of(n))
            return False
        elif kind == "continue":
            self.send(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n + body_of(n))
        elif kind == "401":
            self.answer("401 Unauthorized", b"INVALID_AUTHENTICATION for this account")
        elif kind == "404":
            self.answer("404 Not Found", b"")
        elif kind == "host":
            self.answer("200 OK", headers.get("host", "").encode())
        elif kind == "auth":
            self.answer("200 OK", headers.get("authorization", "").encode())
        elif kind == "proof":
            user = base64.b64decode(headers.get("authorization", "Basic ").split(" ")[-1]).decode().split(":")[0]
            extra = []
            if parts[1] == "right":
                extra.append("X-Serverproof: " + proof(user))
            elif parts[1] == "wrong":
                extra.append("X-Serverproof: " + proof(user)[::-1])
            self.answer("200 OK", b"protected", extra)
        elif kind == "silent":
            time.sleep(60)
            return False
        else:
            self.answer("404 Not Found", b"")
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    if len(sys.argv) > 5:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("READY %d" % server.server_address[1], flush=True)
server.serve_forever()

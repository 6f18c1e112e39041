#!/usr/bin/env python3
"""A small call server for tests and the main job: serves device configurations
("<device name>.cnf.xml") over HTTP or HTTPS on loopback, and can answer slowly,
with errors, with redirects and with cookies. For HTTPS, make-test-ca.sh beside
it makes a test CA and a loopback server certificate (--tls-cert/--tls-key).

Prints "PORT <n>" on standard output once it listens (use --port 0 for any port).

Paths:
  /<device>.cnf.xml     the device's configuration: a file of --config-dir, or one
                        made from --line (directory number, label, external number)
  /status/<code>        answers with that status and a short body
  /slow/<seconds>       waits, then answers 200 "slow"
  /redirect-cookie      302 to /needs-cookie, setting the cookie "session=abc123"
  /needs-cookie         200 with the Cookie header it received ("none" when absent)
  /echo                 200 with the request line, the headers and the body
"""
import argparse
import http.server
import os
import re
import socketserver
import ssl
import sys
import threading
import time

DEVICE_RE = re.compile(r"^/([A-Za-z0-9_.-]{1,64})\.cnf\.xml$")


def make_config(device, args):
    return (
        "<device>"
        "<deviceName>%s</deviceName>"
        "<deviceSecurityMode>%d</deviceSecurityMode>"
        "%s"
        "<lines><line><name>%s</name><label>%s</label><number>%s</number></line></lines>"
        "<voiceMailPilot>%s</voiceMailPilot>"
        "</device>"
        % (device, args.security_mode, "<capfRequired>true</capfRequired>" if args.capf else "",
           args.line, args.label or device, args.number or args.line, args.voicemail)
    )


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "callserver/1"

    def log_message(self, fmt, *a):
        if not self.server.args.quiet:
            sys.stderr.write("callserver: " + (fmt % a) + "\n")

    def answer(self, status, body, ctype="text/plain", extra=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def do_POST(self):
        self.do_GET(self.body())

    def do_GET(self, payload=b""):
        args = self.server.args
        path = self.path.split("?", 1)[0]
        if path.startswith("/status/"):
            try:
                code = int(path[len("/status/"):])
            except ValueError:
                return self.answer(400, "bad status")
            return self.answer(code if 200 <= code < 600 else 400, "status %d" % code)
        if path.startswith("/slow/"):
            try:
                delay = float(path[len("/slow/"):])
            except ValueError:
                return self.answer(400, "bad delay")
            time.sleep(min(delay, 60))
            return self.answer(200, "slow")
        if path == "/redirect-cookie":
            return self.answer(302, "moved", extra=(("Location", "/needs-cookie"),
                                                    ("Set-Cookie", "session=abc123; Path=/")))
        if path == "/needs-cookie":
            return self.answer(200, "cookie: " + (self.headers.get("Cookie") or "none"))
        if path == "/echo":
            text = "%s %s\n%s\n" % (self.command, self.path, str(self.headers).strip())
            return self.answer(200, text.encode() + payload)
        m = DEVICE_RE.match(path)
        if m:
            device = m.group(1)
            if args.config_delay > 0:
                time.sleep(args.config_delay)
            if args.config_status != 200:
                return self.answer(args.config_status, "configuration refused")
            if args.config_dir:
                name = os.path.join(args.config_dir, device + ".cnf.xml")
                if os.path.isfile(name):
                    with open(name, "rb") as f:
                        return self.answer(200, f.read(), "text/xml")
                return self.answer(404, "no such device")
            if args.device and device not in args.device:
                return self.answer(404, "no such device")
            return self.answer(200, make_config(device, args), "text/xml")
        return self.answer(404, "not found")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls is not None:
            # The handshake runs on the connection's own thread: a client that
            # takes its time judging the certificate holds up nobody else.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        # A client that left after the handshake (a certificate check) or
        # refused the certificate is no fault of the server.
        if not self.args.quiet:
            sys.stderr.write("callserver: connection from %s ended: %s\n" % (client_address[0], sys.exc_info()[1]))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=6970)
    p.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    p.add_argument("--tls-key", help="PEM key of --tls-cert")
    p.add_argument("--config-dir", help="serve <device>.cnf.xml files from this folder")
    p.add_argument("--device", action="append", help="known device name (others get 404); repeatable")
    p.add_argument("--line", default="1001", help="directory number of generated configurations")
    p.add_argument("--label", default="", help="line label (default: the device name)")
    p.add_argument("--number", default="", help="external number (default: the directory number)")
    p.add_argument("--voicemail", default="8000")
    p.add_argument("--security-mode", type=int, default=1)
    p.add_argument("--capf", action="store_true", help="demand certificate enrolment")
    p.add_argument("--config-delay", type=float, default=0.0, help="seconds before configuration answers")
    p.add_argument("--config-status", type=int, default=200, help="status of configuration answers")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    if not (args.bind.startswith("127.") or args.bind in ("::1", "localhost")):
        p.error("the call server listens on loopback only")

    server = Server((args.bind, args.port), Handler)
    server.args = args
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.tls = ctx
    print("PORT %d" % server.server_address[1], flush=True)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    try:
        t.join()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    main()

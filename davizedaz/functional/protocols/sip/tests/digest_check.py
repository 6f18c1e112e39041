#!/usr/bin/env python3
"""Recomputes HTTP Digest responses (RFC 2617, RFC 7616) with hashlib.

Each input line holds hex-encoded fields separated by blanks:
algorithm user realm password nonce cnonce nc qop method uri body
and the output line is the request-digest in lower-case hexadecimal.
"""
import hashlib
import sys

HASHES = {"md5": "md5", "sha-256": "sha256", "sha-512-256": "sha512_256"}


def h(name, text):
    return hashlib.new(name, text.encode("latin-1")).hexdigest()


def response(algorithm, user, realm, password, nonce, cnonce, nc, qop, method, uri, body):
    alg = algorithm.lower()
    sess = alg.endswith("-sess")
    name = HASHES[alg[:-5] if sess else alg]
    ha1 = h(name, f"{user}:{realm}:{password}")
    if sess:
        ha1 = h(name, f"{ha1}:{nonce}:{cnonce}")
    if qop == "auth-int":
        ha2 = h(name, f"{method}:{uri}:{h(name, body)}")
    else:
        ha2 = h(name, f"{method}:{uri}")
    if qop in ("auth", "auth-int"):
        return h(name, f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return h(name, f"{ha1}:{nonce}:{ha2}")


for line in sys.stdin:
    fields = [bytes.fromhex(f).decode("latin-1") if f != "-" else "" for f in line.split()]
    if len(fields) != 11:
        continue
    print(response(*fields))

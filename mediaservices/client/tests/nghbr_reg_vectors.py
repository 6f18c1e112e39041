#!/usr/bin/env python3
"""Expected request payloads of the registration request (0x0801) and of the
application information (0x0105), written from the XDR record layouts with
struct only, as "fid hex" lines.

  nghbr_reg_vectors.py TYPE IPV4 PORT NGHBRS LOCS DATA HANDLE APP T,U,G,V,P,D T,U,G,V,P,D
"""
import socket
import struct
import sys


def record(fields):
    """A structure: its byte length, then its fields."""
    return struct.pack(">I", len(fields)) + fields


def pad(raw):
    return raw + b"\0" * ((4 - len(raw) % 4) % 4)


def xdr_string(text):
    raw = text.encode()
    return struct.pack(">II", 1, len(raw)) + pad(raw)


def opaque(raw):
    return struct.pack(">I", len(raw)) + pad(raw)


def ipv4(address, port):
    """A network address: family word (2), port word in host order, 4 bytes."""
    return struct.pack(">II", 2, port) + socket.inet_aton(address)


def request_vector(service_type, address, port, nghbrs, locs, data, handle):
    attr = record(xdr_string(service_type) + ipv4(address, port) + struct.pack(">II", nghbrs, locs)
                  + record(opaque(data.encode())) + struct.pack(">I", 0))
    return record(attr + struct.pack(">Q", handle))


def app_info_vector(name, subs):
    elements = b"".join(record(struct.pack(">IIIIII", *s)) for s in subs)
    return record(xdr_string(name) + record(struct.pack(">I", len(subs)) + elements))


def main():
    if len(sys.argv) != 11:
        print(__doc__)
        sys.exit(2)
    stype, address, port, nghbrs, locs, data, handle, app = sys.argv[1:9]
    subs = [tuple(int(x) for x in s.split(",")) for s in sys.argv[9:11]]
    print("801 " + request_vector(stype, address, int(port), int(nghbrs), int(locs), data, int(handle)).hex())
    print("105 " + app_info_vector(app, subs).hex())


if __name__ == "__main__":
    main()

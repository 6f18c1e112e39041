#!/usr/bin/env python3
"""Binary forms of shared-type objects (skarn-base, qmx-base), written with
struct from the format's table alone: big-endian numbers, strings as a byte
length and UTF-16BE units, unions as a signed index, lists behind a signed
count, enumerations as signed 32-bit numbers.

Output: one line per object, "name hex"."""
import struct
import sys


def i32(v): return struct.pack(">i", v)
def u16(v): return struct.pack(">H", v)
def u64(v): return struct.pack(">Q", v)


def string(s):
    data = s.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


OBJECTS = {
    # One property entry: key "a", value "b" (twelve bytes).
    "skb_property_ab": string("a") + string("b"),
    # properties container: two entries with the same key, in order.
    "skb_properties_dup": i32(2) + string("k") + string("1") + string("k") + string("2"),
    # Flow descriptor: addresses as union index 0 and text, ports, protocol udp (1).
    "skb_flow_descriptor": i32(0) + string("10.1.2.3") + i32(0) + string("fe80::1%eth0") + u16(5004) + u16(443)
                           + i32(1),
    # Default flow descriptor: empty unions as index 1 (one distinct type), ports 0, tcp.
    "skb_flow_descriptor_default": i32(1) + i32(1) + u16(0) + u16(0) + i32(0),
    "qmxbase_flow_id_max": u64(2**64 - 1),
    "qmxbase_notification_base": string("2013-05-07T10:00:00Z") + u64(0),
}


def main():
    with open(sys.argv[1], "w") as out:
        for name, data in OBJECTS.items():
            out.write("%s %s\n" % (name, data.hex()))


if __name__ == "__main__":
    main()

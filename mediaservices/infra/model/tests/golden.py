#!/usr/bin/env python3
"""Binary forms of the test-model objects, written from the format's table alone:
big-endian numbers, strings as a byte length and UTF-16BE units (0xFFFFFFFF
for a null string), optional values behind a one-byte flag, unions as a signed
index (the number of distinct types when empty), lists behind a signed count.

Output: one line per object, "name hex"."""
import struct
import sys

NULL = None


def u8(v): return struct.pack(">B", v)
def u16(v): return struct.pack(">H", v)
def i32(v): return struct.pack(">i", v)
def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def boolean(v): return u8(1 if v else 0)


def string(s):
    if s is NULL:
        return u32(0xFFFFFFFF)
    data = s.encode("utf-16-be")
    return u32(len(data)) + data


def blob(b):
    if b is NULL:
        return u32(0xFFFFFFFF)
    return u32(len(b)) + b


def optional(encoded):
    return u8(0) if encoded is None else u8(1) + encoded


def union(index, encoded=b""):
    return i32(index) + encoded


def lst(entries):
    return i32(len(entries)) + b"".join(entries)


def prop(k, v): return string(k) + string(v)


def sample(address, mixed):
    return b"".join([
        boolean(True), u8(0xAB), u16(0x1234), i32(-2), u32(7), u64(2**64 - 1),
        string("h\u00e9"), blob(b"\x0a\xff"), string("a/b"),
        u8(50), string("ab"), i32(1), i32(7),
        address, mixed,
        optional(None), optional(u64(5)), boolean(True),
        optional(string("x/y")),
        lst([string("l1"), string("l2")]),
        lst([string("s1")]),
        lst([prop("a", "b"), prop("c", "d")]),
        union(1, u16(9)),
    ])


OBJECTS = {
    "property_ab": prop("a", "b"),
    "property_null_key": prop(NULL, ""),
    "property_empty_key": prop("", ""),
    "properties_three": lst([prop("k1", "v1"), prop("k2", "v2"), prop("k3", "v3")]),
    "sample_full": sample(union(0, string("10.0.0.1")), union(1, string("x"))),
    "sample_empty_unions": sample(union(1), union(2)),
    "rpc_input": string("t"),
}


def main():
    with open(sys.argv[1], "w") as out:
        for name, data in OBJECTS.items():
            out.write("%s %s\n" % (name, data.hex()))


if __name__ == "__main__":
    main()

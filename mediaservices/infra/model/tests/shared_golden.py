#!/usr/bin/env python3
"""Binary forms of shared-type objects (skarn-base, qmx-base), written with
struct from the format's table alone: big-endian numbers, strings as a byte
length and UTF-16BE units, unions as a signed index, lists behind a signed
count, enumerations as signed 32-bit numbers.

Output: one line per object, "name hex"."""
import struct
import sys


def i32(v): return struct.pack(">i", v)
def u8(v): return struct.pack(">B", v)
def u32(v): return struct.pack(">I", v)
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
    # skarn-sessions: links as their text; an optional link behind its flag byte.
    "sks_sessions": i32(3) + string("session-service/sessions/session-element[1]")
                    + string("session-service/sessions/session-element[2]")
                    + string("session-service/sessions/session-element[3]"),
    "sks_session_element": u64(5) + u64(7) + u8(1)
                           + string("session-service/sessions/session-element[7]/session-attributes") + u8(0),
    "sks_session_attributes": i32(1) + string("topic") + string("weekly"),
    "sks_session_flows": i32(2) + u64(10) + u64(11),
    # skarn-flows
    "skf_flows": i32(2) + string("session/flows/flow-element[10]") + string("session/flows/flow-element[11]"),
    "skf_flow_element": i32(0) + string("10.0.0.1") + i32(0) + string("fe80::1") + u16(5004) + u16(5006) + i32(1)
                        + u8(1) + string("session/flows/flow-element[12]/flow-attributes") + u64(7)
                        + u8(1) + u64(0) + u64(12),
    "skf_flow_attributes": u32(5) + i32(0) + i32(1) + u32(1) + i32(8) + string("0.5") + u8(1),
    # qmx-clients: empty leaves as one byte, the leaf-list behind its count.
    "qmxc_clients": i32(1) + u64(3) + string("app") + string("1.0") + u8(0) + i32(0) + u8(1)
                    + i32(3) + u64(7) + u64(3) + u64(7),
    # skarn-notifications: a leaf-list of texts; the RPC inputs; an optional text behind its flag.
    "sub_streams": i32(2) + string("NETCONF") + string("skarn"),
    "sub_subscriptions": i32(2) + string("skarn") + u8(0) + string("https://a/n")
                         + string("skarn") + u8(1) + string("") + string("https://b/n"),
    "sub_subscribe_input": string("skarn") + u8(1) + string("flow-*") + string("https://a/n") + u8(1) + string("t1"),
    "sub_unsubscribe_input": string("skarn") + u8(0) + string("https://a/n"),
    # qmx-presence: the optional choice behind its flag, then its union index and case.
    "qmxp_present": string("2013-05-07T10:00:00Z") + u64(1) + string("4.1.0.9000")
                    + u8(1) + string("box") + u8(0) + u8(1) + i32(1) + string("corp")
                    + string("Linux") + string("6.1") + string("thin1")
                    + i32(1) + string("eth0") + i32(2) + i32(0) + string("10.0.0.2") + i32(0) + string("fe80::2")
                    + string("00:11:22:aa:BB:cc") + u16(65535) + string("/rest")
                    + u64(1) + u64(2) + u64(0),
}


def main():
    with open(sys.argv[1], "w") as out:
        for name, data in OBJECTS.items():
            out.write("%s %s\n" % (name, data.hex()))


if __name__ == "__main__":
    main()

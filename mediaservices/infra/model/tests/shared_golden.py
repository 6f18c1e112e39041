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


# Counter widths of the counter groupings, in leaf order.
IP_WIDTHS = [8, 8, 64, 8, 8, 8, 64, 64, 64, 64, 64, 64, 64, 64]
RTP_WIDTHS = [8, 32, 8, 64, 64, 64, 64, 64, 64, 8, 64, 64, 32, 32, 64, 32, 32, 32, 64, 32, 32, 32, 64, 32, 32,
              64, 8, 64, 64]
ES_WIDTHS = [64] * 7 + [32, 64, 64, 64]


def counters(widths):
    """Counter unions: the first holds the failure code NOT COLLECTED (index 1, value 1), leaf i > 0 the
    number i + 1 (index 0) at its width."""
    out = i32(1) + i32(1)
    for i, w in enumerate(widths[1:], 1):
        out += i32(0) + struct.pack({8: ">B", 16: ">H", 32: ">I", 64: ">Q"}[w], i + 1)
    return out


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
    # skarn-performance-monitoring
    "pm_monitors": i32(2) + string("monitor-service/monitors/mon-element[1]")
                   + string("monitor-service/monitors/mon-element[2]"),
    "pm_mon_element": u64(1) + u8(1) + string("monitor-service/monitors/mon-element[1]/monitor-descriptor")
                      + u8(1) + string("monitor-service/monitors/mon-element[1]/reports"),
    # interval 5 (union index 0), case flow (index 1): session, flow, descriptor, rtp (1)
    "pm_monitor_descriptor": i32(0) + u32(5) + i32(1) + u64(7) + u64(12) + i32(0) + string("10.0.0.1") + i32(0)
                             + string("10.0.0.2") + u16(5004) + u16(5006) + i32(1) + i32(1),
    "pm_reports": i32(1) + string("monitor-service/monitors/mon-element[1]/reports/report-element[9]"),
    # seq 9, two times, no loss of confidence, case ip-flow (1): ip statistics, case rtp (1) with one stream
    "pm_report_element": u32(9) + string("2013-05-07T10:00:00Z") + string("2013-05-07T10:00:05Z") + u8(0)
                         + i32(1) + counters(IP_WIDTHS) + i32(1) + i32(1) + u32(0x1234) + i32(1)
                         + counters(RTP_WIDTHS) + counters(ES_WIDTHS),
    # create-monitor: interval "SESSION WIDE" (index 1, value 0), case flow-id (2): flow 12, stats type rtp
    "pm_create_monitor_input": i32(1) + i32(0) + i32(2) + u64(12) + i32(1),
    "pm_create_monitor_output": u64(77),
    "pm_delete_monitor_input": u64(77),
    # skarn-thresholds: the choice as its union index then the container; enumerations as numbers.
    "sktq_threshold_conditions": i32(1) + string("threshold-service/threshold-conditions/threshold-condition[4]"),
    "sktq_threshold_condition": u64(4) + u64(1) + i32(2) + u64(90) + u64(70) + string("host/tcp_curr_estab")
                                + i32(1),
    "sktq_create_threshold_input": u64(1) + i32(0) + u64(100) + i32(1) + string("flow_rtp/ssrc[7]/jitter_us"),
    "sktq_create_threshold_output": u64(4),
    "sktq_delete_threshold_input": u64(4),
    # pathmark-endpoint: a report of one hop whose metrics are the "sys-cpu" case (union index 3).
    "pzep_report_one_hop": u32(1) + i32(0) + string("*10:15:30.123 UTC Mon Mar 04 2013") + i32(0)
                           + u32(1) + u32(1) + u32(0) + u32(0) + u32(1) + u8(0) + u8(1) + u32(2)
                           + i32(1) + u32(1) + string("r1") + u8(64) + i32(1) + i32(0) + string("10.0.0.254")
                           + string("eth0") + string("eth1") + u8(1) + i32(3)
                           + i32(1) + i32(1) + i32(0) + u8(12) + i32(0) + u8(9),
    "pzep_delete_input_max": u64(2**64 - 1),
}


def main():
    with open(sys.argv[1], "w") as out:
        for name, data in OBJECTS.items():
            out.write("%s %s\n" % (name, data.hex()))


if __name__ == "__main__":
    main()

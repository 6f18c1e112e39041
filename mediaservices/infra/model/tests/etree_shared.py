#!/usr/bin/env python3
"""Writes a skarn-base flow descriptor grouping with Python's xml.etree,
independently of our XML writer: the flow the C++ shared-type tests build
(10.1.2.3 to fe80::1%eth0, ports 5004 and 443, udp)."""
import sys
import xml.etree.ElementTree as ET

NS = "urn:norvel:params:xml:ns:yang:skarn-base"


def main():
    ET.register_namespace("", NS)
    root = ET.Element("{%s}flow-descriptor-grouping" % NS)
    for name, text in [("source-ip", "10.1.2.3"), ("destination-ip", "fe80::1%eth0"), ("source-port", "5004"),
                       ("destination-port", "443"), ("ip-protocol", "udp")]:
        ET.SubElement(root, "{%s}%s" % (NS, name)).text = text
    ET.ElementTree(root).write(sys.argv[1], encoding="UTF-8", xml_declaration=True)


if __name__ == "__main__":
    main()

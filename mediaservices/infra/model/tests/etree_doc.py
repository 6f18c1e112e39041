#!/usr/bin/env python3
"""Writes a test-model document with Python's xml.etree, independently of our
XML writer: the same sample object the C++ tests build (shade "red")."""
import sys
import xml.etree.ElementTree as ET

NS = "urn:tolq:params:xml:ns:yang:test-model"


def sub(parent, name, text=None, **attrs):
    e = ET.SubElement(parent, "{%s}%s" % (NS, name), attrs)
    if text is not None:
        e.text = text
    return e


def main():
    ET.register_namespace("", NS)
    root = ET.Element("{%s}sample" % NS)
    for name, text in [("flag", "true"), ("small", "171"), ("medium", "4660"), ("signed", "-2"), ("count", "7"),
                       ("big", "18446744073709551615"), ("text", "h\u00e9"), ("blob", "0aff"), ("owner", "a/b"),
                       ("percent", "50"), ("code", "ab"), ("color", "green"), ("shade", "red"),
                       ("address", "10.0.0.1"), ("mixed", "x"), ("observed-id", "5")]:
        sub(root, name, text)
    sub(root, "enabled")
    sub(root, "flow-attributes-link", href="x/y")
    sub(root, "flow-element-link", href="l1")
    sub(root, "flow-element-link", href="l2")
    sub(root, "stream", "s1")
    props = sub(root, "properties")
    for k, v in [("a", "b"), ("c", "d")]:
        p = sub(props, "property")
        sub(p, "key", k)
        sub(p, "value", v)
    box = sub(root, "square-box")
    sub(box, "side", "9")
    ET.ElementTree(root).write(sys.argv[1], encoding="UTF-8", xml_declaration=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Cross-checks the node constants and enumeration tables generated from the
module tables against the model's class and enumeration lists.

Usage: check_node_tables.py GENERATED_DIR node-classes.txt enum-tables.txt

For every module table that has landed (a <stem>.nodes file in GENERATED_DIR):
its classes with node constants, its RPC holders with their namespace suffixes
and its enumerations with their names in table order equal the lists' entries
of its namespace; each class's node name follows from its class name (split
before capitals, lower case), apart from the names written with capitals."""
import glob
import os
import re
import sys

# Node names the modules write with capitals, kept as written.
CAPITALISED = {"VMTCPMetrics", "VMRTPMetrics", "SYSINTFMetrics", "SYSCPUMetrics", "SYSMEMMetrics",
               "AppHealthMetrics", "PathmarkHop", "PZReportPerRequest"}


def node_name(cls):
    """"FlowDescriptorGrouping" -> "flow-descriptor-grouping", "IpFlow" -> "ip-flow"."""
    s = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "-", cls)
    s = re.sub(r"(?<=[A-Z])(?=[A-Z][a-z])", "-", s)
    return s.lower()


def read_list(path):
    with open(path) as f:
        return [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]


def main():
    gen_dir, classes_path, enums_path = sys.argv[1:4]
    expected_classes, expected_rpcs, expected_enums = {}, {}, {}
    for line in read_list(classes_path):
        if line.startswith("rpc "):
            _, q, suffix = line.split(" ")
            expected_rpcs[q] = suffix
        else:
            expected_classes[line] = True
    for line in read_list(enums_path):
        q, names = line.split(" ", 1)
        expected_enums[q] = names.split(" | ")

    failures = []
    landed = []
    for path in sorted(glob.glob(os.path.join(gen_dir, "*.nodes"))):
        classes, rpcs, enums, names = set(), {}, {}, {}
        for line in read_list(path):
            kind, q, rest = line.split(" ", 2)
            if kind == "class":
                classes.add(q)
                names[q] = rest
            elif kind == "rpc":
                rpcs[q] = rest
            else:
                enums[q] = rest.split(" | ")
        spaces = {q.split("::")[0] for q in list(classes) + list(rpcs) + list(enums)}
        landed.extend(sorted(spaces))

        def mine(table):
            return {q: v for q, v in table.items() if q.split("::")[0] in spaces}

        want = set(mine(expected_classes))
        for q in sorted(want - classes):
            failures.append("%s: missing class %s" % (path, q))
        for q in sorted(classes - want):
            failures.append("%s: class %s is in no list" % (path, q))
        if rpcs != mine(expected_rpcs):
            failures.append("%s: RPC holders %s, listed %s" % (path, rpcs, mine(expected_rpcs)))
        want_enums = mine(expected_enums)
        for q in sorted(set(want_enums) | set(enums)):
            if want_enums.get(q) != enums.get(q):
                failures.append("%s: enumeration %s is %s, listed %s" % (path, q, enums.get(q), want_enums.get(q)))
        for q, n in sorted(names.items()):
            last = q.split("::")[-1]
            if n in ("input", "output") and last in ("Input", "Output"):
                continue
            if n != node_name(last) and not (n in CAPITALISED and n.lower() == last.lower()):
                failures.append("%s: %s is named %s, its class name gives %s" % (path, q, n, node_name(last)))
    print("modules checked: %s" % " ".join(landed))
    for f in failures:
        print(f)
    return 1 if failures or not landed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Reads the collector's logging configuration with a properties reader of its own
(the format's escapes, separators and line ends) and checks its 4 appenders and
8 loggers."""
import os
import subprocess
import sys
import tempfile


def parse_properties(text):
    """Key/value pairs as the properties format defines them."""
    props = {}
    lines = text.replace("\r\n", "\n").split("\n")
    for raw in lines:
        line = raw.lstrip(" \t\f")
        if not line or line[0] in "#!":
            continue
        key, i = "", 0
        while i < len(line) and line[i] not in "=: \t\f":
            if line[i] == "\\" and i + 1 < len(line):
                i += 1
            key += line[i]
            i += 1
        while i < len(line) and line[i] in " \t\f":
            i += 1
        if i < len(line) and line[i] in "=:":
            i += 1
        while i < len(line) and line[i] in " \t\f":
            i += 1
        value, rest = "", line[i:]
        j = 0
        while j < len(rest):
            if rest[j] == "\\" and j + 1 < len(rest):
                j += 1
            value += rest[j]
            j += 1
        props[key] = value.rstrip()
    return props


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, APPDATA=d, LOCALAPPDATA=d + "/local")
        path = subprocess.run([tool, "someone"], env=env, check=True, capture_output=True,
                              text=True).stdout.strip().replace("\\", "/")
        data = open(path, "rb").read()
        user = open(os.path.dirname(path) + "/userID", "rb").read()
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    expect(user == b"someone", "userID file holds %r" % user)
    expect(data.count(b"\r\n") == 36 and data.count(b"\n") == 36 and data.endswith(b"\r\n"),
           "36 lines, each ended by CR LF")
    props = parse_properties(data.decode("ascii"))
    appenders = {k.split(".")[2] for k in props if k.startswith("log4j.appender.")}
    expect(appenders == {"stdout", "qzc", "VirtualChannel", "Logcollection"}, "appenders %s" % appenders)
    expect(props.get("log4j.appender.stdout") == "org.apache.log4j.ConsoleAppender", "stdout class")
    for name, log, backups in (("qzc", "qzc.log", "5"), ("VirtualChannel", "VirtualChannel.log", "5"),
                               ("Logcollection", "LogCollection.log", "1")):
        base = "log4j.appender." + name
        expect(props.get(base) == "org.apache.log4j.RollingFileAppender", base + " class")
        expect(props.get(base + ".File") == "${LOCALAPPDATA}\\Norvel\\Tolq\\" + log,
               base + ".File is %r" % props.get(base + ".File"))
        expect(props.get(base + ".MaxFileSize") == "5MB", base + " size")
        expect(props.get(base + ".MaxBackupIndex") == backups, base + " backups")
        expect(props.get(base + ".layout") == "org.apache.log4j.PatternLayout", base + " layout")
        expect(props.get(base + ".layout.ConversionPattern", "").endswith("- %m%n"), base + " pattern")
    loggers = {k[len("log4j.logger."):]: v for k, v in props.items() if k.startswith("log4j.logger.")}
    expected = {"zvf.mrw": "DEBUG, qzc", "zvf.qzc": "DEBUG, qzc", "zvf.dqv": "DEBUG, qzc",
                "rumb": "ERROR, qzc", "zvf.sip-call-control": "DEBUG, qzc", "zvf.accessory": "DEBUG, qzc",
                "VirtualChannel": "DEBUG, VirtualChannel", "LogCollection": "DEBUG, Logcollection"}
    expect(loggers == expected, "loggers %s" % loggers)
    for name, value in loggers.items():
        expect(value.split(",")[1].strip() in appenders, "logger %s names a defined appender" % name)
    expect("log4j.rootLogger" not in props, "no root logger")
    if failures:
        print("FAIL:", "; ".join(failures))
        return 1
    print("PASS: 4 appenders, 8 loggers")
    return 0


if __name__ == "__main__":
    sys.exit(main())

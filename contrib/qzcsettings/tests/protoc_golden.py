#!/usr/bin/env python3
"""Checks the hosted-client schemas' golden bytes against the protocol compiler:
each block decodes to the expected text (and warns about missing required fields
where it must), and each text encodes back to the same block."""
import subprocess
import sys

protoc, schema_dir = sys.argv[1], sys.argv[2]

Q = ("QZCCMessage.proto", "NorvelParvoVC.QZCCMessage")
S = ("qzcsettings.proto", "QzsMessage")

# (name, schema, hex block, expected decoded text, required-field warning or None, round trip)
CASES = [
    ("empty message", Q, "", "", None, True),
    ("type LOG written", Q, "0800", "type: LOG\n", None, True),
    ("status record", Q, "08022a0e08001204534550311a0431303031",
     'type: VOSK_STATUS\nvoskStatus {\n  status: VOSK_CONNECTED\n  deviceName: "SEP1"\n  directoryNumber: "1001"\n}\n',
     None, True),
    ("start notice", Q, "0801220208 09".replace(" ", ""),
     "type: CONFIGURATION\nconfiguration {\n  type: QZC_STARTED\n}\n", None, True),
    ("volume level -1 takes ten bytes", Q, "2211080a1a0d080110ffffffffffffffffff01",
     "configuration {\n  type: VOLUME\n  volume {\n    volumeType: RINGER\n    volumeLevel: -1\n  }\n}\n",
     None, True),
    ("out-of-range type kept", Q, "080b120261 62".replace(" ", ""), 'MACAddress: "ab"\n1: 11\n', None, False),
    ("field 13 kept", Q, "1a01786a0179", 'logMessage: "x"\n13: "y"\n', None, False),
    ("volume without level", Q, "22041a020801",
     "configuration {\n  volume {\n    volumeType: RINGER\n  }\n}\n",
     "configuration.volume.volumeLevel", False),
    ("credentials without tftpaddress", S, "12080a01751203707764",
     'EmCredentials {\n  username: "u"\n  password: "pwd"\n}\n', "EmCredentials.tftpaddress", False),
    ("preferred head and authentication", S, "08011a0a080112065345505445 53".replace(" ", ""),
     'UcClientIsPreferredHead: true\nauthenticationInfo {\n  authenticationStatus: NOT_AUTHENTICATED\n  deviceName: "SEPTES"\n}\n',
     None, True),
    ("unknown authentication status kept", S, "1a020802", "authenticationInfo {\n  1: 2\n}\n", None, False),
]


def run(args, data):
    return subprocess.run([protoc, "-I", schema_dir] + args, input=data, capture_output=True)


failures = 0
for name, (proto, msg), hexblock, text, warning, roundtrip in CASES:
    block = bytes.fromhex(hexblock)
    dec = run(["--decode=" + msg, proto], block)
    out, err = dec.stdout.decode(), dec.stderr.decode()
    problems = []
    if dec.returncode != 0:
        problems.append("decode failed: " + err)
    if text is not None and out != text:
        problems.append("decoded %r, expected %r" % (out, text))
    if warning is None and "missing required" in err:
        problems.append("unexpected warning: " + err)
    if warning is not None and warning not in err:
        problems.append("no required-field warning naming %s: %r" % (warning, err))
    if roundtrip:
        enc = run(["--encode=" + msg, proto], out.encode())
        if enc.stdout != block:
            problems.append("encoded back to %s" % enc.stdout.hex())
    if problems:
        failures += 1
        print("FAIL %s: %s" % (name, "; ".join(problems)))
    else:
        print("ok   %s" % name)
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Writes qzc's ringtones and alert sounds as short synthetic tones.

Usage: make_sounds.py OUTPUT_FOLDER
Creates OUTPUT_FOLDER/Ringtones/<name>.wav for every ringtone name and
OUTPUT_FOLDER/Sounds/{CallPickupAlertNotification,testSpeakerRingtone}.wav, in
the format the device library plays: PCM, 16-bit, mono, 16 kHz. The output is
the same on every run (no time or randomness), so builds are reproducible.
"""
import math
import os
import struct
import sys

RATE = 16000

# name -> list of (frequency in Hz, 0 for silence; length in ms). Each ringtone
# gets its own short melody so that a listener can tell them apart.
RINGTONES = {
    "Sunrise": [(523, 180), (659, 180), (784, 260), (0, 400)],
    "Mischief": [(784, 90), (0, 40), (784, 90), (0, 40), (988, 180), (0, 500)],
    "Ripples": [(880, 120), (740, 120), (659, 120), (587, 200), (0, 400)],
    "Reflections": [(440, 250), (554, 250), (659, 300), (0, 400)],
    "Vibes": [(330, 140), (392, 140), (330, 140), (494, 240), (0, 400)],
    "Delight": [(659, 120), (784, 120), (1047, 240), (0, 450)],
    "Evolve": [(392, 160), (523, 160), (659, 160), (784, 240), (0, 400)],
    "Playful": [(988, 80), (784, 80), (988, 80), (784, 80), (1175, 200), (0, 450)],
    "Ascent": [(262, 150), (330, 150), (392, 150), (523, 250), (0, 400)],
    "Calculation": [(1000, 60), (0, 60), (1200, 60), (0, 60), (1000, 60), (0, 600)],
    "Mellow": [(349, 300), (440, 300), (0, 500)],
    "Ringer": [(440, 400), (480, 400), (0, 600)],
    "Classic Ringer": [(1300, 25), (1700, 25)] * 16 + [(0, 600)],
}

SOUNDS = {
    "CallPickupAlertNotification": [(880, 120), (0, 60), (1175, 160)],
    "testSpeakerRingtone": [(440, 300), (660, 300), (880, 300), (0, 200)],
}


def samples(pattern, amplitude=0.35):
    out = bytearray()
    for frequency, ms in pattern:
        count = RATE * ms // 1000
        # A 5 ms fade at both ends keeps the tones free of clicks.
        fade = min(count // 2, RATE * 5 // 1000)
        for i in range(count):
            if frequency == 0:
                value = 0.0
            else:
                gain = 1.0
                if fade:
                    gain = min(1.0, i / fade, (count - 1 - i) / fade)
                value = amplitude * gain * math.sin(2 * math.pi * frequency * i / RATE)
            out += struct.pack("<h", int(round(value * 32767)))
    return bytes(out)


def wav(data):
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(data))
    return header + data


def write(path, pattern):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(wav(samples(pattern)))
    os.replace(temporary, path)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = sys.argv[1]
    for name, pattern in RINGTONES.items():
        write(os.path.join(out, "Ringtones", name + ".wav"), pattern)
    for name, pattern in SOUNDS.items():
        write(os.path.join(out, "Sounds", name + ".wav"), pattern)
    return 0


if __name__ == "__main__":
    sys.exit(main())

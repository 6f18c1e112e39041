#!/usr/bin/env python3
"""Prints a picture file (binary PPM, or an X window dump of 24/32 bits a pixel as
xwd writes it) as coloured text blocks, small enough for a terminal.

    showpicture.py FILE [COLUMNS]

Each character cell stands for a block of pixels: black as ' ', the rest by
its dominant colour (W white, Y yellow, C cyan, G green, M magenta, R red,
B blue, and '.', ':', '+', '#' for grey steps)."""
import sys


def read_xwd(data):
    import struct
    h = struct.unpack('>25I', data[:100])
    header_size, width, height, byte_order = h[0], h[4], h[5], h[7]
    bits, line, ncolors = h[11], h[12], h[19]
    if bits not in (24, 32):
        raise SystemExit('only 24 or 32 bits a pixel')
    start = header_size + ncolors * 12
    step = bits // 8
    out = bytearray()
    for y in range(height):
        row = data[start + y * line:start + y * line + width * step]
        for x in range(width):
            p = row[x * step:(x + 1) * step]
            if byte_order == 0:  # least significant byte first: B, G, R
                out += bytes((p[2], p[1], p[0]))
            else:
                out += bytes(p[-3:])
    return width, height, bytes(out)


def read_ppm(path):
    data = open(path, 'rb').read()
    if not data.startswith(b'P6'):
        return read_xwd(data)
    parts = data.split(maxsplit=4)
    if parts[0] != b'P6':
        raise SystemExit('not a binary PPM: ' + path)
    width, height, _ = int(parts[1]), int(parts[2]), int(parts[3])
    pixels = parts[4]
    return width, height, pixels


def symbol(r, g, b):
    hi, lo = max(r, g, b), min(r, g, b)
    if hi < 40:
        return ' '
    if hi - lo < 50:
        return ' .:+#W'[min(5, hi * 6 // 256)]
    on = ''.join(c for c, v in zip('RGB', (r, g, b)) if v > (hi + lo) // 2)
    return {'R': 'R', 'G': 'G', 'B': 'B', 'RG': 'Y', 'GB': 'C', 'RB': 'M'}.get(on, '#')


def main():
    path = sys.argv[1]
    columns = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    width, height, pixels = read_ppm(path)
    columns = max(1, min(columns, width))
    cell_w = width / columns
    cell_h = cell_w * 2  # a character is about twice as high as wide
    rows = max(1, int(height / cell_h))
    print('+' + '-' * columns + '+')
    for row in range(rows):
        line = ''
        for col in range(columns):
            x = int((col + 0.5) * cell_w)
            y = int((row + 0.5) * cell_h)
            i = (y * width + x) * 3
            line += symbol(pixels[i], pixels[i + 1], pixels[i + 2])
        print('|' + line + '|')
    print('+' + '-' * columns + '+')


if __name__ == '__main__':
    main()

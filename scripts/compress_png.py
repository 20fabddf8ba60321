#!/usr/bin/env python3
"""Copies PNG files into a folder with their image data compressed (the stand-in player writes
them uncompressed, which is quick but large).

    scripts/compress_png.py FOLDER FILE.png..."""
import os
import struct
import sys
import zlib


def chunks(data):
    at = 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        yield data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def compressed(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    parts, image = [], b""
    for kind, body in chunks(data):
        if kind == b"IDAT":
            image += body
        elif kind != b"IEND":
            parts.append(chunk(kind, body))
    raw = zlib.decompress(image)
    return data[:8] + b"".join(parts) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = argv[0]
    os.makedirs(folder, exist_ok=True)
    for path in argv[1:]:
        with open(path, "rb") as f:
            data = compressed(f.read())
        target = os.path.join(folder, os.path.basename(path))
        with open(target, "wb") as f:
            f.write(data)
        print(f"{target}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

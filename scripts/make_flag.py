"""Writes the seed image of a new board: a small striped PNG, made here so
that no binary file needs to live in the repository."""
import struct
import sys
import zlib


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def flag(width: int = 96, height: int = 64) -> bytes:
    stripes = [(0xC8, 0x8B, 0x5A), (0xF4, 0xE1, 0xC1), (0x3B, 0x6E, 0x8F)]
    rows = b""
    for y in range(height):
        r, g, b = stripes[y * len(stripes) // height]
        rows += b"\x00" + bytes((r, g, b)) * width
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(flag())

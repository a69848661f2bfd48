#!/usr/bin/python3
"""Writes JPEG files whose Exif blocks are laid out the way cameras lay them out, for the
fixture tests: everything that other data addresses by its offset from the TIFF header.

- IFD0 with Make "Canon", a SubIFD (0x014A) with values of its own, and an entry of a type
  (LONG8, 16) that the codec does not know, its value out of line;
- an Exif IFD whose maker note (0x927C) is an IFD in Canon's form: no header of its own, its
  out-of-line values addressed from the TIFF header and lying outside the maker note;
- an Interoperability IFD;
- IFD1 describing an uncompressed strip thumbnail (0x0111/0x0117), the last thing in the block;
- with --gps, a GPS IFD that holds no position: GPSVersionID, an altitude and an image
  direction;
- with --cut, the block ends before IFD1's next-IFD offset, as some cameras write it;
- with --compact, IFD0 holds only the make, the model, the date and the Exif pointer, fewer
  entries than IFD1, as early compact cameras wrote it (no SubIFD, no entry of unknown type).

Usage: camera_exif.py PLAIN_JPEG OUT_JPEG {II|MM} [--gps] [--cut] [--compact]
"""

import struct
import sys

BYTE, ASCII, SHORT, LONG, RATIONAL, UNDEFINED, LONG8 = 1, 2, 3, 4, 5, 7, 16


class Block:
    """A TIFF block built front to back. An entry's value is either its bytes (in the entry
    when they fit, else right after the directory) or the name of a place laid out elsewhere,
    whose offset the entry then holds."""

    def __init__(self, order):
        self.e = "<" if order == "II" else ">"
        self.buf = bytearray(order.encode() + self.pack("HI", 42, 0))
        self.places = {}
        self.patches = []  # (position of a 4-byte offset, name of the place it holds)

    def pack(self, fmt, *values):
        return struct.pack(self.e + fmt, *values)

    def shorts(self, *v):
        return self.pack("%dH" % len(v), *v)

    def longs(self, *v):
        return self.pack("%dI" % len(v), *v)

    def rationals(self, *pairs):
        return b"".join(self.pack("II", n, d) for n, d in pairs)

    def place(self, name):
        if len(self.buf) % 2:
            self.buf += b"\0"
        self.places[name] = len(self.buf)

    def data(self, name, raw):
        self.place(name)
        self.buf += raw

    def ifd(self, name, entries, next_place=None):
        self.place(name)
        self.buf += self.pack("H", len(entries))
        after = []
        for tag, kind, count, value in entries:
            self.buf += self.pack("HHI", tag, kind, count)
            field = len(self.buf)
            self.buf += b"\0" * 4
            if isinstance(value, str):
                self.patches.append((field, value))
            elif len(value) <= 4:
                self.buf[field : field + len(value)] = value
            else:
                after.append((field, value))
        self.buf += b"\0" * 4
        if next_place:
            self.patches.append((len(self.buf) - 4, next_place))
        for field, value in after:
            if len(self.buf) % 2:
                self.buf += b"\0"
            self.buf[field : field + 4] = self.pack("I", len(self.buf))
            self.buf += value

    def bytes(self):
        for at, name in self.patches:
            self.buf[at : at + 4] = self.pack("I", self.places[name])
        self.buf[4:8] = self.pack("I", self.places["ifd0"])
        return bytes(self.buf)


def ascii(text):
    return text.encode() + b"\0"


def camera_block(order, with_gps, cut, compact):
    b = Block(order)
    ifd0 = [
        (0x010F, ASCII, 6, ascii("Canon")),
        (0x0110, ASCII, 19, ascii("Canon PowerShot X1")),
        (0x0112, SHORT, 1, b.shorts(1)),
        (0x011A, RATIONAL, 1, b.rationals((180, 1))),
        (0x011B, RATIONAL, 1, b.rationals((180, 1))),
        (0x0128, SHORT, 1, b.shorts(2)),
        (0x0132, ASCII, 20, ascii("2024:03:05 14:07:09")),
        (0x014A, LONG, 1, "subifd"),
        (0x0213, SHORT, 1, b.shorts(1)),
        (0x7A00, LONG8, 2, b.pack("QQ", 0x0123456789ABCDEF, 42)),
        (0x8769, LONG, 1, "exif"),
    ]
    if compact:
        ifd0 = [e for e in ifd0 if e[0] in (0x010F, 0x0110, 0x0132, 0x8769)]
    if with_gps:
        ifd0.append((0x8825, LONG, 1, "gps"))
    b.ifd("ifd0", ifd0, next_place="ifd1")

    settings = [92] + list(range(1, 46))
    shot = [68] + list(range(100, 133))
    makernote = [
        (0x0001, SHORT, len(settings), "settings"),
        (0x0004, SHORT, len(shot), "shot"),
        (0x0006, ASCII, 22, "image type"),
        (0x0007, ASCII, 22, "firmware"),
        (0x000C, LONG, 1, b.longs(1234567890)),
        (0x0010, LONG, 1, b.longs(0x80000001)),
    ]
    b.ifd(
        "exif",
        [
            (0x829A, RATIONAL, 1, b.rationals((1, 125))),
            (0x829D, RATIONAL, 1, b.rationals((28, 10))),
            (0x8827, SHORT, 1, b.shorts(200)),
            (0x9000, UNDEFINED, 4, b"0231"),
            (0x9003, ASCII, 20, ascii("2024:03:05 14:07:09")),
            (0x9004, ASCII, 20, ascii("2024:03:05 14:07:09")),
            (0x9101, UNDEFINED, 4, bytes([1, 2, 3, 0])),
            (0x927C, UNDEFINED, 2 + 12 * len(makernote) + 4, "makernote"),
            (0x9286, UNDEFINED, 13, b"ASCII\0\0\0hello"),
            (0xA000, UNDEFINED, 4, b"0100"),
            (0xA001, SHORT, 1, b.shorts(1)),
            (0xA002, LONG, 1, b.longs(96)),
            (0xA003, LONG, 1, b.longs(64)),
            (0xA005, LONG, 1, "interop"),
        ],
    )
    b.ifd("makernote", makernote)
    # Its values, outside it (beyond its count) and addressed from the TIFF header.
    b.data("settings", b.shorts(*settings))
    b.data("shot", b.shorts(*shot))
    b.data("image type", ascii("IMG:PowerShot X1 JPEG").ljust(22, b"\0"))
    b.data("firmware", ascii("Firmware Version 1.00").ljust(22, b"\0"))
    b.ifd("interop", [(0x0001, ASCII, 4, ascii("R98")), (0x0002, UNDEFINED, 4, b"0100")])
    if with_gps:
        b.ifd(
            "gps",
            [
                (0x0000, BYTE, 4, bytes([2, 2, 0, 0])),
                (0x0005, BYTE, 1, bytes([0])),
                (0x0006, RATIONAL, 1, b.rationals((99, 1))),
                (0x0010, ASCII, 2, ascii("T")),
                (0x0011, RATIONAL, 1, b.rationals((123, 1))),
            ],
        )
    if not compact:
        b.ifd(
            "subifd",
            [
                (0x00FE, LONG, 1, b.longs(1)),
                (0x0100, LONG, 1, b.longs(4000)),
                (0x0101, LONG, 1, b.longs(3000)),
                (0x0102, SHORT, 3, b.shorts(8, 8, 8)),
                (0x0103, SHORT, 1, b.shorts(6)),
                (0x011A, RATIONAL, 1, b.rationals((300, 1))),
                (0x0131, ASCII, 20, ascii("SubIFD firmware 2.0")),
            ],
        )
    width, height = 8, 6
    strip = bytes((x * 31 + y * 7 + c * 80) % 256 for y in range(height) for x in range(width)
                  for c in range(3))
    b.data("strip", strip)
    # IFD1 last, its values ahead of it: cut, the block ends with its last entry.
    b.data("bits", b.shorts(8, 8, 8))
    b.data("x resolution", b.rationals((72, 1)))
    b.data("y resolution", b.rationals((72, 1)))
    b.ifd(
        "ifd1",
        [
            (0x0100, SHORT, 1, b.shorts(width)),
            (0x0101, SHORT, 1, b.shorts(height)),
            (0x0102, SHORT, 3, "bits"),
            (0x0103, SHORT, 1, b.shorts(1)),
            (0x0106, SHORT, 1, b.shorts(2)),
            (0x0111, LONG, 1, "strip"),
            (0x0115, SHORT, 1, b.shorts(3)),
            (0x0116, SHORT, 1, b.shorts(height)),
            (0x0117, LONG, 1, b.longs(len(strip))),
            (0x011A, RATIONAL, 1, "x resolution"),
            (0x011B, RATIONAL, 1, "y resolution"),
            (0x0128, SHORT, 1, b.shorts(2)),
        ],
    )
    return b.bytes()[:-4] if cut else b.bytes()


def main():
    plain, out, order = sys.argv[1:4]
    flags = sys.argv[4:]
    tiff = camera_block(order, "--gps" in flags, "--cut" in flags, "--compact" in flags)
    with open(plain, "rb") as f:
        jpeg = f.read()
    payload = b"Exif\0\0" + tiff
    app1 = b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload
    with open(out, "wb") as f:
        f.write(jpeg[:2] + app1 + jpeg[2:])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes raw photos in DNG form the way the phone camera apps save them through libtiff, for the
tests, the fuzzer's seeds and the benchmark:

- IFD0: a small RGB preview (NewSubFileType 1, one uncompressed strip), make and model, the
  DNG tags (DNGVersion 1.4.0.0, UniqueCameraModel, ColorMatrix1, AsShotNeutral...), a SubIFD
  pointer and an Exif pointer;
- the SubIFD: the raw image, 16-bit CFA (RGGB) in uncompressed strips, with the CFA layout
  tags, black and white levels;
- the Exif IFD: exposure, aperture, ISO, dates, focal length.

libtiff writes each image's strips and then its directory, values after it, at even offsets:
preview, IFD0, raw strips, SubIFD, Exif IFD. Options:
  --rewritten    IFD0 as libtiff leaves it after TIFFRewriteDirectory: written again at the end
                 of the file with the Exif pointer, the first one left in place unlinked;
  --data-last    directories first and the image data behind them, as cameras write it;
  --gps-version  IFD0 also points at a GPS directory holding only GPSVersionID 2.2.0.0;
  --cut          the file ends halfway through the raw data (use with --data-last);
  --no-data      the file ends where the image data would begin (use with --data-last): the
                 directories as they are, the strips cut away, every offset kept;
  --text-next D  text where the next-IFD offset of each directory D belongs (a comma-separated
                 list of ifd0 and raw, the SubIFD), as a Raspberry Pi DNG writer leaves it:
                 "Rasp", which reads as an offset 1.9 GB on in II order (1.4 GB in MM);
  --next-in-table D
                 the next-IFD offset of each directory D (as for --text-next) points into IFD0's
                 hue and saturation map (ProfileHueSatMapData1, FLOAT), at the high half of a
                 hue shift, as the same writer's SubIFD does: read as a directory there, the
                 floats give a count of 16604 entries and entries of type 16256;
  --bigtiff      the same content as BigTIFF (version 43, 8-byte offsets);
  --size WxH     the raw image's size (default 64x48; the preview is a sixteenth of it);
  --taken WHEN   the Exif dates (DateTimeOriginal, CreateDate), "YYYY:MM:DD HH:MM:SS", or "now"
                 for the local time now (default 2024:03:05 14:07:09), or "none" for neither;
  --modified WHEN
                 IFD0's DateTime (exiftool's ModifyDate), in the same form (default the same);
  --offset OFF   an OffsetTimeOriginal such as "+02:00" as well.

Usage: make_dng.py OUT {II|MM} [options]
"""

import array
import struct
import sys
import time

BYTE, ASCII, SHORT, LONG, RATIONAL, UNDEFINED, SRATIONAL, FLOAT, IFD, LONG8 = (1, 2, 3, 4, 5, 7,
                                                                         10, 11, 13, 16)
SIZES = {BYTE: 1, ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8, UNDEFINED: 1, SRATIONAL: 8, FLOAT: 4,
         IFD: 4, LONG8: 8}


class Writer:
    """A TIFF file built front to back. Entries are (tag, type, values); a value that names a
    place ("@name") is that place's offset, known once everything is laid out."""

    def __init__(self, order, big):
        self.e = "<" if order == "II" else ">"
        self.big = big
        self.buf = bytearray()
        self.places = {}
        self.patches = []  # (position, size, place name)
        self.buf += order.encode()
        if big:
            self.buf += self.pack("HHHQ", 43, 8, 0, 0)
        else:
            self.buf += self.pack("HI", 42, 0)
        self.patches.append((8 if big else 4, 8 if big else 4, "ifd0"))

    def pack(self, fmt, *values):
        return struct.pack(self.e + fmt, *values)

    def align(self):
        if len(self.buf) % 2:
            self.buf += b"\0"

    def data(self, name, raw):
        self.align()
        self.places[name] = len(self.buf)
        self.buf += raw

    def encode(self, kind, values):
        if kind in (ASCII, UNDEFINED, BYTE) and isinstance(values, (bytes, str)):
            return values.encode() + b"\0" if isinstance(values, str) else values
        code = {BYTE: "B", SHORT: "H", LONG: "I", FLOAT: "f", IFD: "I", LONG8: "Q"}
        if kind in code:
            return b"".join(self.pack(code[kind], v) for v in values)
        if kind in (RATIONAL, SRATIONAL):
            f = "II" if kind == RATIONAL else "ii"
            return b"".join(self.pack(f, n, d) for n, d in values)
        raise ValueError(kind)

    def ifd(self, name, entries, next_place=None):
        """Writes a directory at the next even offset, its values after it."""
        self.align()
        self.places[name] = len(self.buf)
        entries = sorted(entries, key=lambda e: e[0])
        field_size = 8 if self.big else 4
        self.buf += self.pack("Q" if self.big else "H", len(entries))
        later = []
        for tag, kind, values in entries:
            names = isinstance(values, list) and any(isinstance(v, str) for v in values)
            raw = b"" if names else self.encode(kind, values)
            count = len(values) if names else len(raw) // SIZES[kind]
            if kind in (ASCII, UNDEFINED, BYTE):
                count = len(raw)
            self.buf += self.pack("HHQ" if self.big else "HHI", tag, kind, count)
            field = len(self.buf)
            self.buf += b"\0" * field_size
            size = count * SIZES[kind]
            if names:
                later.append((field, kind, values, size <= field_size))
            elif len(raw) <= field_size:
                self.buf[field:field + len(raw)] = raw
            else:
                later.append((field, kind, raw, False))
        self.buf += b"\0" * field_size
        if next_place:
            self.patches.append((len(self.buf) - field_size, field_size, next_place))
        for field, kind, value, inline in later:
            if isinstance(value, list):  # offsets of places
                at = field
                if not inline:
                    self.align()
                    self.buf[field:field + field_size] = self.offset(len(self.buf))
                    at = len(self.buf)
                    self.buf += b"\0" * (len(value) * SIZES[kind])
                for i, v in enumerate(value):
                    self.patches.append((at + i * SIZES[kind], SIZES[kind], v[1:]))
            else:
                self.align()
                self.buf[field:field + field_size] = self.offset(len(self.buf))
                self.buf += value

    def offset(self, v):
        return self.pack("Q" if self.big else "I", v)

    def bytes(self):
        for at, size, name in self.patches:
            self.buf[at:at + size] = self.pack({2: "H", 4: "I", 8: "Q"}[size], self.places[name])
        return bytes(self.buf)


# A hue and saturation map of 18 hues by 4 saturations (one value division), in the DNG order
# (value, hue, saturation; the saturation varies fastest): a hue shift in degrees that grows with
# the saturation, and saturation and value scales of 1.
HUE_SAT_DIVISIONS = (18, 4, 1)
HUE_SHIFTS = (0, 2.3, 4.6, 6.9, 4.6, 2.3, 0, -2.3, -4.6, -6.9, -4.6, -2.3, 0, 1.5, 3.0, 1.5, 0, -1.5)
# The entry whose hue shift is 6.9 (0x40DCCCCD): hue 3, the last saturation.
HUE_SAT_POINTED = 3 * 4 + 3


def hue_sat_map():
    hues, sats, _ = HUE_SAT_DIVISIONS
    return [v for hue in range(hues) for sat in range(sats)
            for v in (HUE_SHIFTS[hue] * sat / (sats - 1) + 0.0, 1.0, 1.0)]


def build(order, big=False, rewritten=False, data_last=False, gps_version=False, width=64,
          height=48, taken="2024:03:05 14:07:09", offset=None, hue_sat=False,
          modified="2024:03:05 14:07:09"):
    w = Writer(order, big)
    pw, ph = max(width // 4, 1), max(height // 4, 1)
    preview = bytes((x * 16 + c * 90 + y * 8) % 256 for y in range(ph) for x in range(pw)
                    for c in range(3))
    # The raw image: an RGGB mosaic of a soft gradient, 16-bit, in strips of 16 rows.
    rows_per_strip = 16
    strips = []
    for top in range(0, height, rows_per_strip):
        levels = array.array("H", (512 + (x * 37 + y * 23 + (x % 2) * 300 + (y % 2) * 150) % 3500
                                   for y in range(top, min(top + rows_per_strip, height))
                                   for x in range(width)))
        if (sys.byteorder == "little") != (order == "II"):
            levels.byteswap()
        strips.append(levels.tobytes())

    def write_data():
        w.data("preview", preview)
        for i, s in enumerate(strips):
            w.data("strip%d" % i, s)

    ifd0 = [
        (0x00FE, LONG, [1]),
        (0x0100, LONG, [pw]),
        (0x0101, LONG, [ph]),
        (0x0102, SHORT, [8, 8, 8]),
        (0x0103, SHORT, [1]),
        (0x0106, SHORT, [2]),
        (0x010F, ASCII, "PINE64"),
        (0x0110, ASCII, "PinePhone"),
        (0x0111, LONG, ["@preview"]),
        (0x0112, SHORT, [1]),
        (0x0115, SHORT, [3]),
        (0x0116, LONG, [ph]),
        (0x0117, LONG, [len(preview)]),
        (0x011C, SHORT, [1]),
        (0x0131, ASCII, "Megapixels"),
        (0x0132, ASCII, modified),
        (0x014A, LONG8 if big else LONG, ["@raw"]),
        (0xC612, BYTE, bytes([1, 4, 0, 0])),
        (0xC613, BYTE, bytes([1, 1, 0, 0])),
        (0xC614, ASCII, "PINE64 PinePhone"),
        (0xC621, SRATIONAL, [(11984, 10000), (-5132, 10000), (-1147, 10000), (-4112, 10000),
                             (12127, 10000), (2225, 10000), (-1010, 10000), (2283, 10000),
                             (5815, 10000)]),
        (0xC628, RATIONAL, [(5215, 10000), (10000, 10000), (6953, 10000)]),
        (0xC65A, SHORT, [21]),
    ]
    if hue_sat:
        ifd0 += [(0xC6F9, LONG, list(HUE_SAT_DIVISIONS)), (0xC6FA, FLOAT, hue_sat_map())]
    exif_pointer = (0x8769, LONG8 if big else LONG, ["@exif"])
    if gps_version:
        ifd0.append((0x8825, LONG8 if big else LONG, ["@gps"]))
    raw = [
        (0x00FE, LONG, [0]),
        (0x0100, LONG, [width]),
        (0x0101, LONG, [height]),
        (0x0102, SHORT, [16]),
        (0x0103, SHORT, [1]),
        (0x0106, SHORT, [32803]),
        (0x0111, LONG, ["@strip%d" % i for i in range(len(strips))]),
        (0x0115, SHORT, [1]),
        (0x0116, LONG, [rows_per_strip]),
        (0x0117, LONG, [len(s) for s in strips]),
        (0x011C, SHORT, [1]),
        (0x828D, SHORT, [2, 2]),
        (0x828E, BYTE, bytes([0, 1, 1, 2])),
        (0xC61A, LONG, [256]),
        (0xC61D, LONG, [4095]),
    ]
    exif = [
        (0x829A, RATIONAL, [(1, 125)]),
        (0x829D, RATIONAL, [(28, 10)]),
        (0x8827, SHORT, [200]),
        (0x9000, UNDEFINED, b"0231"),
    ] + ([(0x9003, ASCII, taken), (0x9004, ASCII, taken)] if taken else []) + (
        [(0x9011, ASCII, offset)] if offset else []) + [
        (0x920A, RATIONAL, [(474, 100)]),
        (0xA405, SHORT, [26]),
    ]

    if not data_last:
        w.data("preview", preview)
    if rewritten:
        # The first IFD0, written before the Exif directory existed: unlinked later.
        w.ifd("first ifd0", [e for e in ifd0 if e[0] not in (0x014A, 0x8825)])
    else:
        w.ifd("ifd0", ifd0 + [exif_pointer])
    if not data_last:
        for i, s in enumerate(strips):
            w.data("strip%d" % i, s)
    w.ifd("raw", raw)
    w.ifd("exif", exif)
    if gps_version:
        w.ifd("gps", [(0x0000, BYTE, bytes([2, 2, 0, 0]))])
    if rewritten:
        w.ifd("ifd0", ifd0 + [exif_pointer])
    if data_last:
        write_data()
    return w.bytes(), w.places


def main():
    out, order = sys.argv[1:3]
    flags = sys.argv[3:]
    width, height = 64, 48
    if "--size" in flags:
        width, height = (int(v) for v in flags[flags.index("--size") + 1].split("x"))
    def when(flag):
        value = flags[flags.index(flag) + 1] if flag in flags else "2024:03:05 14:07:09"
        if value == "now":
            return time.strftime("%Y:%m:%d %H:%M:%S")
        return None if value == "none" else value

    taken, modified = when("--taken"), when("--modified")
    offset = flags[flags.index("--offset") + 1] if "--offset" in flags else None
    data, places = build(order, big="--bigtiff" in flags, rewritten="--rewritten" in flags,
                         data_last="--data-last" in flags, gps_version="--gps-version" in flags,
                         width=width, height=height, taken=taken, offset=offset,
                         hue_sat="--next-in-table" in flags, modified=modified)
    data = bytearray(data)
    e = "<" if order == "II" else ">"
    count, field = ("Q", 8) if "--bigtiff" in flags else ("H", 4)

    def entries(name):
        at = places[name]
        n = struct.unpack_from(e + count, data, at)[0]
        return at + struct.calcsize(count), n

    def next_field(name):
        at, n = entries(name)
        return at + n * (4 + 2 * field)

    if "--text-next" in flags:
        for name in flags[flags.index("--text-next") + 1].split(","):
            at = next_field(name)
            data[at:at + field] = b"Raspberry"[:field]
    if "--next-in-table" in flags:
        at, n = entries("ifd0")
        table = next(struct.unpack_from(e + ("Q" if field == 8 else "I"), data, at + 4 + field)[0]
                     for at in range(at, at + n * (4 + 2 * field), 4 + 2 * field)
                     if struct.unpack_from(e + "H", data, at)[0] == 0xC6FA)
        # The high half of the hue shift: its last two bytes in II order, its first two in MM.
        pointed = table + 12 * HUE_SAT_POINTED + (2 if order == "II" else 0)
        for name in flags[flags.index("--next-in-table") + 1].split(","):
            at = next_field(name)
            data[at:at + field] = struct.pack(e + ("Q" if field == 8 else "I"), pointed)
    data = bytes(data)
    if "--cut" in flags:
        first = places["strip0"]
        data = data[:first + (len(data) - first) // 2]
    if "--no-data" in flags:
        data = data[:places["preview"]]
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()

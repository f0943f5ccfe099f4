#!/usr/bin/env python3
"""Converts an 8x16 bitmap font into the C++ glyph table of the video BIOS,
laid out as code page 437: 256 glyphs of 16 bytes, row 0 first, bit 7 the
leftmost pixel.

Input: a PSF1/PSF2 console font with a Unicode table (mapped through code
page 437), or an X11 PCF font already in the IBM437 encoding (its code
points are used as they are). Either may be gzipped. Code points without a
glyph stay blank; the script lists them.

    tools/psf_to_cpp.py /usr/share/fonts/X11/misc/ter-u16n_ibm437.pcf.gz \
        > platform/font8x16.cpp
"""

import gzip
import struct
import sys

# The graphic characters of code page 437 at 0x00-0x1F and 0x7F (Python's
# cp437 codec maps those bytes to control codes).
CP437_LOW = (
    "\u0000\u263A\u263B\u2665\u2666\u2663\u2660\u2022\u25D8\u25CB\u25D9\u2642\u2640\u266A\u266B\u263C"
    "\u25BA\u25C4\u2195\u203C\u00B6\u00A7\u25AC\u21A8\u2191\u2193\u2192\u2190\u221F\u2194\u25B2\u25BC"
)


def cp437(code):
    if code < 0x20:
        return ord(CP437_LOW[code])
    if code == 0x7F:
        return 0x2302
    return ord(bytes([code]).decode("cp437"))


def read_pcf(data):
    """Returns {code point: 16 row bytes} of an 8x16 PCF cell font."""
    (count,) = struct.unpack_from("<I", data, 4)
    tables = {}
    for i in range(count):
        kind, fmt, size, offset = struct.unpack_from("<4I", data, 8 + 16 * i)
        tables[kind] = (fmt, offset)

    def table(kind):
        fmt, offset = tables[kind]
        (fmt2,) = struct.unpack_from("<I", data, offset)
        endian = ">" if fmt2 & 4 else "<"
        return fmt2, offset + 4, endian

    # Metrics (PCF_METRICS): each glyph must fill the 8x16 cell.
    fmt, pos, e = table(1 << 2)
    metrics = []
    if fmt & 0x100:  # compressed
        (n,) = struct.unpack_from(e + "H", data, pos)
        pos += 2
        for i in range(n):
            lb, rb, w, asc, desc = (b - 0x80 for b in data[pos + 5 * i:pos + 5 * i + 5])
            metrics.append((lb, rb, w, asc, desc))
    else:
        (n,) = struct.unpack_from(e + "I", data, pos)
        pos += 4
        for i in range(n):
            metrics.append(struct.unpack_from(e + "5h", data, pos + 12 * i))

    # Bitmaps (PCF_BITMAPS).
    fmt, pos, e = table(1 << 3)
    (n,) = struct.unpack_from(e + "I", data, pos)
    offsets = struct.unpack_from(e + f"{n}I", data, pos + 4)
    pos += 4 + 4 * n + 16
    pad = 1 << (fmt & 3)
    msb_first = bool(fmt & 8)
    glyphs = []
    for i in range(n):
        lb, rb, w, asc, desc = metrics[i]
        if (lb, rb, asc + desc) != (0, 8, 16):
            sys.exit(f"glyph {i} is not an 8x16 cell")
        rows = []
        for r in range(16):
            b = data[pos + offsets[i] + r * pad]
            if not msb_first:
                b = int(f"{b:08b}"[::-1], 2)
            rows.append(b)
        glyphs.append(bytes(rows))

    # Encodings (PCF_BDF_ENCODINGS): single-byte code points.
    fmt, pos, e = table(1 << 5)
    min2, max2, min1, max1, default = struct.unpack_from(e + "5H", data, pos)
    pos += 10
    by_code = {}
    for code in range(min2, max2 + 1):
        (g,) = struct.unpack_from(e + "H", data, pos + 2 * (code - min2))
        if min1 == 0 and g != 0xFFFF:
            by_code[code] = glyphs[g]
    return by_code


def read_psf(path):
    data = open(path, "rb").read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:4] == b"\x01fcp":
        return None, read_pcf(data)
    unicode_map = {}
    if data[:2] == b"\x36\x04":
        mode, height = data[2], data[3]
        count = 512 if mode & 0x01 else 256
        width, bytes_per_glyph, offset = 8, height, 4
        glyphs = [data[offset + i * height:offset + (i + 1) * height] for i in range(count)]
        if mode & 0x02:
            pos, glyph = offset + count * height, 0
            in_sequence = False
            while glyph < count and pos + 1 < len(data):
                (u,) = struct.unpack_from("<H", data, pos)
                pos += 2
                if u == 0xFFFF:
                    glyph += 1
                    in_sequence = False
                elif u == 0xFFFE:
                    in_sequence = True
                elif not in_sequence:
                    unicode_map.setdefault(u, glyph)
    elif data[:4] == b"\x72\xb5\x4a\x86":
        (_, header, flags, count, bytes_per_glyph, height, width) = struct.unpack_from("<8I", data, 0)[:7]
        glyphs = [data[header + i * bytes_per_glyph:header + (i + 1) * bytes_per_glyph] for i in range(count)]
        if flags & 1:
            pos = header + count * bytes_per_glyph
            for glyph in range(count):
                end = data.index(b"\xff", pos)
                entry = data[pos:end]
                pos = end + 1
                first = entry.split(b"\xfe")[0].decode("utf-8")
                for ch in first:
                    unicode_map.setdefault(ord(ch), glyph)
    else:
        sys.exit(f"{path}: not a PSF font")
    if width != 8 or height != 16:
        sys.exit(f"{path}: {width}x{height}, not 8x16")
    return glyphs, unicode_map


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    glyphs, unicode_map = read_psf(path)
    table, missing = [], []
    for code in range(256):
        u = cp437(code)
        if code == 0:
            table.append(bytes(16))
        elif glyphs is None:  # PCF in IBM437: code points as they are
            if code in unicode_map:
                table.append(unicode_map[code])
            else:
                missing.append(code)
                table.append(bytes(16))
        elif u in unicode_map:
            table.append(bytes(glyphs[unicode_map[u]]))
        else:
            missing.append(code)
            table.append(bytes(16))
    if missing:
        print("no glyph for: " + " ".join(f"{c:02X}" for c in missing), file=sys.stderr)

    name = path.rsplit("/", 1)[-1]
    out = sys.stdout
    out.write("// Generated by tools/psf_to_cpp.py from " + name + " (see FONT-LICENSE.txt).\n")
    out.write("// Code page 437 layout, 16 bytes a glyph, bit 7 the leftmost pixel.\n")
    out.write('#include "platform/font8x16.h"\n\n')
    out.write("namespace pc {\n\n")
    out.write("// clang-format off\n")
    out.write("const uint8_t kFont8x16[256 * 16] = {\n")
    for code, glyph in enumerate(table):
        shown = chr(code) if 0x20 < code < 0x7F and chr(code) not in "\\" else ""
        comment = f"  // {code:02X}" + (f" {shown}" if shown else "")
        out.write("    " + ", ".join(f"0x{b:02X}" for b in glyph) + "," + comment + "\n")
    out.write("};\n// clang-format on\n\n}  // namespace pc\n")


if __name__ == "__main__":
    main()

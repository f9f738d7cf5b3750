#!/usr/bin/env python3
"""Damages one input of a collection as a hostile server would serve it, keeping the rest intact,
for viewer_mutation_test.sh. Works on a collection's folder (DIR/public) in place; the local
backend without digest checks then serves what it finds (a server could recompute the digests).

  viewer_mutate.py DIR ID views
      Prints the regions the test shows: "whole T0:T1 F0:F1" and "tile T0:T1 F0:F1" (around the
      first level-0 tile).
  viewer_mutate.py DIR ID tdc FIELD VALUE
      FIELD: time_min time_max freq_min freq_max power_min power_max (the collection's bounds),
      time_span_min time_span_max freq_span_min freq_span_max (the display spans), or
      max_time_zoom max_freq_zoom; VALUE a number ("nan", "inf", "-inf", "max" for DBL_MAX).
      The doubles lie inline in the file: patched in place, nothing else moves.
  viewer_mutate.py DIR ID tdm|iqm FIELD VALUE [COUNT]
      Sets FIELD (k0 k1 k2 k3: ti fi tz|fes fz|ci; start size file) of the first COUNT records
      (default 1) to the integer VALUE (two's complement for negatives).
  viewer_mutate.py DIR ID tds|iqs KIND [COUNT]
      Rewrites the chunk of the first COUNT records of every zoom pair (power) or of every
      recording and channel (IQ): a new chunk appended to its data file, its record pointing there.
      KIND names the change: png-huge (a 1 MiB image declaring 32768 x 32768), png-wide (one
      pixel wider than the tile), png-rgb, png-16bit, png-palette, png-truncated (its compressed
      data cut), png-endless (compressed data far beyond the image), hdr-huge (a 153-byte Radiance
      image of 30000 x 30000), bmp, empty, garbage, and scale-0, scale-nan, scale-inf,
      scale-ninf, scale-huge, scale-tiny (1e-30), scale-ntiny (-1e-30), offset-nan, offset-inf,
      offset-huge, offset-nhuge (-3.4e38), offset-n10000.
  viewer_mutate.py DIR ID iqs-tiles KIND CI TI_FIRST TI_LAST
      The same change of the IQ chunks of channel CI (of every recording) whose time index lies
      in TI_FIRST..TI_LAST.
  viewer_mutate.py DIR ID swap-tds TZ
      Swaps the chunks of the first two power records of time zoom TZ and frequency zoom 0 (their
      file, start and size): each then points at the other tile's chunk.
  viewer_mutate.py DIR ID iq-first CI flip|past
      The first IQ chunk of channel CI of recording 0 (the one that places the channel's tiles):
      flip changes one byte in its middle, in place (its record's digest no longer matches);
      past points its record beyond the end of its data file.
  viewer_mutate.py DIR ID iqm-move CI TI
      Moves the first IQ record of channel CI (recording 0) at time index TI to time index
      TI + 1000000, far after the recording: a gap in the channel's tiles.
  viewer_mutate.py DIR ID iqm-cut COUNT
      Removes the last COUNT records of the IQ index.
"""
import os
import struct
import sys
import zlib

# --- Flatbuffers, as far as the chunk tables need ---


def table(buf, at=0):
    """(table position, vtable field offsets) of the table whose uoffset lies at `at`."""
    t = at + struct.unpack_from("<I", buf, at)[0]
    vt = t - struct.unpack_from("<i", buf, t)[0]
    vt_size = struct.unpack_from("<H", buf, vt)[0]
    fields = [struct.unpack_from("<H", buf, vt + 4 + 2 * i)[0] for i in range((vt_size - 4) // 2)]
    return t, fields


def field(buf, t, fields, i, fmt, default=0):
    if i >= len(fields) or fields[i] == 0:
        return default
    return struct.unpack_from(fmt, buf, t + fields[i])[0]


def vector(buf, t, fields, i):
    if i >= len(fields) or fields[i] == 0:
        return b""
    p = t + fields[i]
    v = p + struct.unpack_from("<I", buf, p)[0]
    n = struct.unpack_from("<I", buf, v)[0]
    return bytes(buf[v + 4:v + 4 + n])


def build(scalars, vectors, field_count):
    """A finished flatbuffer of one table: `scalars` is a list of (field id, struct format,
    value) laid out in order from table offset 8 (each 8-byte value 8-aligned), `vectors` a list
    of (field id, bytes)."""
    body = bytearray()
    offsets = {}
    for fid, fmt, value in scalars:
        size = struct.calcsize("<" + fmt)
        align = 8 if size >= 8 else size
        while (8 + len(body)) % align:
            body.append(0)
        offsets[fid] = 8 + len(body)
        body += struct.pack("<" + fmt, *value) if isinstance(value, tuple) else struct.pack(
            "<" + fmt, value)
    vector_slots = []
    for fid, _ in vectors:
        while (8 + len(body)) % 4:
            body.append(0)
        offsets[fid] = 8 + len(body)
        vector_slots.append(8 + len(body))
        body += b"\0\0\0\0"
    while len(body) % 8:
        body.append(0)
    table_size = 8 + len(body)
    vt = struct.pack("<HH", 4 + 2 * field_count, table_size) + b"".join(
        struct.pack("<H", offsets.get(i, 0)) for i in range(field_count))
    table_pos = 4 + len(vt)
    table_pos += (-table_pos) % 8
    out = bytearray(struct.pack("<I", table_pos) + vt)
    out += b"\0" * (table_pos - len(out))
    out += struct.pack("<i", table_pos - 4) + b"\0\0\0\0" + body
    for (fid, data), slot in zip(vectors, vector_slots):
        out += b"\0" * ((-len(out)) % 4)
        at = len(out)
        struct.pack_into("<I", out, table_pos + slot, at - (table_pos + slot))
        out += struct.pack("<I", len(data)) + data
    out += b"\0" * ((-len(out)) % 8)
    return bytes(out)


# --- Images ---


def png(width, height, colour_type, depth, rows=None, compressed=None, palette=False):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    if compressed is None:
        if rows is None:
            row = b"\0" + bytes([7]) * (width * channels * depth // 8)
            rows = row * height
        compressed = zlib.compress(rows, 9)
    out = b"\x89PNG\r\n\x1a\n" + chunk(
        b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0))
    if palette:
        out += chunk(b"PLTE", bytes(range(12)))
    return out + chunk(b"IDAT", compressed) + chunk(b"IEND", b"")


def huge_png(channels):
    # 32768 x 32768 of zeros in one row-by-row stream: about 1 MiB, 1 GiB once decoded.
    colour_type = 0 if channels == 1 else 6
    z = zlib.compressobj(9)
    row = b"\0" * (1 + 32768 * channels)
    parts = [z.compress(row) for _ in range(32768 if channels == 1 else 8192)]
    parts.append(z.flush())
    return png(32768, 32768, colour_type, 8, compressed=b"".join(parts))


def endless_png(width, height, channels):
    colour_type = 0 if channels == 1 else 6
    z = zlib.compressobj(9)
    data = z.compress(b"\0" * (64 << 20)) + z.flush()  # 64 MiB where a few KiB are due
    return png(width, height, colour_type, 8, compressed=data)


def bmp(width, height):
    row = (width + 3) // 4 * 4
    pixels = b"\x80" * (row * height)
    palette = b"".join(bytes([i, i, i, 0]) for i in range(256))
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(pixels), 0, 0, 256, 0)
    offset = 14 + len(header) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + palette + pixels


def image_for(kind, width, height, channels, original):
    colour_type = 0 if channels == 1 else 6
    if kind == "png-huge":
        return huge_png(channels)
    if kind == "png-wide":
        return png(width + 1, height, colour_type, 8)
    if kind == "png-rgb":
        return png(width, height, 2, 8)
    if kind == "png-16bit":
        return png(width, height, colour_type, 16)
    if kind == "png-palette":
        return png(width, height, 3, 8, palette=True)
    if kind == "png-truncated":
        return original[:len(original) // 2]
    if kind == "png-endless":
        return endless_png(width, height, channels)
    if kind == "hdr-huge":
        return b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 30000\n" + b"\x02\x02\x75\x30" * 24
    if kind == "bmp":
        return bmp(width, height)
    if kind == "empty":
        return b""
    if kind == "garbage":
        return bytes((i * 37 + 11) & 0xff for i in range(300))
    return original


NUMBERS = {"0": 0.0, "nan": float("nan"), "inf": float("inf"), "ninf": float("-inf"),
           "huge": 3.4e38, "nhuge": -3.4e38, "tiny": 1e-30, "ntiny": -1e-30, "n10000": -10000.0}


def numbers_for(kind, scale, offset):
    """The chunk's scale and offset after a "scale-..." or "offset-..." change."""
    if kind.startswith("scale-"):
        return NUMBERS[kind[6:]], offset
    if kind.startswith("offset-"):
        return scale, NUMBERS[kind[7:]]
    return scale, offset


def rewrite_tds(old, kind, width, height):
    t, f = table(old)
    ti, fi = field(old, t, f, 1, "<q"), field(old, t, f, 2, "<q")
    tz, fz = field(old, t, f, 3, "<i"), field(old, t, f, 4, "<i")
    scale, offset = field(old, t, f, 9, "<f"), field(old, t, f, 10, "<f")
    mean, peak, mask = vector(old, t, f, 11), vector(old, t, f, 12), vector(old, t, f, 13)
    scale, offset = numbers_for(kind, scale, offset)
    if not kind.startswith(("scale-", "offset-")):
        peak = mean = image_for(kind, width, height, 1, peak)
    return build([(1, "q", ti), (2, "q", fi), (3, "i", tz), (4, "i", fz), (9, "f", scale),
                  (10, "f", offset)], [(11, mean), (12, peak), (13, mask)], 14)


def rewrite_iqs(old, kind, width, height):
    t, f = table(old)
    ti, fi, fes, ci = (field(old, t, f, i, "<q") for i in (1, 2, 3, 4))
    origin = struct.unpack_from("<qdd", old, t + f[5]) if len(f) > 5 and f[5] else (0, 0.0, 0.0)
    scale, offset = field(old, t, f, 6, "<f"), field(old, t, f, 7, "<f")
    iq, mask = vector(old, t, f, 8), vector(old, t, f, 9)
    scale, offset = numbers_for(kind, scale, offset)
    if not kind.startswith(("scale-", "offset-")):
        iq = image_for(kind, width, height, 4, iq)
    return build([(1, "q", ti), (2, "q", fi), (3, "q", fes), (4, "q", ci), (5, "qdd", origin),
                  (6, "f", scale), (7, "f", offset)], [(8, iq), (9, mask)], 10)


# --- The collection file ---

TDC_FIELDS = {  # field id, byte offset inside its struct, format
    "time_min": (12, 0, "<d"), "time_max": (12, 8, "<d"), "freq_min": (12, 16, "<d"),
    "freq_max": (12, 24, "<d"), "power_min": (12, 32, "<d"), "power_max": (12, 40, "<d"),
    "freq_span_min": (19, 0, "<d"), "freq_span_max": (19, 8, "<d"),
    "time_span_min": (20, 0, "<d"), "time_span_max": (20, 8, "<d"),
    "max_time_zoom": (13, 0, "<q"), "max_freq_zoom": (14, 0, "<q"),
}


def number(text):
    return {"max": 1.7976931348623157e308, "-max": -1.7976931348623157e308}.get(text) or float(text)


def tdc_tile(path):
    buf = open(path, "rb").read()
    t, f = table(buf)
    return struct.unpack_from("<ii", buf, t + f[16])


def patch_tdc(path, name, value):
    buf = bytearray(open(path, "rb").read())
    fid, at, fmt = TDC_FIELDS[name]
    t, f = table(buf)
    if fid >= len(f) or f[fid] == 0:
        sys.exit(f"viewer_mutate: {name} is not stored in {path}")
    struct.pack_into(fmt, buf, t + f[fid] + at, int(float(value)) if fmt == "<q" else number(value))
    open(path, "wb").write(buf)


# --- Index records ---

RECORD_FIELDS = {"k0": 0, "k1": 8, "k2": 16, "k3": 24, "start": 32, "size": 40, "file": 48}


def records(path):
    data = open(path, "rb").read()
    return [struct.unpack_from("<qqqqQQQ", data, at) for at in range(0, len(data) - 87, 88)]


def patch_records(path, name, value, count):
    buf = bytearray(open(path, "rb").read())
    for i in range(min(count, len(buf) // 88)):
        struct.pack_into("<Q", buf, 88 * i + RECORD_FIELDS[name], int(value) & 0xffffffffffffffff)
    open(path, "wb").write(buf)


def rewrite_chunks(folder, ident, ext, kind, count, chosen=None):
    index = os.path.join(folder, f"{ident}.{'tdm' if ext == 'tds' else 'iqm'}")
    width, height = tdc_tile(os.path.join(folder, f"{ident}.tdc"))
    buf = bytearray(open(index, "rb").read())
    seen = {}
    for i, (k0, k1, k2, k3, start, size, file) in enumerate(records(index)):
        group = (k2, k3)  # (tz, fz) or (fes, ci)
        seen[group] = seen.get(group, 0) + 1
        if chosen is not None and not chosen(k0, k1, k2, k3):
            continue
        if chosen is None and seen[group] > count:
            continue
        data = os.path.join(folder, f"{ident}-{file}.{ext}")
        with open(data, "rb") as f:
            f.seek(start)
            old = f.read(size)
        new = (rewrite_tds if ext == "tds" else rewrite_iqs)(old, kind, width, height)
        with open(data, "ab") as f:
            at = f.tell()
            f.write(new)
        struct.pack_into("<QQ", buf, 88 * i + 32, at, len(new))
    open(index, "wb").write(buf)


def swap_tds(folder, ident, tz):
    index = os.path.join(folder, f"{ident}.tdm")
    buf = bytearray(open(index, "rb").read())
    pair = [i for i, r in enumerate(records(index)) if r[2] == tz and r[3] == 0][:2]
    if len(pair) < 2:
        sys.exit(f"viewer_mutate: fewer than two power records at zoom ({tz}, 0)")
    a, b = (bytes(buf[88 * i + 32:88 * i + 56]) for i in pair)
    buf[88 * pair[0] + 32:88 * pair[0] + 56] = b
    buf[88 * pair[1] + 32:88 * pair[1] + 56] = a
    open(index, "wb").write(buf)


def iq_first(folder, ident, ci, how):
    index = os.path.join(folder, f"{ident}.iqm")
    buf = bytearray(open(index, "rb").read())
    i, (_, _, _, _, start, size, file) = next(
        (i, r) for i, r in enumerate(records(index)) if r[2] == 0 and r[3] == ci)
    data = os.path.join(folder, f"{ident}-{file}.iqs")
    if how == "flip":
        with open(data, "r+b") as f:
            f.seek(start + size // 2)
            byte = f.read(1)[0]
            f.seek(start + size // 2)
            f.write(bytes([byte ^ 0x5A]))
    elif how == "past":
        struct.pack_into("<Q", buf, 88 * i + 32, os.path.getsize(data) + 4096)
        open(index, "wb").write(buf)
    else:
        sys.exit(__doc__)


def iqm_move(folder, ident, ci, ti):
    index = os.path.join(folder, f"{ident}.iqm")
    buf = bytearray(open(index, "rb").read())
    i = next(i for i, r in enumerate(records(index)) if r[0] == ti and r[2] == 0 and r[3] == ci)
    struct.pack_into("<q", buf, 88 * i, ti + 1000000)
    open(index, "wb").write(buf)


def iqm_cut(folder, ident, count):
    index = os.path.join(folder, f"{ident}.iqm")
    n = len(records(index))
    with open(index, "r+b") as f:
        f.truncate(88 * max(0, n - count))


def views(folder, ident):
    """The regions the test looks at: the whole collection, and the first level-0 tile's
    neighbourhood (two tiles along each axis), as "T0:T1 F0:F1"."""
    buf = open(os.path.join(folder, f"{ident}.tdc"), "rb").read()
    t, f = table(buf)
    bounds = struct.unpack_from("<6d", buf, t + f[12])
    grid_hz, grid_sec = field(buf, t, f, 17, "<d"), field(buf, t, f, 18, "<d")
    print(f"whole {bounds[0]!r}:{bounds[1]!r} {bounds[2]!r}:{bounds[3]!r}")
    for ti, fi, tz, fz, *_ in records(os.path.join(folder, f"{ident}.tdm")):
        if tz == 0 and fz == 0:
            t0 = max(bounds[0], ti * grid_sec)
            f0 = max(bounds[2], fi * grid_hz)
            t1 = min(bounds[1], t0 + 2 * grid_sec)
            f1 = min(bounds[3], f0 + 2 * grid_hz)
            print(f"tile {t0!r}:{t1!r} {f0!r}:{f1!r}")
            break


def main(argv):
    if len(argv) == 4 and argv[3] == "views":
        views(os.path.join(argv[1], "public"), argv[2])
        return
    if len(argv) == 5 and argv[3] == "swap-tds":
        swap_tds(os.path.join(argv[1], "public"), argv[2], int(argv[4]))
        return
    if len(argv) == 6 and argv[3] == "iq-first":
        iq_first(os.path.join(argv[1], "public"), argv[2], int(argv[4]), argv[5])
        return
    if len(argv) == 6 and argv[3] == "iqm-move":
        iqm_move(os.path.join(argv[1], "public"), argv[2], int(argv[4]), int(argv[5]))
        return
    if len(argv) == 5 and argv[3] == "iqm-cut":
        iqm_cut(os.path.join(argv[1], "public"), argv[2], int(argv[4]))
        return
    if len(argv) < 5:
        sys.exit(__doc__)
    folder, ident, what = os.path.join(argv[1], "public"), argv[2], argv[3]
    if what == "tdc":
        patch_tdc(os.path.join(folder, f"{ident}.tdc"), argv[4], argv[5])
    elif what in ("tdm", "iqm"):
        patch_records(os.path.join(folder, f"{ident}.{what}"), argv[4], argv[5],
                      int(argv[6]) if len(argv) > 6 else 1)
    elif what in ("tds", "iqs"):
        rewrite_chunks(folder, ident, what, argv[4], int(argv[5]) if len(argv) > 5 else 1)
    elif what == "iqs-tiles" and len(argv) == 8:
        ci, first, last = int(argv[5]), int(argv[6]), int(argv[7])
        rewrite_chunks(folder, ident, "iqs", argv[4], 0,
                       lambda ti, fi, fes, c: c == ci and first <= ti <= last)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

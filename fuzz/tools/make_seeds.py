#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/seed-*).

Run once when the seeds change; regression inputs of findings are added to
the same folders by hand (named after the fault) and are not touched here.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "corpus")

# Index of each type code in fuzz/image_input.h's table.
GRAY, FLOAT, COLOR, DOUBLE, BINARY, LONG, SHORT, FLOAT_COLOR, NONE, AS_STORED = range(10)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png(width, height, depth, colour, samples, interlace=False, extra=b""):
    """samples[y][x] is a tuple of channel values; rows are packed MSB first."""
    def row_bytes(pixels):
        bits = []
        for px in pixels:
            for v in px:
                bits.append(v)
        if depth < 8:
            out, acc, n = bytearray(), 0, 0
            for v in bits:
                acc = acc << depth | v
                n += depth
                if n == 8:
                    out.append(acc)
                    acc, n = 0, 0
            if n:
                out.append(acc << (8 - n))
            return bytes(out)
        if depth == 16:
            return b"".join(struct.pack(">H", v) for v in bits)
        return bytes(bits)

    raw = bytearray()
    if interlace:
        for x0, y0, dx, dy in ADAM7:
            cols = range(x0, width, dx)
            if not cols:
                continue
            for y in range(y0, height, dy):
                raw += b"\0" + row_bytes([samples[y][x] for x in cols])
    else:
        for y in range(height):
            raw += b"\0" + row_bytes(samples[y])
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 1 if interlace else 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(bytes(raw)))
            + chunk(b"IEND", b""))


def grid(width, height, channels, top):
    return [[tuple((x * 7 + y * 3 + k) % (top + 1) for k in range(channels)) for x in range(width)]
            for y in range(height)]


def image_seeds():
    seeds = {
        "p1": (BINARY, b"P1\n# tiny\n3 2\n0 1 0\n1 0 1\n"),
        "p1-dense": (GRAY, b"P1 4 1 0110"),
        "p4": (BINARY, b"P4\n9 2\n" + bytes([0x80, 0x80, 0xFF, 0x00])),
        "p2": (GRAY, b"P2\n# made by hand\n3 2\n15\n0 7 15\n1 2 3\n"),
        "p2-wide": (LONG, b"P2 2 1 65535 65535 0\n"),
        "p5": (FLOAT, b"P5\n2 2\n255\n" + bytes([0, 64, 128, 255])),
        "p5-wide": (LONG, b"P5\n2 1\n1000\n" + bytes([3, 232, 0, 1])),
        "p3": (COLOR, b"P3\n2 1\n255\n255 0 0  7 7 7\n"),
        "p6": (FLOAT_COLOR, b"P6\n1 2\n255\n" + bytes([1, 2, 3, 9, 9, 9])),
        "p6-wide": (FLOAT_COLOR, b"P6 1 1 65535\n" + bytes([0, 1, 0, 2, 255, 255])),
        "pf-little": (FLOAT, b"Pf\n2 1\n-1.0\n" + struct.pack("<ff", 1.5, -2.0)),
        "pf-big": (DOUBLE, b"Pf\n1 1\n1.0\n" + struct.pack(">f", 3.25)),
        "pF": (FLOAT_COLOR, b"PF\n1 1\n-1\n" + struct.pack("<fff", 0.5, 1.0, 2.0)),
        "two-images": (SHORT, b"P2 1 1 9 4\nP5 1 1 255\n" + bytes([200])),
        "zero-size": (GRAY, b"P5 0 0 255\n"),
        "bad-type": (NONE, b"P2 1 1 9 4\n"),
        "png-grey": (GRAY, png(3, 2, 8, 0, grid(3, 2, 1, 255))),
    }
    for name, (kind, data) in seeds.items():
        write("imagefile", name, bytes([kind]) + data)


def png_seeds():
    seeds = {
        "grey8": (GRAY, png(3, 2, 8, 0, grid(3, 2, 1, 255))),
        "grey1": (BINARY, png(9, 2, 1, 0, grid(9, 2, 1, 1))),
        "grey4": (GRAY, png(3, 1, 4, 0, grid(3, 1, 1, 15))),
        "grey16": (LONG, png(2, 2, 16, 0, grid(2, 2, 1, 65535))),
        "rgb8": (COLOR, png(2, 2, 8, 2, grid(2, 2, 3, 255))),
        "rgb16": (FLOAT_COLOR, png(2, 1, 16, 2, grid(2, 1, 3, 65535))),
        "palette": (COLOR, png(3, 1, 8, 3, [[(0,), (1,), (0,)]],
                                extra=chunk(b"PLTE", bytes([10, 20, 30, 40, 50, 60])))),
        "grey-alpha": (GRAY, png(2, 1, 8, 4, grid(2, 1, 2, 255))),
        "rgba": (COLOR, png(1, 1, 8, 6, grid(1, 1, 4, 255))),
        "interlaced": (GRAY, png(5, 5, 8, 0, grid(5, 5, 1, 255), interlace=True)),
        "text-chunk": (FLOAT, png(1, 1, 8, 0, [[(9,)]], extra=chunk(b"tEXt", b"Comment\0hello"))),
    }
    for name, (kind, data) in seeds.items():
        write("png", name, bytes([kind]) + data)


def jpeg(width, height, samples):
    """A baseline JPEG of flat 8 x 8 blocks: samples[by][bx] is a tuple of
    channel values per block (1 or 3 channels, no subsampling, every
    quantiser 1), so a decoder gives those values back exactly."""
    channels = len(samples[0][0])
    # Components named "R", "G", "B" tell decoders the samples are RGB, not YCbCr.
    ids = [1] if channels == 1 else [82, 71, 66]
    dc_bits = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
    codes, code, k = {}, 0, 0
    for length, count in enumerate(dc_bits, 1):
        for _ in range(count):
            codes[k] = (code, length)
            code, k = code + 1, k + 1
        code <<= 1
    out, acc, n = bytearray(), 0, 0

    def put(value, length):
        nonlocal acc, n
        for i in range(length - 1, -1, -1):
            acc = acc << 1 | (value >> i) & 1
            n += 1
            if n == 8:
                out.append(acc)
                if acc == 0xFF:
                    out.append(0)
                acc, n = 0, 0

    predictor = [0] * channels
    for row in samples:
        for block in row:
            for c in range(channels):
                dc = 8 * (block[c] - 128)
                diff, predictor[c] = dc - predictor[c], dc
                size = abs(diff).bit_length()
                put(*codes[size])
                if size:
                    put(diff if diff > 0 else diff + (1 << size) - 1, size)
                put(0, 1)  # end of block: the one AC code
    if n:
        put((1 << (8 - n)) - 1, 8 - n)

    def segment(marker, body):
        return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body

    sof = struct.pack(">BHHB", 8, height, width, channels) + b"".join(bytes([ids[c], 0x11, 0]) for c in range(channels))
    dht = bytes([0x00]) + bytes(dc_bits) + bytes(range(12)) + bytes([0x10]) + bytes([1] + [0] * 15) + bytes([0])
    sos = bytes([channels]) + b"".join(bytes([ids[c], 0x00]) for c in range(channels)) + bytes([0, 63, 0])
    return (b"\xff\xd8" + segment(0xDB, bytes([0]) + bytes([1] * 64)) + segment(0xC0, sof) + segment(0xC4, dht)
            + segment(0xDA, sos) + bytes(out) + b"\xff\xd9")


def tiff(width, height, fmt, bits, values, channels=1, tile=0, big_endian=False, photometric=None):
    """An uncompressed TIFF; values are samples row by row; fmt is 1 unsigned,
    2 signed, 3 float; strips of two rows, or square tiles of side `tile`."""
    e = ">" if big_endian else "<"
    code = {(1, 8): "B", (1, 16): "H", (2, 16): "h", (2, 32): "i", (3, 32): "f", (3, 64): "d"}[(fmt, bits)]
    step = bits // 8 * channels
    pixel = lambda x, y: struct.pack(e + code * channels, *values[(y * width + x) * channels:(y * width + x + 1) * channels])
    blocks = []
    if tile:
        for ty in range(0, height, tile):
            for tx in range(0, width, tile):
                blocks.append(b"".join(pixel(x, y) if x < width and y < height else bytes(step)
                                       for y in range(ty, ty + tile) for x in range(tx, tx + tile)))
    else:
        for y0 in range(0, height, 2):
            blocks.append(b"".join(pixel(x, y) for y in range(y0, min(height, y0 + 2)) for x in range(width)))
    data = b"".join(blocks)
    offsets, at = [], 8
    for b in blocks:
        offsets.append(at)
        at += len(b)
    if photometric is None:
        photometric = 2 if channels == 3 else 1
    entries = [(256, 4, [width]), (257, 4, [height]), (258, 3, [bits] * channels), (259, 3, [1]),
               (262, 3, [photometric]), (277, 3, [channels]), (284, 3, [1]), (339, 3, [fmt] * channels)]
    if tile:
        entries += [(322, 3, [tile]), (323, 3, [tile]), (324, 4, offsets), (325, 4, [len(b) for b in blocks])]
    else:
        entries += [(273, 4, offsets), (278, 3, [2]), (279, 4, [len(b) for b in blocks])]
    entries.sort()
    ifd_at = 8 + len(data)
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    ifd, extra = struct.pack(e + "H", len(entries)), b""
    for tag, kind, vals in entries:
        packed = struct.pack(e + ("H" if kind == 3 else "I") * len(vals), *vals)
        if len(packed) <= 4:
            ifd += struct.pack(e + "HHI", tag, kind, len(vals)) + packed + bytes(4 - len(packed))
        else:
            ifd += struct.pack(e + "HHII", tag, kind, len(vals), extra_at + len(extra))
            extra += packed
    ifd += bytes(4)
    return (b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, ifd_at) + data + ifd + extra


def jpeg_seeds():
    write("jpeg", "grey", bytes([GRAY]) + jpeg(16, 8, [[(30,), (200,)]]))
    write("jpeg", "grey-as-float", bytes([FLOAT]) + jpeg(8, 16, [[(0,)], [(255,)]]))
    write("jpeg", "colour", bytes([COLOR]) + jpeg(16, 8, [[(200, 30, 40), (20, 90, 230)]]))
    write("jpeg", "colour-as-grey", bytes([GRAY]) + jpeg(9, 9, [[(1, 2, 3), (4, 5, 6)], [(7, 8, 9), (9, 9, 9)]]))
    write("jpeg", "as-stored", bytes([AS_STORED]) + jpeg(8, 8, [[(128,)]]))


def tiff_seeds():
    ramp = lambda n, step=1, start=0: [start + step * i for i in range(n)]
    write("tiff", "grey8", bytes([GRAY]) + tiff(5, 3, 1, 8, ramp(15, 17)))
    write("tiff", "grey8-tiles", bytes([GRAY]) + tiff(20, 18, 1, 8, [i % 251 for i in range(360)], tile=16))
    write("tiff", "grey16-big-endian", bytes([LONG]) + tiff(3, 2, 1, 16, ramp(6, 9000), big_endian=True))
    write("tiff", "min-is-white", bytes([GRAY]) + tiff(3, 1, 1, 8, [0, 9, 255], photometric=0))
    write("tiff", "signed16", bytes([SHORT]) + tiff(2, 2, 2, 16, [-3, 0, 5, 32767]))
    write("tiff", "signed32", bytes([LONG]) + tiff(2, 1, 2, 32, [1 << 30, -1]))
    write("tiff", "float", bytes([FLOAT]) + tiff(3, 3, 3, 32, ramp(9, 0.25, -1)))
    write("tiff", "double", bytes([DOUBLE]) + tiff(2, 1, 3, 64, [0.1, -2.5]))
    write("tiff", "rgb8", bytes([COLOR]) + tiff(2, 2, 1, 8, ramp(12, 20), channels=3))
    write("tiff", "rgb16-tiles", bytes([FLOAT_COLOR]) + tiff(17, 3, 1, 16, ramp(153, 400), channels=3, tile=16))
    write("tiff", "rgb-float-as-grey", bytes([GRAY]) + tiff(1, 2, 3, 32, [3, 3, 3, 200, 200, 200], channels=3))
    write("tiff", "as-stored", bytes([AS_STORED]) + tiff(1, 1, 1, 16, [700]))


def magic_seeds():
    # byte 0: number of calls - 1; then one byte per call (mod 8): 0 char,
    # 1 int, 2 int into null, 3 string, 4 string into a new variable,
    # 5 float, 6 comment copy, 7 start; then the stream.
    def seed(calls, stream):
        return bytes([len(calls) - 1]) + bytes(calls) + stream

    write("magic", "header", seed([3, 1, 1, 1, 6], b"T1\n# made by x\n640 480\n255\n"))
    write("magic", "comment-after-digits", seed([1, 6, 7, 0], b"12#c\n"))
    write("magic", "end-of-file", seed([1, 1, 3], b"7 12"))
    write("magic", "floats", seed([5, 5, 5, 2], b"3.5e2 abc 1e40 nan 9 "))
    write("magic", "signs", seed([1, 1, 4, 0, 0], b"-5 x\ttoken\xff#\r\n"))


def keyword_seeds():
    def seed(pattern, text):
        return bytes([len(pattern)]) + pattern + text

    write("keyword", "canny", seed(b" mutate:", b"mutate: 1, into: f(a, b)"))
    write("keyword", "quotes", seed(b" mag:", b'into: "a, \\" b", mag: m'))
    write("keyword", "groups", seed(b" z:", b"x: {1,2}, y: [3], z: (4)"))
    write("keyword", "unclosed", seed(b" b:", b"a: (1, b: 2"))
    write("keyword", "malformed", seed(b" a:", b"a b: 1"))
    write("keyword", "trailing", seed(b" mutate:", b"mutate: 1, "))
    write("keyword", "commas", seed(b" ,b:", b"a:1,,b:2"))
    write("keyword", "empty-name", seed(b" :", b":1\t\n"))


def optlang_seeds():
    # byte 0: grouping; then NUL-separated argument words, an empty word, and
    # NUL-separated restriction texts.
    def seed(grouping, words, restrictions):
        return bytes([grouping]) + b"\0".join(words + [b""] + restrictions)

    write("optlang", "scan", seed(0, [b"#12", b"-verb", b"-n", b"_4", b"file"], [b"v.erbose => #n == 1"]))
    write("optlang", "grouped", seed(1, [b"-vabc", b"-s", b"1e3", b"2", b"-Dq"], [b"a.bc & v.erbose"]))
    write("optlang", "separate", seed(2, [b"-ab", b"x", b"-o", b"--", b"-", b"y"], [b"#UNNAMED >= 1"]))
    write("optlang", "statements", seed(0, [], [
        b"if (n) {#UNNAMED >= 1} else {1}",
        b'for (D:_i) {D[_i] == "x"}',
        b"rof (o.ut :_j) {$o.ut[_j]; 1}",
        b'@ab["q":0] == "q"',
    ]))
    write("optlang", "expressions", seed(0, [], [
        b"3 - 1 - 1", b"2 + 3 * 4 == 14 && !0 && ~5 == 0", b"'n' | ab ^ v.erbose",
        b's.igma[0] . n[0] != ""', b"? == 3", b"(((1)))", b"7 / 0", b"a;", b"$n; #n == -1",
    ]))


def dotload_seeds():
    # byte 0: bit 0 asks for the image of the points; then the stream.
    write("dotload", "text", b"\1" + b"4 3 2\n0 0\n3 2\n")
    write("dotload", "text-lines", b"\0" + b"4\n3\n2 0\n0 3 2 trailing")
    write("dotload", "empty-list", b"\1" + b"5 5 0")
    write("dotload", "outside", b"\0" + b"4 3 1 4 0")
    write("dotload", "negative", b"\1" + b"4 3 1 -1 0")
    write("dotload", "short", b"\0" + b"4 3 3 1 1")
    write("dotload", "image", b"\1" + b"P1\n3 2\n0 1 0\n1 0 1\n")
    write("dotload", "image-raw", b"\0" + b"P4\n9 1\n" + bytes([0xA5, 0x80]))
    write("dotload", "image-grey", b"\1" + b"P2 2 1 9 1 2\n")


if __name__ == "__main__":
    image_seeds()
    png_seeds()
    jpeg_seeds()
    tiff_seeds()
    magic_seeds()
    keyword_seeds()
    optlang_seeds()
    dotload_seeds()

#!/usr/bin/env python3
"""Writes the crafted seeds of fuzz/frame-corpus for the frame reader's fuzz target.

An input is one option byte (bit 0: the channel accepts descriptors), then records of
[descriptors][length lo][length hi][bytes]: one write of that many bytes carrying that many
descriptors. Frames are a 16-byte header of little-endian uint32 fields (magic "VNTC", lane,
descriptor count, payload size) followed by the payload."""
import struct

import seedfiles

ACCEPT = b"\x01"
REFUSE = b"\x00"
LARGEST = 256 * 1024 * 1024


def header(lane, descriptors, size, magic=b"VNTC"):
    return magic + struct.pack("<III", lane, descriptors, size)


def frame(lane, payload=b"", descriptors=0):
    return header(lane, descriptors, len(payload)) + payload


def write(data, descriptors=0):
    """One record; writes over 65535 bytes become several records."""
    out = b""
    while True:
        part, data = data[:65535], data[65535:]
        out += bytes([descriptors]) + struct.pack("<H", len(part)) + part
        descriptors = 0
        if not data:
            return out


def pieces(data, sizes):
    out, at = b"", 0
    for size in sizes:
        out += write(data[at:at + size])
        at += size
    return out + (write(data[at:]) if at < len(data) else b"")


def seeds():
    yield "empty", b""
    yield "options-only", ACCEPT
    yield "one-frame", ACCEPT + write(frame(1, b"hello"))
    yield "empty-payload", ACCEPT + write(frame(9))
    yield "several-frames-one-write", ACCEPT + write(frame(1, b"first") + frame(9) + frame(3, b"third"))
    yield "largest-lane", ACCEPT + write(frame(0xFFFFFFFF, b"x"))
    yield "split-header", ACCEPT + pieces(frame(5, b"split"), [3, 9, 4, 2])
    yield "byte-by-byte", ACCEPT + b"".join(write(bytes([b])) for b in frame(5, b"slow"))
    yield "frames-across-writes", ACCEPT + pieces(frame(1, b"a" * 40) + frame(2, b"b" * 7) + frame(3), [20, 30, 17])
    yield "four-descriptors", ACCEPT + write(frame(2, b"four", 4), 4)
    yield "descriptors-ahead-of-header", ACCEPT + write(header(1, 3, 2)[:3], 3) + write(header(1, 3, 2)[3:] + b"ok")
    yield "descriptors-mid-payload", ACCEPT + write(header(4, 2, 10) + b"12345") + write(b"67890", 2)
    yield "descriptors-without-frame", ACCEPT + write(frame(1, b"x"), 3)
    yield "descriptors-alone", ACCEPT + write(b"\0", 2)
    yield "descriptors-wait-for-claim", ACCEPT + write(frame(1, b"none"), 1) + write(frame(2, b"one", 1))
    yield "sixteen-in-one-write", ACCEPT + write(b"".join(frame(i, b"q", 4) for i in range(4)), 16)
    yield "seventeen-in-one-write", ACCEPT + write(frame(1, b"x"), 17)
    yield "many-descriptors", ACCEPT + b"".join(write(frame(i, b"m" * i, 4), 4) for i in range(16)) + write(frame(99, b"more", 1), 1)
    yield "missing-descriptors", ACCEPT + write(frame(1, b"x", 2), 1)
    yield "five-declared", ACCEPT + write(frame(1, b"x", 5), 5)
    yield "declared-on-refusing-channel", REFUSE + write(frame(1, b"ok")) + write(frame(1, b"x", 1))
    yield "sent-on-refusing-channel", REFUSE + write(frame(1, b"ok")) + write(frame(2, b"x"), 1)
    yield "refusing-channel-plain-frames", REFUSE + write(frame(1, b"a") + frame(2, b"b"))
    yield "wrong-magic", ACCEPT + write(frame(1, b"ok") + header(1, 0, 1, b"VNTX") + b"x")
    yield "wrong-magic-short-frame", ACCEPT + write(header(1, 0, 0, b"CTNV"))
    yield "largest-length-truncated", ACCEPT + write(frame(1, b"ok") + header(2, 0, LARGEST) + b"Z" * 100)
    yield "oversize-length", ACCEPT + write(frame(1, b"ok") + header(2, 0, LARGEST + 1))
    yield "oversize-length-late", ACCEPT + write(header(2, 0, 0xFFFFFFFF)[:15]) + write(b"\xff")
    yield "truncated-header", ACCEPT + write(frame(1, b"ok") + header(2, 0, 3)[:10])
    yield "truncated-payload", ACCEPT + write(frame(1, b"ok") + frame(2, b"payload")[:-3])
    yield "zero-length-records", ACCEPT + b"\x03\0\0" + write(frame(1, b"x")) + b"\x1f\0\0"
    yield "record-cut-short", ACCEPT + b"\x00\xff\x00" + frame(1, b"cut")
    yield "garbage-after-frames", ACCEPT + write(frame(1, b"ok") + frame(2) + b"\x00" * 20)
    big = bytes(range(256)) * 280
    yield "frame-over-one-read", ACCEPT + write(frame(6, big, 1), 1)


def main():
    seedfiles.write(seeds(), "frame-corpus")


if __name__ == "__main__":
    main()

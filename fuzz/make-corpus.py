#!/usr/bin/env python3
"""Writes the crafted seeds of fuzz/corpus: well-formed messages and hostile payloads.

The encoder below follows juce::ValueTree::writeToStream byte for byte, written on its own so
that the seeds do not come from the reader they test."""
import struct

import seedfiles


def count(n):
    """OutputStream::writeCompressedInt."""
    magnitude = -n if n < 0 else n
    body = b""
    while magnitude > 0:
        body += bytes([magnitude & 0xFF])
        magnitude >>= 8
    head = len(body) | (0x80 if n < 0 else 0)
    return bytes([head]) + body


def text(s):
    return s.encode("utf-8") + b"\0"


def value(kind, v=None):
    if kind == "void":
        return count(0)
    if kind == "int":
        return count(5) + b"\x01" + struct.pack("<i", v)
    if kind == "true":
        return count(1) + b"\x02"
    if kind == "false":
        return count(1) + b"\x03"
    if kind == "double":
        return count(9) + b"\x04" + struct.pack("<d", v)
    if kind == "string":
        raw = v.encode("utf-8") + b"\0"
        return count(len(raw) + 1) + b"\x05" + raw
    if kind == "int64":
        return count(9) + b"\x06" + struct.pack("<q", v)
    if kind == "array":
        body = count(len(v)) + b"".join(value(*item) for item in v)
        return count(len(body) + 1) + b"\x07" + body
    if kind == "binary":
        return count(len(v) + 1) + b"\x08" + v
    if kind == "undefined":
        return count(1) + b"\x09"
    raise ValueError(kind)


def tree(type_name, properties=(), children=()):
    out = text(type_name) + count(len(properties))
    for name, v in properties:
        out += text(name) + v
    out += count(len(children))
    for child in children:
        out += child
    return out


UUID = "0f8fad5bd9cb469fa16570867728950e"


def seeds():
    every_kind = tree("loadPlugin", [
        ("messageUuid", value("string", UUID)),
        ("latency", value("int", -7)),
        ("pluginGeneration", value("int64", 1 << 40)),
        ("value", value("double", 0.25)),
        ("restoring", value("true")),
        ("hidden", value("false")),
        ("memoryBlock", value("string", "QUJD")),
        ("parameterLayout", value("binary", b"\0\x01\x02\xff")),
        ("sequence", value("array", [("int", 1), ("string", "two"), ("array", [("void",)])])),
        ("pluginId", value("string", "00000000-0000-0000-0000-000000000000")),
        ("errorMessage", value("string", "")),
    ], [
        tree("plugin", [("messageUuid", value("string", UUID)), ("value", value("double", 1.5))]),
        tree("plugin", [], [tree("Parameter", [("id", value("string", "gain"))])]),
    ])
    yield "every-kind", every_kind
    yield "empty", b""
    yield "empty-type", b"\0"
    yield "hello", tree("hello", [("messageUuid", value("string", UUID)),
                                  ("pid", value("int64", 4242)),
                                  ("buildId", value("string", "0123456789abcdef"))])
    yield "truncated-in-value", every_kind[: len(every_kind) // 2]
    # Counts far beyond the bytes that follow (JUCE reserves room for them up front).
    yield "huge-child-count", text("init") + count(0) + count(0x7FFFFFFF)
    yield "huge-property-count", text("init") + count(0x7FFFFFFF) + text("a") + count(0)
    yield "huge-string-size", text("init") + count(1) + text("laneId") + count(0x7FFFFFFF) + b"\x05abc"
    yield "huge-binary-size", text("init") + count(1) + text("laneId") + count(0x7FFFFFFF) + b"\x08abc"
    yield "huge-array-count", text("init") + count(1) + text("sequence") + count(6) + b"\x07" + count(0x7FFFFFFF)
    yield "negative-counts", text("init") + count(-5) + count(-1)
    yield "negative-size", text("init") + count(1) + text("laneId") + count(-3) + b"\x05x\0"
    yield "long-count-head", text("init") + b"\x7f" + b"\xff" * 8
    yield "min-int-count", text("init") + b"\x84\x00\x00\x00\x80"
    # Nesting far beyond what a message needs (JUCE recurses once per level).
    nested = b""
    for _ in range(500):
        nested += text("a") + count(0) + count(1)
    yield "deep-trees", nested + text("a") + count(0) + count(0)
    arrays = value("void")
    for _ in range(500):
        body = count(1) + arrays
        arrays = count(len(body) + 1) + b"\x07" + body
    yield "deep-arrays", text("init") + count(1) + text("sequence") + arrays + count(0)
    yield "invalid-utf8-type", b"ini\xc3t\0" + count(0) + count(0)
    yield "invalid-utf8-name", text("init") + count(1) + b"lane\xf8Id\0" + value("int", 1) + count(0)
    yield "invalid-utf8-value", text("init") + count(1) + text("laneId") + count(4) + b"\x05\xe0\x80\0" + count(0)
    yield "utf8-at-end", text("init") + count(1) + text("laneId") + count(3) + b"\x05\xf0\x9f" + count(0)
    yield "empty-property-name", text("init") + count(1) + b"\0" + value("int", 1) + count(0)
    yield "short-int", text("init") + count(1) + text("slotIndex") + count(2) + b"\x01\x05" + count(0)
    yield "unknown-kind", text("init") + count(2) + text("a") + count(3) + b"\x2a\x01\x02" + text("b") + value("true") + count(0)
    yield "undefined-kind", tree("init", [("a", value("undefined")), ("b", value("int", 2))])
    yield "duplicate-names", text("init") + count(3) + text("a") + value("int", 1) + text("b") + value("int", 2) + text("a") + value("int", 3) + count(0)
    yield "nan-double", tree("hostPing", [("sequence", value("double", float("nan")))])
    many = b"".join(text("p%d" % i) + count(0) for i in range(300))
    yield "over-property-limit", text("init") + count(300) + many + count(0)
    names = b"".join(text("%x" % i) + count(0) + count(0) for i in range(1100))
    yield "over-name-limit", text("init") + count(0) + count(1100) + names


def main():
    seedfiles.write(seeds(), "corpus")


if __name__ == "__main__":
    main()

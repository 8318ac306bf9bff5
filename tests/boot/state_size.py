#!/usr/bin/env python3
"""Writes a copy of an LZMA stream whose header states the given size."""
import struct
import sys

source, size, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = bytearray(open(source, "rb").read())
data[5:13] = struct.pack("<Q", size)
open(target, "wb").write(data)

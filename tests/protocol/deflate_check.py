#!/usr/bin/env python3
"""Inflates messages compressed by our permessage-deflate code with Python's
zlib, the way an RFC 7692 peer does: raw inflate with the negotiated window,
the 00 00 FF FF tail put back, one decompressor for the whole connection when
context is taken over, a fresh one per message when it is not.

Input file, all numbers big-endian:
  repeated cases: u8 window bits, u8 takeover (0/1), u32 message count,
    then per message: u32 length + plain bytes, u32 length + compressed bytes.
Exit status 0 when every message inflates to its plain bytes."""
import struct
import sys
import zlib

TAIL = b"\x00\x00\xff\xff"


def main(path):
    data = open(path, "rb").read()
    pos = 0
    cases = failures = 0
    while pos < len(data):
        wbits, takeover, count = struct.unpack_from(">BBI", data, pos)
        pos += 6
        inflater = None
        for index in range(count):
            (plain_len,) = struct.unpack_from(">I", data, pos)
            pos += 4
            plain = data[pos:pos + plain_len]
            pos += plain_len
            (comp_len,) = struct.unpack_from(">I", data, pos)
            pos += 4
            comp = data[pos:pos + comp_len]
            pos += comp_len
            if inflater is None or not takeover:
                inflater = zlib.decompressobj(wbits=-wbits)
            try:
                out = inflater.decompress(comp + TAIL, len(plain) + 1)
            except zlib.error as err:
                out = None
                print(f"window {wbits} takeover {takeover} message {index}: {err}")
            if out != plain:
                failures += 1
                if out is not None:
                    print(f"window {wbits} takeover {takeover} message {index}: "
                          f"{len(out)} bytes inflated, {len(plain)} expected")
        cases += 1
    print(f"deflate check: {cases} cases, {failures} messages not inflated")
    return 0 if failures == 0 and cases > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

#!/usr/bin/env python3
"""Python's zlib as an independent RFC 7692 peer of our permessage-deflate code.

  deflate_check.py CHECK_FILE
      Inflates messages compressed by our code the way a peer does: raw
      inflate with the negotiated window, the 00 00 FF FF tail put back, one
      decompressor for the whole connection when context is taken over, a
      fresh one per message when it is not. Exit status 0 when every message
      inflates to its plain bytes.

  deflate_check.py --peer PLAIN_FILE OUT_FILE
      Compresses messages for our code to inflate, the ways peers do:
      sync flush with the tail dropped (one compressor for the connection, or
      a fresh one per message), or each message ended with a final block, the
      next one primed with the history so it still refers back.

All numbers big-endian. CHECK_FILE:
  repeated cases: u8 window bits, u8 takeover (0/1), u32 message count,
    then per message: u32 length + plain bytes, u32 length + compressed bytes.
PLAIN_FILE:
  repeated cases: u8 window bits, u8 style (FLAGS below), u32 message count,
    then per message: u32 length + plain bytes.
OUT_FILE: per case and message of PLAIN_FILE, u32 length + compressed bytes."""
import struct
import sys
import zlib

TAIL = b"\x00\x00\xff\xff"
# Style flags of a PLAIN_FILE case.
TAKEOVER = 1
FINAL_BLOCK = 2
# After the final block, the header byte of an empty stored block, which some
# peers add so the payload ends like a sync-flushed one.
EMPTY_BLOCK_AFTER = 4
LEVEL = 6


def read_bytes(data, pos):
    (length,) = struct.unpack_from(">I", data, pos)
    pos += 4
    return data[pos:pos + length], pos + length


def check(path):
    data = open(path, "rb").read()
    pos = 0
    cases = failures = 0
    while pos < len(data):
        wbits, takeover, count = struct.unpack_from(">BBI", data, pos)
        pos += 6
        inflater = None
        for index in range(count):
            plain, pos = read_bytes(data, pos)
            comp, pos = read_bytes(data, pos)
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


def compress_sync(compressor, plain):
    out = compressor.compress(plain) + compressor.flush(zlib.Z_SYNC_FLUSH)
    if not out.endswith(TAIL):
        raise RuntimeError("sync flush without its tail")
    return out[:-len(TAIL)]


def peer(path, out_path):
    data = open(path, "rb").read()
    pos = 0
    out = bytearray()
    cases = 0
    while pos < len(data):
        wbits, style, count = struct.unpack_from(">BBI", data, pos)
        pos += 6
        compressor = None
        history = b""
        for _ in range(count):
            plain, pos = read_bytes(data, pos)
            if style & FINAL_BLOCK:
                window = history[-(1 << wbits):]
                if style & TAKEOVER and window:
                    compressor = zlib.compressobj(LEVEL, zlib.DEFLATED, -wbits, zdict=window)
                else:
                    compressor = zlib.compressobj(LEVEL, zlib.DEFLATED, -wbits)
                comp = compressor.compress(plain) + compressor.flush(zlib.Z_FINISH)
                if style & EMPTY_BLOCK_AFTER:
                    comp += b"\x00"
                history = (history + plain)[-(1 << 15):]
            else:
                if compressor is None or not style & TAKEOVER:
                    compressor = zlib.compressobj(LEVEL, zlib.DEFLATED, -wbits)
                comp = compress_sync(compressor, plain)
            out += struct.pack(">I", len(comp)) + comp
        cases += 1
    open(out_path, "wb").write(out)
    print(f"deflate peer: {cases} cases written")
    return 0 if cases > 0 else 1


def main(argv):
    if len(argv) == 4 and argv[1] == "--peer":
        return peer(argv[2], argv[3])
    if len(argv) == 2:
        return check(argv[1])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

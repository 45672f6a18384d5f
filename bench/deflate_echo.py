#!/usr/bin/env python3
"""Server CPU per echoed message, with and without permessage-deflate.

Starts kstEchoServer on a loopback port the kernel picks, connects one
python3-websockets client and echoes N small JSON texts (about 60 bytes,
5000 by default) one at a time, then M larger texts (64 KiB, 200 by
default). For each run it reports the server process's CPU time
(utime + stime from /proc/<pid>/stat) divided by the message count.
Measures; asserts nothing. Stops the server it started.

  bench/deflate_echo.py --bin build/bin/kstEchoServer [--messages N]
                        [--large M] [--plain]

--plain measures without compression (the client offers none).
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time

import websockets

LISTENING = "listening on "
LARGE_SIZE = 65536


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def small_messages(count):
    return [json.dumps({"id": i, "op": "update", "price": 100 + i % 37, "qty": i % 11})
            for i in range(count)]


def large_messages(count):
    words = ["alpha", "beta", "gamma", "delta", "socket", "frame", "window", "deflate"]
    out = []
    for i in range(count):
        text, size, x = [], 0, i * 2654435761 + 1
        while size < LARGE_SIZE:
            x = (x * 1103515245 + 12345) & 0xFFFFFFFF
            text.append(words[(x >> 16) % len(words)] + str(x % 1000))
            size += len(text[-1]) + 1
        out.append(" ".join(text)[:LARGE_SIZE])
    return out


async def echo(url, pid, messages, compression):
    async with websockets.connect(url, compression=compression, max_size=None) as ws:
        await ws.send("warm-up")
        await ws.recv()
        before, wall = cpu_seconds(pid), time.monotonic()
        for text in messages:
            await ws.send(text)
            if await ws.recv() != text:
                raise RuntimeError("echo differs")
        return cpu_seconds(pid) - before, time.monotonic() - wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="kstEchoServer to measure")
    parser.add_argument("--messages", type=int, default=5000)
    parser.add_argument("--large", type=int, default=200)
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()

    command = [args.bin, "-host", "127.0.0.1", "-port", "0"]
    if not args.plain:
        command.append("-deflate")
    server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        if LISTENING not in line:
            sys.exit(f"server did not start: {line!r}")
        url = "ws://" + line.split(LISTENING)[1].strip()
        compression = None if args.plain else "deflate"
        mode = "plain" if args.plain else "permessage-deflate"
        for name, messages in (("small", small_messages(args.messages)),
                               ("64 KiB", large_messages(args.large))):
            if not messages:
                continue
            cpu, wall = asyncio.run(echo(url, server.pid, messages, compression))
            print(f"{mode:18} {name:7} {len(messages):6} messages: "
                  f"server CPU {cpu * 1e6 / len(messages):8.1f} us/msg, "
                  f"wall {wall * 1e6 / len(messages):8.1f} us/msg")
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()

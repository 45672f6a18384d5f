"""kstEchoServer against Debian's python3-websockets: messages of every
length form from 0 bytes to 8 MiB come back byte-exact, as text and as
binary, with and without permessage-deflate; many clients at once lose
nothing; and a raw client sees compressed frames on the wire both ways.
The server is always killed at the end."""

import asyncio
import base64
import os
import socket
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from echoserver import EchoServer, connect  # noqa: E402
from kstproc import run_suite  # noqa: E402

TIMEOUT = 60.0
BIN_DIR = None

# Every payload length form (7-bit, 16-bit, 64-bit) and its edges.
SIZES = [0, 1, 125, 126, 127, 65535, 65536, 65537, 1 << 20, 8 << 20]
CLIENTS = 200
MESSAGES_PER_CLIENT = 100
# The trailer a sender strips from each compressed message (RFC 7692 7.2.1).
DEFLATE_TAIL = b"\x00\x00\xff\xff"


def text_of(size):
    """A text whose UTF-8 form is exactly size bytes, with characters of
    every encoded length (1 to 4 bytes) across it."""
    unit = "a\u00e9\u2603\U0001d11e"  # 1 + 2 + 3 + 4 bytes
    text = unit * (size // 10)
    return text + "z" * (size - len(text.encode("utf-8")))


def connect_to(port, compression):
    return connect(port, "/interop", TIMEOUT, compression=compression, max_queue=None)


def negotiated(ws):
    """What each side agreed to: the server's answer header and the names of
    the extensions the client accepted from it."""
    return (ws.response_headers.get("Sec-WebSocket-Extensions"),
            [extension.name for extension in ws.extensions])


async def round_trips(port, compression):
    """Echoes every size as text and as binary on one connection; returns the
    negotiation, the failures and the close codes."""
    failures = []
    async with connect_to(port, compression) as ws:
        agreed = negotiated(ws)
        for size in SIZES:
            for message in (text_of(size), os.urandom(size)):
                await ws.send(message)
                back = await asyncio.wait_for(ws.recv(), TIMEOUT)
                if type(back) is not type(message) or back != message:
                    failures.append((type(message).__name__, size, len(back)))
        await ws.close(1000)
        return agreed, failures, ws.close_rcvd.code if ws.close_rcvd else None


async def one_client(port, compression, number):
    """Sends all its messages while reading the echoes on another task; the
    echoes must be the messages, in order."""
    messages = []
    for i in range(MESSAGES_PER_CLIENT):
        body = f"client {number} message {i} " + "x" * ((number * 7 + i * 13) % 700)
        messages.append(body if i % 2 == 0 else body.encode("ascii"))
    async with connect_to(port, compression) as ws:

        async def send_all():
            for message in messages:
                await ws.send(message)

        sender = asyncio.create_task(send_all())
        received = []
        for _ in messages:
            received.append(await asyncio.wait_for(ws.recv(), TIMEOUT))
        await sender
        await ws.close(1000)
        return received == messages


async def many_clients(port, compression):
    results = await asyncio.gather(
        *(one_client(port, compression, n) for n in range(CLIENTS)), return_exceptions=True)
    return [r for r in results if r is not True]


class RawDeflateClient:
    """A socket client that offers permessage-deflate and reads frames
    itself, so the test sees the compression bit on the wire."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def handshake(self, offer="permessage-deflate; client_max_window_bits"):
        key = base64.b64encode(os.urandom(16)).decode("ascii")
        self.sock.sendall(
            ("GET /interop HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             f"Sec-WebSocket-Key: {key}\r\n"
             f"Sec-WebSocket-Extensions: {offer}\r\n"
             "\r\n").encode("ascii"))
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += self._read(1)
        return answer.decode("ascii")

    def send_frame(self, first_byte, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        if len(payload) < 126:
            header = struct.pack("!BB", first_byte, 0x80 | len(payload))
        elif len(payload) < 65536:
            header = struct.pack("!BBH", first_byte, 0x80 | 126, len(payload))
        else:
            header = struct.pack("!BBQ", first_byte, 0x80 | 127, len(payload))
        self.sock.sendall(header + mask + masked)

    def read_frame(self):
        first, second = self._read(2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self._read(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self._read(8))
        if second & 0x80:
            raise AssertionError("server frame is masked")
        return first, self._read(length)


def deflate_message(data):
    compressor = zlib.compressobj(wbits=-15)
    body = compressor.compress(data) + compressor.flush(zlib.Z_SYNC_FLUSH)
    assert body.endswith(DEFLATE_TAIL)
    return body[: -len(DEFLATE_TAIL)]


def inflate_message(inflater, body):
    return inflater.decompress(body + DEFLATE_TAIL)


class InteropTest(unittest.TestCase):
    def serve(self, *switches):
        server = EchoServer(BIN_DIR, *switches)
        self.addCleanup(server.kill)
        self.assertEqual(server.first_line(), f"kstEchoServer listening on 127.0.0.1:{server.port}")
        return server

    def finish(self, server):
        self.assertEqual(server.terminate(), 0)
        self.assertEqual(server.stderr(), "")

    def test_every_size_comes_back_byte_exact(self):
        cases = [
            # server switches, client offer, extension the client accepts
            ([], None, []),
            ([], "deflate", []),
            (["-deflate"], None, []),
            (["-deflate"], "deflate", ["permessage-deflate"]),
        ]
        for switches, compression, accepted in cases:
            with self.subTest(switches=switches, compression=compression):
                server = self.serve(*switches)
                (header, names), failures, close_code = asyncio.run(
                    round_trips(server.port, compression))
                self.assertEqual(names, accepted)
                if accepted:
                    self.assertTrue(header.startswith("permessage-deflate"), header)
                else:
                    self.assertIsNone(header)
                self.assertEqual(failures, [])
                self.assertEqual(close_code, 1000)
                self.finish(server)

    def test_many_clients_at_once_lose_nothing(self):
        for switches, compression in (([], None), (["-deflate"], "deflate")):
            with self.subTest(compression=compression):
                server = self.serve(*switches)
                self.assertEqual(asyncio.run(many_clients(server.port, compression)), [])
                self.finish(server)

    def test_compressed_frames_on_the_wire_both_ways(self):
        server = self.serve("-deflate")
        client = RawDeflateClient(server.port)
        self.addCleanup(client.close)
        answer = client.handshake()
        self.assertTrue(answer.startswith("HTTP/1.1 101 "), answer)
        self.assertIn("\r\nSec-WebSocket-Extensions: permessage-deflate", answer)

        # One inflater for the connection: the server may refer back to
        # earlier messages (context takeover was not declined).
        inflater = zlib.decompressobj(wbits=-15)
        text = ("compressible " * 500).encode("utf-8")
        client.send_frame(0x80 | 0x40 | 0x1, deflate_message(text))  # FIN, RSV1, text
        first, body = client.read_frame()
        self.assertEqual(first, 0x80 | 0x40 | 0x1)
        self.assertLess(len(body), len(text))
        self.assertEqual(inflate_message(inflater, body), text)

        # The same text sent uncompressed is still echoed, compressed.
        client.send_frame(0x80 | 0x1, text)
        first, body = client.read_frame()
        self.assertEqual(first & 0x40, 0x40)
        self.assertEqual(inflate_message(inflater, body), text)

        client.send_frame(0x80 | 0x8, struct.pack("!H", 1000))
        first, body = client.read_frame()
        self.assertEqual((first, body[:2]), (0x88, struct.pack("!H", 1000)))
        self.finish(server)

    def test_deflate_frame_compresses_each_frame(self):
        """x-webkit-deflate-frame with a peer on Python's zlib: a 4 KiB text
        sent in 700-byte frames, each compressed by itself on one deflate
        stream (context takeover), comes back; the server's own fragments
        (of 1000 bytes here) each carry RSV1 and inflate one by one."""
        server = self.serve("-deflate", "-fragment", "1000")
        client = RawDeflateClient(server.port)
        self.addCleanup(client.close)
        answer = client.handshake("x-webkit-deflate-frame")
        self.assertTrue(answer.startswith("HTTP/1.1 101 "), answer)
        self.assertIn("\r\nSec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", answer)

        deflater = zlib.compressobj(wbits=-15)
        inflater = zlib.decompressobj(wbits=-15)
        text = "".join(f"frame by frame {i}; " for i in range(400)).encode("ascii")[:4096]
        for round_number in range(2):  # the second refers back into the first
            with self.subTest(round=round_number):
                pieces = [text[at:at + 700] for at in range(0, len(text), 700)]
                for index, piece in enumerate(pieces):
                    body = deflater.compress(piece) + deflater.flush(zlib.Z_SYNC_FLUSH)
                    self.assertTrue(body.endswith(DEFLATE_TAIL))
                    opcode = 0x1 if index == 0 else 0x0
                    fin = 0x80 if index == len(pieces) - 1 else 0
                    client.send_frame(fin | 0x40 | opcode, body[: -len(DEFLATE_TAIL)])
                echoed = b""
                frames = 0
                while True:
                    first, body = client.read_frame()
                    self.assertEqual(first & 0x40, 0x40, "every frame is compressed")
                    self.assertEqual(first & 0x0F, 0x1 if frames == 0 else 0x0)
                    piece = inflate_message(inflater, body)
                    self.assertLessEqual(len(piece), 1000)
                    echoed += piece
                    frames += 1
                    if first & 0x80:
                        break
                self.assertEqual(frames, 5)
                self.assertEqual(echoed, text)

        # RSV1 on a control frame is refused with 1002.
        client.send_frame(0x80 | 0x40 | 0x9, b"ping")
        first, body = client.read_frame()
        self.assertEqual((first, body[:2]), (0x88, struct.pack("!H", 1002)))
        self.finish(server)


if __name__ == "__main__":
    run_suite(globals())

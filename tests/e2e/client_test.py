"""kstClient, the command-line client on the WebSocket client component,
against python3-websockets, against kstEchoServer (ws and wss), and against
raw loopback servers that check its request and send crafted answers."""

import asyncio
import base64
import hashlib
import os
import socket
import struct
import subprocess
import threading
import unittest

from echoserver import EchoServer
from kstproc import run_suite
from program_test import make_certificates

BIN_DIR = None
TIMEOUT = 60
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SIZES = [0, 1, 125, 126, 65535, 65536, 1024 * 1024]


def run_client(url, *switches, stdin=""):
    """kstClient's (exit status, output lines)."""
    done = subprocess.run([os.path.join(BIN_DIR, "kstClient"), url, *switches],
                          input=stdin.encode(), capture_output=True, timeout=TIMEOUT)
    return done.returncode, done.stdout.decode().splitlines()


def binary_line(data):
    return f"binary {len(data)} {hashlib.sha256(data).hexdigest()}"


class PythonServer:
    """A python3-websockets server on its own event loop thread: echoes, and
    answers "sizes" with a text and a binary message of every size."""

    def __init__(self, compression=None, ssl_context=None):
        import websockets
        self.closes = []
        self.extensions = []
        ready = threading.Event()
        self.loop = asyncio.new_event_loop()

        async def handler(ws):
            self.extensions.append(ws.response_headers.get("Sec-WebSocket-Extensions"))
            try:
                async for message in ws:
                    if message == "sizes":
                        for size in SIZES:
                            await ws.send("t" * size)
                            await ws.send(bytes(i % 251 for i in range(size)))
                    else:
                        await ws.send(message)
            finally:
                self.closes.append((ws.close_code, ws.close_sent is not None))

        async def main():
            self.server = await websockets.serve(handler, "127.0.0.1", 0,
                                                 compression=compression, ssl=ssl_context,
                                                 max_size=None)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()

        self.thread = threading.Thread(target=lambda: (self.loop.run_until_complete(main()),
                                                       self.loop.run_forever()), daemon=True)
        self.thread.start()
        ready.wait(TIMEOUT)

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(TIMEOUT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)


class RawServer:
    """One loopback connection at a time: records the request head, answers
    with the text Answer makes from the key (None: a correct 101), then
    records the frames that follow."""

    def __init__(self, answer=None, accept=True):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.answer = answer
        self.request = None
        self.frames = []
        if accept:
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()

    def _read(self, conn, count):
        data = b""
        while len(data) < count:
            chunk = conn.recv(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _serve(self):
        self.listener.settimeout(TIMEOUT)
        conn, _ = self.listener.accept()
        conn.settimeout(TIMEOUT)
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(4096)
            self.request = head.decode().split("\r\n\r\n")[0].split("\r\n")
            key = next(line.split(": ", 1)[1] for line in self.request
                       if line.startswith("Sec-WebSocket-Key: "))
            accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
            text = self.answer(accept) if self.answer else (
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n")
            conn.sendall(text.encode())
            try:
                while True:
                    first, second = self._read(conn, 2)
                    length = second & 0x7F
                    if length == 126:
                        length = struct.unpack(">H", self._read(conn, 2))[0]
                    elif length == 127:
                        length = struct.unpack(">Q", self._read(conn, 8))[0]
                    mask = self._read(conn, 4) if second & 0x80 else None
                    payload = self._read(conn, length)
                    if mask:
                        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                    self.frames.append((first & 0x0F, mask, payload))
                    if first & 0x0F == 8:
                        conn.sendall(b"\x88\x02\x03\xe8")
                        break
            except (EOFError, OSError):
                pass

    def close(self):
        self.listener.close()


class ClientAgainstPython(unittest.TestCase):
    def serve(self, **options):
        server = PythonServer(**options)
        self.addCleanup(server.stop)
        return server

    def test_lines_echo_in_order_and_the_close_is_clean_on_both_sides(self):
        for compression in (None, "deflate"):
            with self.subTest(compression=compression):
                server = self.serve(compression=compression)
                lines = [f"line {n}" for n in range(20)] + ["", "ünïcödé", "x" * 1024 * 1024]
                switches = ["-deflate"] if compression else []
                status, out = run_client(f"ws://127.0.0.1:{server.port}/a?b=c", *switches,
                                         stdin="\n".join(lines) + "\n")
                self.assertEqual(status, 0)
                self.assertEqual(out, lines + ["closed 1000"])
                self.assertEqual(server.closes, [(1000, True)])
                self.assertEqual(bool(server.extensions[0]), bool(compression))

    def test_text_and_binary_of_every_size_arrive_byte_exact(self):
        for compression in (None, "deflate"):
            with self.subTest(compression=compression):
                server = self.serve(compression=compression)
                switches = ["-deflate"] if compression else []
                status, out = run_client(f"ws://127.0.0.1:{server.port}/", *switches,
                                         stdin="sizes\n")
                self.assertEqual(status, 0)
                expected = []
                for size in SIZES:
                    expected += ["t" * size, binary_line(bytes(i % 251 for i in range(size)))]
                self.assertEqual(out, expected + ["closed 1000"])


class ClientAgainstEchoServer(unittest.TestCase):
    def test_ws_and_wss(self):
        certs = make_certificates(self)
        cases = [("ws", []), ("wss", ["-cert", certs["cert"], "-key", certs["key"]])]
        for scheme, switches in cases:
            for deflate in ([], ["-deflate"]):
                with self.subTest(scheme=scheme, deflate=deflate):
                    with EchoServer(BIN_DIR, *switches, *deflate) as server:
                        server.first_line()
                        client = deflate + (["-ca", certs["ca"]] if scheme == "wss" else [])
                        status, out = run_client(f"{scheme}://127.0.0.1:{server.port}/", *client,
                                                 stdin="one\ntwo\nthree\n")
                        self.assertEqual(status, 0)
                        self.assertEqual(out, ["one", "two", "three", "closed 1000"])
                        self.assertEqual(server.terminate(), 0)

    def test_wss_with_a_ca_that_did_not_sign_the_certificate_fails(self):
        certs = make_certificates(self)
        other = make_certificates(self)
        with EchoServer(BIN_DIR, "-cert", certs["cert"], "-key", certs["key"]) as server:
            server.first_line()
            status, out = run_client(f"wss://127.0.0.1:{server.port}/", "-ca", other["ca"])
            self.assertEqual(status, 1)
            self.assertRegex(out[0], "^error TLS handshake failed")


class ClientHandshake(unittest.TestCase):
    def raw(self, answer=None, accept=True):
        server = RawServer(answer, accept)
        self.addCleanup(server.close)
        return server

    def test_request_lines_in_order(self):
        server = self.raw(lambda a: (
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {a}\r\nSec-WebSocket-Protocol: chat\r\n\r\n"))
        status, _ = run_client(f"ws://127.0.0.1:{server.port}/p?q=1", "-protocol", "chat,x",
                               "-deflate", "-header", "X-Extra: 1", stdin="")
        server.thread.join(TIMEOUT)
        self.assertEqual(status, 0)
        request = server.request
        self.assertEqual(request[0], "GET /p?q=1 HTTP/1.1")
        self.assertEqual(request[1], f"Host: 127.0.0.1:{server.port}")
        self.assertEqual(request[2:4], ["Upgrade: websocket", "Connection: Upgrade"])
        self.assertRegex(request[4], r"^Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==$")
        self.assertEqual(request[5], "Origin: 127.0.0.1")
        self.assertEqual(request[6], "Sec-WebSocket-Protocol: chat,x")
        self.assertTrue(request[7].startswith("Sec-WebSocket-Extensions: permessage-deflate"))
        self.assertEqual(request[-2:], ["X-Extra: 1", "Sec-WebSocket-Version: 13"])

    def test_answer_checks(self):
        ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        cases = [
            ("status 200", lambda a: "HTTP/1.1 200 OK\r\n\r\n", [],
             "error Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"),
            ("wrong accept", lambda a: ok + "Sec-WebSocket-Accept: AAAA\r\n\r\n", [],
             "error Handshake Error: Invalid Accept Key"),
            ("unrequested subprotocol",
             lambda a: ok + f"Sec-WebSocket-Accept: {a}\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
             [], "error Protocol not supported chat."),
            ("other subprotocol",
             lambda a: ok + f"Sec-WebSocket-Accept: {a}\r\nSec-WebSocket-Protocol: y\r\n\r\n",
             ["-protocol", "x"], "error Protocol not supported y."),
            ("301", lambda a: "HTTP/1.1 301 Moved\r\nLocation: ws://elsewhere/\r\n\r\n", [],
             "error Redirect to: ws://elsewhere/"),
            ("302", lambda a: "HTTP/1.1 302 Found\r\nLocation: /there\r\n\r\n", [],
             "error Redirect to: /there"),
            ("bad upgrade", lambda a: "HTTP/1.1 101 X\r\nUpgrade: h2c\r\n\r\n", [],
             "error Error Decoding Header: Upgrade"),
        ]
        for name, answer, switches, expected in cases:
            with self.subTest(name):
                server = self.raw(answer)
                status, out = run_client(f"ws://127.0.0.1:{server.port}/", *switches)
                self.assertEqual(status, 1)
                self.assertEqual(out, [expected])

    def test_every_frame_is_masked_with_its_own_key(self):
        server = self.raw()
        status, out = run_client(f"ws://127.0.0.1:{server.port}/", stdin="a\nb\nc\nd\n")
        server.thread.join(TIMEOUT)
        self.assertEqual(status, 0)
        self.assertEqual(out[-1], "closed 1000")
        self.assertEqual([op for op, _, _ in server.frames], [1, 1, 1, 1, 8])
        keys = [mask for _, mask, _ in server.frames]
        self.assertNotIn(None, keys)
        self.assertEqual(len(set(keys)), len(keys))
        self.assertEqual([p for _, _, p in server.frames[:4]], [b"a", b"b", b"c", b"d"])

    def test_refused_port_fails_at_once(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        status, out = run_client(f"ws://127.0.0.1:{port}/")
        self.assertEqual(status, 1)
        self.assertRegex(out[0], "^error Could not connect to 127.0.0.1:.*refused")

    def test_a_server_that_never_answers_fails_after_the_connect_time_out(self):
        server = self.raw(accept=False)
        status, out = run_client(f"ws://127.0.0.1:{server.port}/")
        self.assertEqual(status, 1)
        self.assertEqual(out, ["error Connect timed out."])


if __name__ == "__main__":
    run_suite(globals())

"""kstEchoServer against Debian's python3-websockets: the opening handshake,
a text and a binary message echoed, and a clean close with 1000 both ways,
with and without permessage-deflate. The server is always killed at the
end."""

import argparse
import asyncio
import os
import queue
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kstproc import free_port  # noqa: E402

PROGRAM = "kstEchoServer"
TIMEOUT = 20.0
BIN_DIR = None


class EchoServer:
    """kstEchoServer on 127.0.0.1 and a free port; killed on leaving."""

    def __init__(self, *switches):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [os.path.join(BIN_DIR, PROGRAM), "-host", "127.0.0.1", "-port", str(self.port),
             *switches],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._lines = queue.Queue()
        self._stderr = []
        self._threads = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self._lines.put),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self._stderr.append),
                             daemon=True),
        ]
        for thread in self._threads:
            thread.start()

    @staticmethod
    def _read(stream, put):
        for raw in iter(stream.readline, b""):
            put(raw.decode("utf-8", "replace").rstrip("\n"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False

    def first_line(self):
        try:
            return self._lines.get(timeout=TIMEOUT)
        except queue.Empty:
            raise AssertionError(f"no output; stderr: {self.stderr()!r}") from None

    def stderr(self):
        return "\n".join(self._stderr)

    def terminate(self):
        """SIGTERM; the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for thread in self._threads:
            thread.join(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


async def echo_session(port, compression):
    """Connects, exchanges one text and one binary message, closes with 1000.
    Returns what the test checks."""
    import websockets  # Debian's python3-websockets

    async with websockets.connect(
        f"ws://127.0.0.1:{port}/echo",
        compression=compression,
        open_timeout=TIMEOUT,
        close_timeout=TIMEOUT,
        ping_interval=None,
        max_size=None,
    ) as ws:
        extensions = ws.response_headers.get("Sec-WebSocket-Extensions")
        text = "Hello, Grüße \u2603 " + "x" * 3000
        await ws.send(text)
        text_back = await asyncio.wait_for(ws.recv(), TIMEOUT)
        data = bytes(range(256)) * 40
        await ws.send(data)
        data_back = await asyncio.wait_for(ws.recv(), TIMEOUT)
        await ws.close(1000)
        return {
            "extensions": extensions,
            "text": text_back == text,
            "binary": data_back == data and isinstance(data_back, bytes),
            "sent": ws.close_sent.code if ws.close_sent else None,
            "received": ws.close_rcvd.code if ws.close_rcvd else None,
        }


class HandshakeTest(unittest.TestCase):
    def run_session(self, switches, compression):
        with EchoServer(*switches) as server:
            self.assertEqual(server.first_line(),
                             f"kstEchoServer listening on 127.0.0.1:{server.port}")
            result = asyncio.run(echo_session(server.port, compression))
            self.assertEqual(server.terminate(), 0)
            self.assertEqual(server.stderr(), "")
        return result

    def assert_clean(self, result):
        self.assertTrue(result["text"])
        self.assertTrue(result["binary"])
        self.assertEqual(result["sent"], 1000)
        self.assertEqual(result["received"], 1000)

    def test_plain(self):
        result = self.run_session([], None)
        self.assert_clean(result)
        self.assertIsNone(result["extensions"])

    def test_permessage_deflate(self):
        result = self.run_session(["-deflate"], "deflate")
        self.assert_clean(result)
        self.assertTrue(result["extensions"].startswith("permessage-deflate"),
                        result["extensions"])

    def test_deflate_offer_without_the_switch_is_not_answered(self):
        result = self.run_session([], "deflate")
        self.assert_clean(result)
        self.assertIsNone(result["extensions"])


def main():
    global BIN_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory holding the built programs")
    args, rest = parser.parse_known_args()
    BIN_DIR = args.bin
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

"""kstEchoServer against Debian's python3-websockets: the opening handshake,
a text and a binary message echoed, and a clean close with 1000 both ways,
with and without permessage-deflate, and on a given number of event loops;
thread counts the server refuses. The server is always killed at the end."""

import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from echoserver import EchoServer, connect  # noqa: E402
from kstproc import run_suite  # noqa: E402

TIMEOUT = 20.0
BIN_DIR = None


async def echo_session(port, compression):
    """Connects, exchanges one text and one binary message, closes with 1000.
    Returns what the test checks."""
    async with connect(port, compression=compression) as ws:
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


async def limited_window_session(port, bits):
    """Offers permessage-deflate with our window limited to 2**bits and echoes
    a text that repeats at a far greater distance: a server that ignored the
    limit would refer back further than the client's window can reach."""
    import random

    from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

    block = "".join(random.Random(bits).choice("abcdefghij") for _ in range(4096))
    text = block * 16
    limited = ClientPerMessageDeflateFactory(server_max_window_bits=bits)
    async with connect(port, extensions=[limited]) as ws:
        answer = ws.response_headers.get("Sec-WebSocket-Extensions")
        backs = []
        for _ in range(3):
            await ws.send(text)
            backs.append(await asyncio.wait_for(ws.recv(), TIMEOUT))
        await ws.close(1000)
        return answer, all(back == text for back in backs)


class HandshakeTest(unittest.TestCase):
    def run_session(self, switches, compression):
        with EchoServer(BIN_DIR, *switches) as server:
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

    def test_server_window_limit_is_confirmed_and_kept(self):
        for bits in (8, 10, 15):
            with self.subTest(bits=bits), EchoServer(BIN_DIR, "-deflate") as server:
                self.assertEqual(server.first_line(),
                                 f"kstEchoServer listening on 127.0.0.1:{server.port}")
                answer, echoed = asyncio.run(limited_window_session(server.port, bits))
                self.assertIn(f"server_max_window_bits={bits}", answer)
                self.assertTrue(echoed)
                self.assertEqual(server.terminate(), 0)
                self.assertEqual(server.stderr(), "")

    def test_event_loops_of_a_given_number(self):
        result = self.run_session(["-epoll", "-threads", "2"], None)
        self.assert_clean(result)

    def test_thread_counts_that_are_refused(self):
        for switches in (["-threads", "many"], ["-threads", "-1"], ["-threads:1025"],
                         ["-epoll", "-threads"], ["-epoll", "-threads", "-deflate"]):
            with self.subTest(switches=switches), EchoServer(BIN_DIR, *switches) as server:
                self.assertIsNone(server.read_line(TIMEOUT))
                self.assertEqual(server.wait(timeout=30), 2)
                server.stop()  # joins the readers: standard error is complete
                self.assertIn("kstEchoServer: invalid number of threads", server.stderr())
                self.assertIn("usage: kstEchoServer", server.stderr())

    def test_deflate_offer_without_the_switch_is_not_answered(self):
        result = self.run_session([], "deflate")
        self.assert_clean(result)
        self.assertIsNone(result["extensions"])

    def test_tls_negotiates_the_highest_version(self):
        """With -cert the server takes TLS 1.3 when the client has it and
        TLS 1.2 from a client that has only that."""
        folder = tempfile.mkdtemp(prefix="kst-e2e-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True, timeout=120)
        with EchoServer(BIN_DIR, "-cert", cert, "-key", key) as server:
            self.assertEqual(server.first_line(),
                             f"kstEchoServer listening on 127.0.0.1:{server.port}")
            for version, expected in (("-tls1_3", "TLSv1.3"), ("-tls1_2", "TLSv1.2"),
                                      (None, "TLSv1.3")):
                with self.subTest(version=version):
                    command = ["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}"]
                    result = subprocess.run(command + ([version] if version else []),
                                            stdin=subprocess.DEVNULL, capture_output=True,
                                            text=True, timeout=60)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(f"\nNew, {expected}, Cipher is ", result.stdout)
            self.assertEqual(server.terminate(), 0)


if __name__ == "__main__":
    run_suite(globals())

"""kstClient against Node's ws server (tests/e2e/node, installed by
scripts/install-deps.sh) and over wss against python3-websockets: text and
binary of every size from 0 bytes to 1 MiB byte-exact, with and without
permessage-deflate (offered by the client, checked in the server's answer),
over wss with a test CA, and a close with 1000 seen on both sides."""

import json
import os
import queue
import shutil
import ssl
import subprocess
import threading
import unittest

import client_test
from client_test import SIZES, PythonServer, binary_line
from kstproc import run_suite
from program_test import make_certificates

BIN_DIR = None
TIMEOUT = 60
NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")
NODE = shutil.which("node")
HAVE_WS = os.path.isdir(os.path.join(NODE_DIR, "node_modules", "ws"))


def run_client(url, *switches, stdin=""):
    client_test.BIN_DIR = BIN_DIR
    return client_test.run_client(url, *switches, stdin=stdin)


def expected_sizes():
    lines = []
    for size in SIZES:
        lines += ["t" * size, binary_line(bytes(i % 251 for i in range(size)))]
    return lines


class NodeServer:
    """node echo_server.js; its JSON lines are read on a thread."""

    def __init__(self, *switches):
        self.proc = subprocess.Popen([NODE, os.path.join(NODE_DIR, "echo_server.js"), *switches],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.port = self.next()["port"]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, timeout=TIMEOUT):
        item = self.lines.get(timeout=timeout)
        if item is None:
            raise AssertionError("node ended: " + self.proc.stderr.read().decode())
        return item

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(TIMEOUT)
        self.thread.join(TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()


@unittest.skipUnless(NODE and HAVE_WS, "node or its ws package missing (scripts/install-deps.sh)")
class ClientAgainstNode(unittest.TestCase):
    def serve(self, *switches):
        server = NodeServer(*switches)
        self.addCleanup(server.stop)
        return server

    def run_case(self, scheme, tls_server, tls_client, deflate):
        server = self.serve(*(["--deflate"] if deflate else []), *tls_server)
        switches = (["-deflate"] if deflate else []) + tls_client
        lines = [f"line {n}" for n in range(10)] + ["", "ünïcödé", "x" * 1024 * 1024]
        status, out = run_client(f"{scheme}://127.0.0.1:{server.port}/", *switches,
                                 stdin="\n".join(["sizes", *lines]) + "\n")
        self.assertEqual(status, 0, out[-3:])
        self.assertEqual(out, expected_sizes() + lines + ["closed 1000"])
        opened = server.next()
        self.assertEqual(opened["event"], "open")
        if deflate:
            self.assertIn("permessage-deflate", opened["extensions"])
        else:
            self.assertEqual(opened["extensions"], "")
        self.assertEqual(server.next(), {"event": "close", "code": 1000})

    def test_every_size_both_kinds_with_and_without_deflate_ws_and_wss(self):
        certs = make_certificates(self)
        cases = [("ws", [], []),
                 ("wss", ["--cert", certs["cert"], "--key", certs["key"]], ["-ca", certs["ca"]])]
        for scheme, tls_server, tls_client in cases:
            for deflate in (False, True):
                with self.subTest(scheme=scheme, deflate=deflate):
                    self.run_case(scheme, tls_server, tls_client, deflate)


class ClientAgainstPythonOverTLS(unittest.TestCase):
    def test_wss_with_a_test_ca(self):
        certs = make_certificates(self)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs["cert"], certs["key"])
        for compression in (None, "deflate"):
            with self.subTest(compression=compression):
                server = PythonServer(compression=compression, ssl_context=context)
                self.addCleanup(server.stop)
                switches = ["-ca", certs["ca"]] + (["-deflate"] if compression else [])
                # One run each: this server stops echoing once the close
                # after the last line has arrived.
                status, out = run_client(f"wss://127.0.0.1:{server.port}/", *switches,
                                         stdin="sizes\n")
                self.assertEqual(status, 0, out[-3:])
                self.assertEqual(out, expected_sizes() + ["closed 1000"])
                lines = [f"line {n}" for n in range(10)] + ["", "x" * 1024 * 1024]
                status, out = run_client(f"wss://127.0.0.1:{server.port}/", *switches,
                                         stdin="\n".join(lines) + "\n")
                self.assertEqual(status, 0, out[-3:])
                self.assertEqual(out, lines + ["closed 1000"])
                self.assertEqual(server.closes, [(1000, True)] * 2)
                self.assertEqual(server.extensions, [server.extensions[0]] * 2)
                self.assertEqual(bool(server.extensions[0]), bool(compression))


if __name__ == "__main__":
    run_suite(globals())

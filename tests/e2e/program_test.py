"""The console's commands and the main server's event lines, end to end: the
real program driven on standard input, Python websockets clients on
loopback, and for TLS a CA and server certificate made here with openssl."""

import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kstproc import KstProcess, RawClient, WSClient, free_port, run_suite  # noqa: E402

BIN_DIR = None
BANNER_LINES = 5

STARTUP = '{"event": "startup"}'
SHUTDOWN = '{"event": "shutdown"}'
CONNECTED = re.compile(r'\{"event": "connected", "params":\{"guid": "([0-9A-F]{32})"\}\}')
DISCONNECTED = re.compile(
    r'\{"event": "disconnected", "code": (-?\d+), "params":\{"guid": "([0-9A-F]{32})"\}\}')


def command(message, **params):
    if not params:
        return json.dumps({"message": message})
    return json.dumps({"message": message, "params": params})


def message_line(text, guid):
    return '{"event": "message", "text": "%s", "params":{"guid":"%s"}}' % (text, guid)


def heartbeat_line(enabled, interval):
    return ('{"event": "options", "params":{"heartbeat": {"enabled": %s, "interval": %d}}}'
            % ("true" if enabled else "false", interval))


class ProgramTest(unittest.TestCase):
    def program(self):
        proc = KstProcess(BIN_DIR)
        self.addCleanup(proc.stop)
        proc.read_lines(BANNER_LINES)
        return proc

    def start_server(self, proc, port=None):
        port = port or free_port()
        proc.send(command("start", host="127.0.0.1", port=port))
        self.assertEqual(proc.read_line(), STARTUP)
        return port

    def connect(self, proc, port, scheme="ws", context=None):
        """A client and the GUID of its connected line."""
        client = WSClient(f"{scheme}://127.0.0.1:{port}", ssl=context)
        self.addCleanup(client.close)
        line = proc.read_line()
        match = CONNECTED.fullmatch(line)
        self.assertIsNotNone(match, line)
        return client, match.group(1)

    def assert_quiet(self, proc):
        """Nothing was printed: the next line is the one a heartbeat command
        prints now."""
        proc.send(command("heartbeat", heartbeat={"enabled": False, "interval": 77}))
        self.assertEqual(proc.read_line(), heartbeat_line(False, 77))

    def assert_ended(self, proc, extra_output=()):
        self.assertEqual(proc.read_rest(), list(extra_output))
        self.assertEqual(proc.wait(), 0)
        self.assertEqual(proc.stderr(), "")

    def test_clients_messages_write_broadcast_and_stop(self):
        proc = self.program()
        port = self.start_server(proc)
        # A second start while running prints nothing.
        proc.send(command("start", host="127.0.0.1", port=port))
        self.assert_quiet(proc)

        a, guid_a = self.connect(proc, port)
        b, guid_b = self.connect(proc, port)
        self.assertNotEqual(guid_a, guid_b)

        a.send("hello there")
        self.assertEqual(proc.read_line(), message_line("hello there", guid_a))

        # write reaches exactly that client: b's next message is the broadcast.
        proc.send(command("write", guid=guid_a, text="just for a"))
        self.assertEqual(a.recv(), "just for a")
        proc.send(command("write", guid="0" * 32, text="nobody"))

        b.send("#kst_broadcast:hello")
        self.assertEqual(proc.read_line(), message_line("hello", guid_b))
        self.assertEqual(a.recv(), "hello")
        self.assertEqual(b.recv(), "hello")
        proc.send(command("broadcast", text="from the console"))
        self.assertEqual(a.recv(), "from the console")
        self.assertEqual(b.recv(), "from the console")

        # A client that leaves by itself.
        c, guid_c = self.connect(proc, port)
        c.close()
        match = DISCONNECTED.fullmatch(proc.read_line())
        self.assertIsNotNone(match)
        self.assertEqual(match.group(1, 2), ("1000", guid_c))

        # stop with two clients: two disconnected lines, then one shutdown.
        proc.send(command("stop"))
        lines = proc.read_lines(3)
        guids = sorted(DISCONNECTED.fullmatch(line).group(2) for line in lines[:2])
        self.assertEqual(guids, sorted([guid_a, guid_b]))
        self.assertEqual(lines[2], SHUTDOWN)
        a.wait_closed()
        b.wait_closed()
        self.assert_quiet(proc)

        # Started again on the same port; EXIT with a client connected ends
        # cleanly and prints nothing more.
        self.start_server(proc, port)
        self.connect(proc, port)
        proc.send("EXIT")
        self.assert_ended(proc)

    def test_message_with_quote_backslash_and_line_feed_is_one_json_line(self):
        proc = self.program()
        port = self.start_server(proc)
        client, guid = self.connect(proc, port)
        for text in ('say "hi" \\ then\nnext line', 'x"}\n{"event": "shutdown"}',
                     "tab\there\r\x01\x1f caf\u00e9 \U0001F600", ""):
            with self.subTest(text=text):
                client.send(text)
                line = proc.read_line()
                event = json.loads(line)
                self.assertEqual(event, {"event": "message", "text": text,
                                         "params": {"guid": guid}})
        proc.send("EXIT")
        self.assert_ended(proc)

    def test_unknown_commands_print_nothing(self):
        proc = self.program()
        for line in (command("START"), command("Stop"), command("restart"), '{"message":""}',
                     '{"params":{"message":"stop"}}', "{}", "[1,2]", "no json at all",
                     command("broadcast", text="nobody listens"), command("stop")):
            proc.send(line)
        self.assert_quiet(proc)
        proc.send("EXIT")
        self.assert_ended(proc)

    def test_options_lines(self):
        proc = self.program()
        cases = [
            (command("heartbeat", heartbeat={"enabled": True, "interval": 30}),
             heartbeat_line(True, 30)),
            (command("watchdog", watchdog={"enabled": True, "interval": 10}),
             '{"event": "options", "params":{"watchdog": {"enabled": true, "interval": 10}}}'),
            (command("watchdog", watchdog={"enabled": False}),
             '{"event": "options", "params":{"watchdog": {"enabled": false, "interval": 10}}}'),
            (command("ssl", ssl={"enabled": False}),
             '{"event": "options", "params":{"ssl":{"enabled":false}}}'),
            (command("ssl", ssl={"enabled": True, "certfile": "kst.pem", "keyfile": "key.pem",
                                 "rootcertfile": "ca.pem", "password": "secret", "port": 443}),
             '{"event": "options", "params":{"ssl":{"enabled":true, "certfile":"kst.pem", '
             '"keyfile":"key.pem", "rootcertfile":"ca.pem", "password":"secret", "port":443}}}'),
            (command("ssl", ssl={"enabled": False}),
             '{"event": "options", "params":{"ssl":{"enabled":false}}}'),
        ]
        for line, expected in cases:
            with self.subTest(command=line):
                proc.send(line)
                self.assertEqual(proc.read_line(), expected)
        # An interval of 0 and no enabled value: nothing changes or prints.
        proc.send(command("heartbeat", heartbeat={"interval": 0}))
        proc.send(command("heartbeat", heartbeat={"enabled": True}))
        self.assertEqual(proc.read_line(), heartbeat_line(True, 30))
        proc.send("EXIT")
        self.assert_ended(proc)

    def test_refused_upgrades_are_answered_with_their_status(self):
        """Each refused opening handshake gets its HTTP status, headers and
        an empty body, then the connection closes; the console prints the
        error line. The program stays up."""
        key = "dGhlIHNhbXBsZSBub25jZQ=="

        def head(extra, key_line=f"Sec-WebSocket-Key: {key}\r\n", connection="Upgrade"):
            return ("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    f"Connection: {connection}\r\n{key_line}{extra}\r\n")

        def answer(status, extra=""):
            return (f"HTTP/1.1 {status}\r\n{extra}Server: kstWebSockets 2023.2.0\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n")

        v13 = "Sec-WebSocket-Version: 13\r\n"
        cases = [
            ("no key", head(v13, key_line=""), answer("400 Bad Request"),
             "Error Decoding Header: WebSocket-Key"),
            ("key not of 16 bytes", head(v13, key_line="Sec-WebSocket-Key: abc\r\n"),
             answer("400 Bad Request"), "Error Decoding Header: WebSocket-Key"),
            ("Connection without Upgrade", head(v13, connection="keep-alive"),
             answer("400 Bad Request"), "Error Decoding Header: Upgrade"),
            ("version 12", head("Sec-WebSocket-Version: 12\r\n"),
             answer("426 Upgrade Required", v13), "Error WebSocket Version: 12 not supported."),
            ("subprotocol the server does not have",
             head(v13 + "Sec-WebSocket-Protocol: chat\r\n"), answer("400 Bad Request"),
             "Error Protocol: chat\\r\\n not supported."),
        ]
        error_line = re.compile(
            r'\{"event": "error", "description": "(.*)", "params":\{"guid": "[0-9A-F]{32}"\}\}')
        proc = self.program()
        port = self.start_server(proc)
        for name, request, expected, error in cases:
            with self.subTest(name):
                with RawClient("127.0.0.1", port) as client:
                    client.send(request)
                    self.assertEqual(client.recv_until(b"\r\n\r\n").decode(), expected)
                    self.assertTrue(client.wait_closed())
                match = error_line.fullmatch(proc.read_line())
                self.assertIsNotNone(match)
                self.assertEqual(match.group(1), error)
        # Version 8 frames as 13 does and is served.
        with RawClient("127.0.0.1", port) as client:
            client.send(head("Sec-WebSocket-Version: 8\r\n"))
            self.assertTrue(client.recv_until(b"\r\n\r\n").startswith(
                b"HTTP/1.1 101 Switching Protocols\r\n"))
            self.assertIsNotNone(CONNECTED.fullmatch(proc.read_line()))
        self.assertIsNotNone(DISCONNECTED.fullmatch(proc.read_line()))
        proc.send("EXIT")
        self.assert_ended(proc)

    def test_errors_end_the_program(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        cases = [
            (command("start", host="127.0.0.1", port="abc"),
             "TkstConvertError: 'abc' is not a valid integer value"),
            (command("heartbeat", heartbeat={"enabled": True, "interval": "1x"}),
             "TkstConvertError: '1x' is not a valid integer value"),
            # A port that does not exist is refused, never wrapped round
            # onto another one (70000 would listen on 4464, -5 on 65531).
            (command("start", host="127.0.0.1", port=70000),
             "TkstConvertError: '70000' is not a valid port number"),
            (command("start", host="127.0.0.1", port=-5),
             "TkstConvertError: '-5' is not a valid port number"),
            (command("start", host="127.0.0.1", port=taken.getsockname()[1]),
             "TkstTCPCouldNotBindSocket: Could not bind socket. "
             "Address and port are already in use."),
        ]
        for line, error in cases:
            with self.subTest(command=line):
                proc = self.program()
                proc.send(line)
                self.assert_ended(proc, [error])

    def test_ssl_then_start_serves_wss(self):
        certs = make_certificates(self)
        proc = self.program()
        context = ssl.create_default_context(cafile=certs["ca"])

        # Switched on while a plain server runs: it takes effect at the next
        # start, and the running server goes on meanwhile.
        port = self.start_server(proc)
        plain, guid = self.connect(proc, port)
        proc.send(command("ssl", ssl={"enabled": True, "certfile": certs["cert"],
                                      "keyfile": certs["key"], "rootcertfile": certs["ca"],
                                      "password": "", "port": 0}))
        self.assertEqual(
            proc.read_line(),
            '{"event": "options", "params":{"ssl":{"enabled":true, "certfile":"%s", '
            '"keyfile":"%s", "rootcertfile":"%s", "password":"", "port":0}}}'
            % (certs["cert"], certs["key"], certs["ca"]))
        plain.send("still plain")
        self.assertEqual(proc.read_line(), message_line("still plain", guid))
        proc.send(command("stop"))
        self.assertTrue(DISCONNECTED.fullmatch(proc.read_line()))
        self.assertEqual(proc.read_line(), SHUTDOWN)

        self.start_server(proc, port)
        secure, guid = self.connect(proc, port, scheme="wss", context=context)
        secure.send("over TLS")
        self.assertEqual(proc.read_line(), message_line("over TLS", guid))
        proc.send(command("write", guid=guid, text="back over TLS"))
        self.assertEqual(secure.recv(), "back over TLS")
        secure.send("#kst_broadcast:to all over TLS")
        self.assertEqual(proc.read_line(), message_line("to all over TLS", guid))
        self.assertEqual(secure.recv(), "to all over TLS")
        secure.close()
        self.assertTrue(DISCONNECTED.fullmatch(proc.read_line()))
        proc.send("EXIT")
        self.assert_ended(proc)


def make_certificates(test):
    """A CA and a server certificate for 127.0.0.1 signed by it, in a
    temporary directory removed when the test ends."""
    folder = tempfile.mkdtemp(prefix="kst-e2e-")
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    path = {name: os.path.join(folder, name)
            for name in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "ext.cnf")}
    with open(path["ext.cnf"], "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n")
    steps = [
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path["ca.key"],
         "-out", path["ca.pem"], "-days", "2", "-subj", "/CN=kst e2e test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", path["server.key"],
         "-out", path["server.csr"], "-subj", "/CN=127.0.0.1"],
        ["x509", "-req", "-in", path["server.csr"], "-CA", path["ca.pem"],
         "-CAkey", path["ca.key"], "-CAcreateserial", "-out", path["server.pem"],
         "-days", "2", "-extfile", path["ext.cnf"]],
    ]
    for step in steps:
        subprocess.run(["openssl", *step], check=True, capture_output=True, timeout=120,
                       cwd=folder)
    return {"ca": path["ca.pem"], "cert": path["server.pem"], "key": path["server.key"]}


if __name__ == "__main__":
    run_suite(globals())

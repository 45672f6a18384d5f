"""The log server, end to end: the real program started with -server, its
WebSocket and plain TCP clients on loopback running commands and receiving
every output line."""

import json
import os
import re
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kstproc import (  # noqa: E402
    KstProcess, RawClient, WSClient, free_port, port_in_use, run_suite)

BIN_DIR = None
BANNER_LINES = 5
STARTUP = '{"event": "startup"}'
SHUTDOWN = '{"event": "shutdown"}'
CLIENT_CONNECTED = re.compile(r"Client ([0-9A-F]{32}) connected from 127\.0\.0\.1")
BIND_ERROR = "TkstTCPCouldNotBindSocket: "


def command(message, **params):
    if not params:
        return json.dumps({"message": message})
    return json.dumps({"message": message, "params": params})


def watchdog_line(interval):
    return ('{"event": "options", "params":{"watchdog": {"enabled": false, "interval": %d}}}'
            % interval)


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def can_connect(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.settimeout(10)
        try:
            probe.connect((host, port))
            return True
        except OSError:
            return False


class LogServerTest(unittest.TestCase):
    def program(self, *switches):
        proc = KstProcess(BIN_DIR, *switches)
        self.addCleanup(proc.stop)
        proc.read_lines(BANNER_LINES)
        return proc

    def log_server(self, port=None):
        """The program with its log server on 127.0.0.1 and a free port."""
        port = port or free_port()
        proc = self.program("-server", "-server.ip", "127.0.0.1", "-server.port", str(port))
        self.assertEqual(proc.read_line(), f"Server Listening on 127.0.0.1:{port}")
        return proc, port

    def ws_client(self, proc, port):
        """A WebSocket client of the log server, surely served: its own
        command's line came back."""
        client = WSClient(f"ws://127.0.0.1:{port}")
        self.addCleanup(client.close)
        guid = CLIENT_CONNECTED.fullmatch(proc.read_line()).group(1)
        self.marker = getattr(self, "marker", 40) + 1
        marker = self.marker
        client.send(command("watchdog", watchdog={"enabled": False, "interval": marker}))
        self.assertEqual(proc.read_line(), watchdog_line(marker))
        client.recv_until(watchdog_line(marker))
        return client, guid

    def assert_reachable(self, proc, host, port, reachable=True):
        """Connects and closes; a connection the log server took prints its
        client line."""
        self.assertEqual(can_connect(host, port), reachable, f"{host}:{port}")
        if reachable:
            self.assertRegex(proc.read_line(), r"^Client [0-9A-F]{32} connected from ")

    def assert_ended(self, proc, extra_output=()):
        self.assertEqual(proc.read_rest(), list(extra_output))
        self.assertEqual(proc.wait(), 0)
        self.assertEqual(proc.stderr(), "")

    def test_default_switch_listens_on_8080_on_every_address(self):
        if port_in_use(8080) or (ipv6_loopback_available() and port_in_use(8080, "::1")):
            self.skipTest("port 8080 is taken on this machine; the default port cannot be tried")
        proc = self.program("-server")
        line = proc.read_line()
        if line.startswith(BIND_ERROR):
            self.skipTest(f"port 8080 was taken meanwhile: {line}")
        self.assertEqual(line, "Server Listening on *:8080")
        self.assert_reachable(proc, "127.0.0.1", 8080)
        self.assert_reachable(proc, "127.0.0.2", 8080)
        if ipv6_loopback_available():
            self.assert_reachable(proc, "::1", 8080)
        proc.send("EXIT")
        self.assert_ended(proc)

    def test_address_and_port_switches_bind_only_there(self):
        port = 5000 if not port_in_use(5000) and not port_in_use(5000, "127.0.0.2") else free_port()
        proc = self.program("-server", "-server.ip", "127.0.0.1", "-server.port", str(port))
        line = proc.read_line()
        if line.startswith(BIND_ERROR) and port == 5000:
            self.skipTest(f"port 5000 was taken meanwhile: {line}")
        self.assertEqual(line, f"Server Listening on 127.0.0.1:{port}")
        self.assert_reachable(proc, "127.0.0.1", port)
        self.assert_reachable(proc, "127.0.0.2", port, reachable=False)
        if ipv6_loopback_available():
            self.assert_reachable(proc, "::1", port, reachable=False)
        proc.send("EXIT")
        self.assert_ended(proc)

    def test_clients_run_commands_and_receive_the_output(self):
        proc, log_port = self.log_server()
        main_port = free_port()
        ws, ws_guid = self.ws_client(proc, log_port)

        # A WebSocket client starts the main server; the event line is printed
        # and reaches it.
        ws.send(command("start", host="127.0.0.1", port=main_port))
        self.assertEqual(proc.read_line(), STARTUP)
        self.assertEqual(ws.recv(), STARTUP)

        # A plain TCP client: raw bytes in, output lines out (no line ending).
        with RawClient("127.0.0.1", log_port) as raw:
            raw_guid = CLIENT_CONNECTED.fullmatch(proc.read_line()).group(1)
            raw.send(command("stop"))
            self.assertEqual(proc.read_line(), SHUTDOWN)
            self.assertEqual(raw.recv_until(SHUTDOWN), SHUTDOWN.encode())
            self.assertEqual(ws.recv(), SHUTDOWN)
            raw.send(command("start", host="127.0.0.1", port=main_port))
            self.assertEqual(proc.read_line(), STARTUP)
            self.assertEqual(raw.recv_until(STARTUP), STARTUP.encode())
            self.assertEqual(ws.recv(), STARTUP)

            # A main-server client's events reach both log clients.
            with WSClient(f"ws://127.0.0.1:{main_port}") as main_client:
                connected = proc.read_line()
                self.assertRegex(connected, r'^\{"event": "connected"')
                self.assertEqual(ws.recv(), connected)
                self.assertEqual(raw.recv_until(connected), connected.encode())
                main_client.send('quote " and line\nfeed')
                message = proc.read_line()
                self.assertEqual(json.loads(message)["text"], 'quote " and line\nfeed')
                self.assertEqual(ws.recv(), message)
                self.assertEqual(raw.recv_until(message), message.encode())
            disconnected = proc.read_line()
            self.assertRegex(disconnected, r'^\{"event": "disconnected", "code": 1000,')

            # Console commands reach both too; the log server's own client
            # lines are printed but not sent to its clients.
            ws.close()
            self.assertEqual(proc.read_line(),
                             f"Client {ws_guid} disconnected from 127.0.0.1")
            proc.send(command("watchdog", watchdog={"enabled": False, "interval": 9}))
            self.assertEqual(proc.read_line(), watchdog_line(9))
            self.assertEqual(raw.recv_until(watchdog_line(9)),
                             (disconnected + watchdog_line(9)).encode())
        self.assertEqual(proc.read_line(), f"Client {raw_guid} disconnected from 127.0.0.1")
        proc.send("EXIT")
        self.assert_ended(proc)

    def test_failing_command_drops_that_client_and_the_program_goes_on(self):
        proc, log_port = self.log_server()
        bad, bad_guid = self.ws_client(proc, log_port)
        good, _ = self.ws_client(proc, log_port)

        bad.send(command("start", port="abc"))
        self.assertEqual(proc.read_line(), "'abc' is not a valid integer value")
        self.assertEqual(proc.read_line(), f"Client {bad_guid} disconnected from 127.0.0.1")
        bad.wait_closed()

        # The console and the other client still work.
        proc.send(command("watchdog", watchdog={"enabled": False, "interval": 9}))
        self.assertEqual(proc.read_line(), watchdog_line(9))
        self.assertEqual(good.recv(), watchdog_line(9))
        good.send(command("start", host="127.0.0.1", port=free_port()))
        self.assertEqual(proc.read_line(), STARTUP)
        self.assertEqual(good.recv(), STARTUP)

        # A plain TCP client's failing command: reported and dropped too.
        with RawClient("127.0.0.1", log_port) as raw:
            raw_guid = CLIENT_CONNECTED.fullmatch(proc.read_line()).group(1)
            raw.send(command("heartbeat", heartbeat={"interval": "x"}))
            self.assertEqual(proc.read_line(), "'x' is not a valid integer value")
            self.assertEqual(proc.read_line(), f"Client {raw_guid} disconnected from 127.0.0.1")
            self.assertTrue(raw.wait_closed())

        proc.send(command("stop"))
        self.assertEqual(proc.read_line(), SHUTDOWN)
        self.assertEqual(good.recv(), SHUTDOWN)
        # Ending with a log client connected stops both servers cleanly.
        proc.send("EXIT")
        self.assert_ended(proc)
        good.wait_closed()

    def test_ending_stops_both_servers_with_clients_connected(self):
        # Every way of ending: both servers stop, their threads are joined and
        # nothing is left behind (a sanitizer build reports on standard error).
        for how in ("EXIT", "end of input", "SIGTERM", "SIGINT"):
            with self.subTest(how=how):
                proc, log_port = self.log_server()
                log_client, _ = self.ws_client(proc, log_port)
                main_port = free_port()
                log_client.send(command("start", host="127.0.0.1", port=main_port))
                self.assertEqual(proc.read_line(), STARTUP)
                main_client = WSClient(f"ws://127.0.0.1:{main_port}")
                self.addCleanup(main_client.close)
                self.assertRegex(proc.read_line(), r'^\{"event": "connected"')
                raw = RawClient("127.0.0.1", log_port)
                self.addCleanup(raw.close)
                self.assertRegex(proc.read_line(), r"^Client [0-9A-F]{32} connected from ")
                if how == "EXIT":
                    proc.send("EXIT")
                elif how == "end of input":
                    proc.close_stdin()
                else:
                    proc.signal(getattr(signal, how))
                self.assert_ended(proc)
                log_client.wait_closed()
                main_client.wait_closed()
                self.assertTrue(raw.wait_closed())

    def test_log_server_switch_errors_end_the_program(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        cases = [
            (("-server", "-server.port", "80x"),
             "TkstConvertError: '80x' is not a valid integer value"),
            (("-server", "-server.ip", "127.0.0.1", "-server.port", str(taken.getsockname()[1])),
             "TkstTCPCouldNotBindSocket: Could not bind socket. "
             "Address and port are already in use."),
        ]
        for switches, error in cases:
            with self.subTest(switches=switches):
                proc = self.program(*switches)
                self.assert_ended(proc, [error])


if __name__ == "__main__":
    run_suite(globals())

"""The console program: banner, usage text, the EXIT/HELP loop, quiet lines,
end of input, stop signals, the switch error path and starting the log
server from the switches."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kstproc import KstProcess, free_port, run_suite  # noqa: E402

BIN_DIR = None

BANNER = [
    "kstWebSocketServer - WebSocket and HTTP server",
    "version 2023.1.0",
    "   Console server for WebSocket clients",
    "   Email : kst@example.org",
    "   Web : https://example.org/kst",
]

USAGE = [
    "***TCP Server***",
    "***Start application using the following parameters***",
    "[enable server on port 8080] -server",
    "[enable server on port 4000] -server -server.port 4000",
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 -server.port 5000",
    "[serve WebSocket connections on event loops] -epoll",
    "[serve WebSocket connections on 4 event loops] -epoll -threads 4",
    "",
    "",
    "***kstWebSocketServer usage***",
    "***BASICS***",
    '[start websocket] {"message":"start", "params":{"host": "127.0.0.1", "port": 80}}',
    '[broadcast message] {"message":"broadcast", "params":{"text": "My First Message"}}',
    '[send message] {"message":"write", "params":{"guid":"EDKSKJDFAAJDJ38437", "text": "My First Message"}}',
    '[close server] {"message":"stop"}',
    "",
    "***OPTIONS***",
    '[enable ssl] ["message":"ssl", "params":{"ssl":{"enabled" : true, "certfile": "kst.pem", '
    '"keyfile": "kst.pem", "rootcertfile": "kst.pem", "password": "", "port": 443}}}',
    '[enable heartbeat every 30 seconds] {"message":"heartbeat", "params":{"heartbeat":{"enabled": true, "interval": 30}}}',
    '[enable watchdog every 10 seconds} {"message":"watchdog", "params":{"watchdog":{"enabled": true, "interval": 10}}}',
]


class ConsoleTest(unittest.TestCase):
    def start(self, *switches):
        proc = KstProcess(BIN_DIR, *switches)
        self.addCleanup(proc.stop)
        self.assertEqual(proc.read_lines(len(BANNER)), BANNER)
        return proc

    def assert_ended(self, proc, extra_output=()):
        """The program ends with status 0, printing nothing more (or exactly
        extra_output) and nothing on standard error."""
        self.assertEqual(proc.read_rest(), list(extra_output))
        self.assertEqual(proc.wait(), 0)
        self.assertEqual(proc.stderr(), "")

    def test_banner_then_end_of_input(self):
        proc = self.start()
        proc.close_stdin()
        self.assert_ended(proc)

    def test_help_in_any_case(self):
        proc = self.start()
        proc.send("HELP")
        self.assertEqual(proc.read_lines(len(USAGE)), USAGE)
        proc.send("help")
        self.assertEqual(proc.read_lines(len(USAGE)), USAGE)
        proc.close_stdin()
        self.assert_ended(proc)

    def test_exit_in_any_case(self):
        for line in ("exit", "Exit", "EXIT", "eXiT\r"):
            with self.subTest(line=line):
                proc = self.start()
                proc.send(line)
                # Still open: EXIT alone ends the program, not end of input.
                self.assert_ended(proc)

    def test_quiet_lines(self):
        # None of these is EXIT, HELP or a known command: nothing is printed,
        # which the next HELP shows by being the very next output.
        proc = self.start()
        for line in ("", " exit", "exit ", "{}", "not json", '{"message":"START"}',
                     "[]", "\u00e9xit"):
            proc.send(line)
        proc.send("HELP")
        self.assertEqual(proc.read_line(), USAGE[0])
        self.assertEqual(proc.read_lines(len(USAGE) - 1), USAGE[1:])
        self.assertTrue(proc.running())
        proc.close_stdin()
        self.assert_ended(proc)

    def test_last_line_without_line_end(self):
        proc = self.start()
        proc.send("HELP", end="")
        proc.close_stdin()
        self.assert_ended(proc, USAGE)

    def test_stop_signals(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                proc = self.start()
                proc.signal(signum)
                self.assert_ended(proc)

    def test_port_that_is_not_a_number(self):
        proc = self.start("-server", "-server.port", "abc")
        # Ends by itself before reading any command.
        self.assert_ended(proc, ["TkstConvertError: 'abc' is not a valid integer value"])

    def test_thread_count_out_of_range(self):
        proc = self.start("-epoll", "-threads:-1")
        self.assert_ended(proc, ["TkstConvertError: '-1' is not a valid number of threads"])

    def test_switches_start_the_log_server(self):
        # Switch names in any case, with "/" and a ":" value.
        port = free_port()
        proc = self.start("/SERVER", "-Server.IP", "127.0.0.1", f"-server.port:{port}")
        self.assertEqual(proc.read_line(), f"Server Listening on 127.0.0.1:{port}")
        proc.send("EXIT")
        self.assert_ended(proc)

if __name__ == "__main__":
    run_suite(globals())

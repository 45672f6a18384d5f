"""The runtime under clients that misbehave, end to end through the real
program: a client that stops reading holds up nobody and is dropped once it
owes too much; the log server's clients likewise; connection churn under a
low descriptor limit leaves descriptors and memory flat."""

import base64
import json
import os
import re
import resource
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kstproc import KstProcess, RawClient, WSClient, free_port, run_suite  # noqa: E402

BIN_DIR = None
BANNER_LINES = 5
STARTUP = '{"event": "startup"}'
CONNECTED = re.compile(r'\{"event": "connected", "params":\{"guid": "([0-9A-F]{32})"\}\}')
LOG_CLIENT_CONNECTED = re.compile(r"Client ([0-9A-F]{32}) connected from 127\.0\.0\.1")
SLOW_CONSUMER = "Slow consumer: more than 16777216 bytes were waiting to be sent; connection dropped."
BIG = 64 * 1024
# Generous bounds: every one is a wait for an event, never a measure of speed.
WAIT = 120.0


def command(message, **params):
    return json.dumps({"message": message, "params": params} if params else {"message": message})


def raw_upgrade(port, receive_buffer=None):
    """A socket that completed a WebSocket handshake and reads nothing more;
    a small receive buffer makes the server's side fill up sooner."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(WAIT)
    sock.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"closed during the handshake: {head!r}")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise AssertionError(head)
    return sock


class Collector:
    """Receives every message of a WebSocket client on a thread of its own,
    so the client never stops reading."""

    def __init__(self, client):
        self.client = client
        self.messages = []
        self.changed = threading.Condition()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                message = self.client.recv(timeout=1.0)
            except TimeoutError:
                continue
            except Exception:
                break
            with self.changed:
                self.messages.append(message)
                self.changed.notify_all()

    def wait_for(self, count, timeout=WAIT):
        with self.changed:
            return self.changed.wait_for(lambda: len(self.messages) >= count, timeout)

    def close(self):
        self.stop = True
        self.thread.join(timeout=10)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RuntimeTest(unittest.TestCase):
    def program(self, *switches, preexec_fn=None, env=None):
        proc = KstProcess(BIN_DIR, *switches, preexec_fn=preexec_fn, env=env)
        self.addCleanup(proc.stop)
        proc.read_lines(BANNER_LINES)
        return proc

    def start_server(self, proc):
        port = free_port()
        proc.send(command("start", host="127.0.0.1", port=port))
        self.assertEqual(proc.read_line(), STARTUP)
        return port

    def connected_guid(self, proc):
        line = proc.read_line()
        match = CONNECTED.fullmatch(line)
        self.assertIsNotNone(match, line)
        return match.group(1)

    def assert_terminates_promptly(self, proc):
        proc.signal(signal.SIGTERM)
        proc.read_rest(timeout=WAIT)
        # Seconds, not the send time-out of a client that reads nothing.
        self.assertEqual(proc.wait(timeout=15), 0)

    def test_a_client_that_stops_reading_stalls_no_broadcast(self):
        proc = self.program()
        port = self.start_server(proc)
        slow = raw_upgrade(port, receive_buffer=4096)
        self.addCleanup(slow.close)
        slow_guid = self.connected_guid(proc)
        reader = WSClient(f"ws://127.0.0.1:{port}")
        self.addCleanup(reader.close)
        reader_guid = self.connected_guid(proc)
        collector = Collector(reader)
        self.addCleanup(collector.close)

        texts = [f"{i:03d}" + "x" * (BIG - 3) for i in range(100)]
        for text in texts:
            proc.send(command("broadcast", text=text))
        self.assertTrue(collector.wait_for(100), f"{len(collector.messages)} of 100 arrived")
        self.assertEqual(collector.messages[:100], texts)
        proc.send(command("write", guid=reader_guid, text="after"))
        self.assertTrue(collector.wait_for(101))
        self.assertEqual(collector.messages[100], "after")

        # The client that reads nothing is dropped, and said so, once it owes
        # more than the limit; the broadcasts never waited for it.
        error = ('{"event": "error", "description": "%s", "params":{"guid": "%s"}}'
                 % (SLOW_CONSUMER, slow_guid))
        dropped = threading.Event()

        def watch():
            try:
                proc.read_until(error, timeout=WAIT)
                dropped.set()
            except Exception:
                pass

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        sent = 0
        while not dropped.is_set() and sent < 1000:
            proc.send(command("broadcast", text="y" * BIG))
            sent += 1
        self.assertTrue(dropped.wait(WAIT), f"no slow-consumer line after {sent} broadcasts")
        watcher.join(timeout=10)
        self.assertTrue(collector.wait_for(101 + sent), "the reading client missed broadcasts")
        self.assert_terminates_promptly(proc)

    def test_a_log_client_that_stops_reading_holds_up_no_output(self):
        log_port = free_port()
        proc = self.program("-server", "-server.ip", "127.0.0.1", "-server.port", str(log_port))
        self.assertEqual(proc.read_line(), f"Server Listening on 127.0.0.1:{log_port}")
        # A plain TCP log client: it sends one (empty) command, then reads nothing.
        slow = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", log_port))
        self.addCleanup(slow.close)
        slow_guid = LOG_CLIENT_CONNECTED.fullmatch(proc.read_line()).group(1)
        slow.sendall(b"{}")
        reader = WSClient(f"ws://127.0.0.1:{log_port}")
        self.addCleanup(reader.close)
        LOG_CLIENT_CONNECTED.fullmatch(proc.read_line())
        collector = Collector(reader)
        self.addCleanup(collector.close)

        # The reader is served once its own command's line comes back.
        reader.send(command("watchdog", watchdog={"enabled": False, "interval": 41}))
        watchdog = proc.read_line()
        self.assertTrue(collector.wait_for(1))
        self.assertEqual(collector.messages[0], watchdog)
        port = self.start_server(proc)
        self.assertTrue(collector.wait_for(2))
        talker = WSClient(f"ws://127.0.0.1:{port}")
        self.addCleanup(talker.close)
        self.connected_guid(proc)
        # Each message prints a line of 64 KiB that goes to every log client.
        dropped = threading.Event()
        lines = []

        def watch():
            try:
                while True:
                    line = proc.read_line(timeout=WAIT)
                    if line is None:
                        return
                    lines.append(line)
                    if line == f"Client {slow_guid} disconnected from 127.0.0.1":
                        dropped.set()
                        return
            except Exception:
                pass

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        sent = 0
        while not dropped.is_set() and sent < 1000:
            talker.send("z" * BIG)
            sent += 1
        self.assertTrue(dropped.wait(WAIT), f"the slow log client was not dropped after {sent}")
        watcher.join(timeout=10)
        self.assertIn(SLOW_CONSUMER, [line for line in lines if not line.startswith("{")])
        # Every event line printed so far reached the log client that reads.
        # (messages 0 to 2: the watchdog, startup and connected lines.)
        events = [line for line in lines if line.startswith("{")]
        self.assertTrue(collector.wait_for(3 + len(events)))
        self.assertEqual(collector.messages[3:3 + len(events)], events)
        self.assert_terminates_promptly(proc)

    def test_churn_under_a_low_descriptor_limit_keeps_descriptors_and_memory_flat(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

        # A sanitizer build keeps freed memory in quarantine for a while;
        # bounded small, what is left to see is the program's own memory.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64").lstrip(":")
        proc = self.program(preexec_fn=low_limit, env=env)
        port = self.start_server(proc)
        pid = proc.proc.pid
        # Output is read on the side so the program never waits on its pipe.
        drained = threading.Thread(target=lambda: proc.read_rest(timeout=WAIT), daemon=True)

        def cycle():
            sock = raw_upgrade(port)
            # A masked close frame with code 1000, then wait for the server's
            # close and end of stream.
            sock.sendall(bytes([0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE8 ^ 2]))
            while sock.recv(4096):
                pass
            sock.close()

        drained.start()
        for _ in range(500):  # warm up: threads kept for reuse, buffers grown
            cycle()
        base_fds = descriptors(pid)
        rss = []
        for round_ in range(5):
            for _ in range(1000):
                cycle()
            rss.append(resident_kib(pid))
            # Descriptors are given back when a connection's thread ends, not
            # a minute later; allow for the few connections still finishing.
            self.assertLessEqual(descriptors(pid), base_fds + 16, f"after {round_ + 1}000 cycles")
        # Flat: the last 2000 cycles add next to nothing.
        self.assertLess(rss[-1] - rss[2], 8 * 1024, rss)
        with WSClient(f"ws://127.0.0.1:{port}") as client:
            client.send("still serving")
        proc.signal(signal.SIGTERM)
        drained.join(timeout=WAIT)
        self.assertEqual(proc.wait(timeout=15), 0)


if __name__ == "__main__":
    run_suite(globals())

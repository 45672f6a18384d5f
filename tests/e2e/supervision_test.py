"""The heartbeat through the real program: the console's heartbeat command
takes effect at the next start; a python3-websockets client then sees a ping
about every second whose payload is a 17-digit local time stamp; with a
time-out, a raw client that never answers is dropped with its error line,
while a client that answers stays."""

import asyncio
import base64
import os
import re
import socket
import threading
import time
import unittest

from kstproc import KstProcess, free_port, run_suite
from program_test import BANNER_LINES, CONNECTED, DISCONNECTED, STARTUP, SHUTDOWN, command

BIN_DIR = None
TIMEOUT = 20
TIMEOUT_LINE = '{"event": "error", "description": "HeartBeat Timeout exceeded."}'
TIME_STAMP = re.compile(rb"\d{17}")


class PingRecorder:
    """A python3-websockets client that answers pings as usual and records
    their payloads with the time they came."""

    def __init__(self, url):
        from websockets.legacy.client import WebSocketClientProtocol, connect

        pings = self.pings = []

        class Recording(WebSocketClientProtocol):
            async def pong(self, data=b""):
                pings.append((time.monotonic(), bytes(data)))
                await super().pong(data)

        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        async def open_connection():
            return await connect(url, create_protocol=Recording, ping_interval=None,
                                 open_timeout=TIMEOUT, close_timeout=TIMEOUT)

        self.ws = self._run(open_connection())
        # Frames are only read while someone reads messages.
        self.reader = asyncio.run_coroutine_threadsafe(self._drain(), self.loop)

    async def _drain(self):
        try:
            async for _ in self.ws:
                pass
        except Exception:
            pass

    def _run(self, coro, timeout=TIMEOUT):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def wait_pings(self, count, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.pings) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return len(self.pings) >= count

    @property
    def open(self):
        return self.ws.open

    def close(self):
        if self.loop.is_closed():
            return
        try:
            self._run(self.ws.close())
        except Exception:
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)
        self.loop.close()


def raw_upgrade(port):
    """A plain socket that completed the opening handshake and then reads
    nothing and answers nothing."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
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
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


class HeartBeatTest(unittest.TestCase):
    def program(self):
        proc = KstProcess(BIN_DIR)
        self.addCleanup(proc.stop)
        proc.read_lines(BANNER_LINES)
        return proc

    def connected_guid(self, proc):
        line, _ = proc.read_until(lambda l: CONNECTED.fullmatch(l) is not None)
        return CONNECTED.fullmatch(line).group(1)

    def test_heartbeat_takes_effect_at_next_start(self):
        proc = self.program()
        port = free_port()
        proc.send(command("start", host="127.0.0.1", port=port))
        self.assertEqual(proc.read_line(), STARTUP)
        # Switched on while running: nothing changes until the next start.
        proc.send(command("heartbeat", heartbeat={"enabled": True, "interval": 1}))
        proc.read_line()
        client = PingRecorder(f"ws://127.0.0.1:{port}")
        self.addCleanup(client.close)
        self.connected_guid(proc)
        time.sleep(2.5)
        self.assertEqual(client.pings, [])
        client.close()

        proc.send(command("stop"))
        proc.read_until(SHUTDOWN)
        proc.send(command("start", host="127.0.0.1", port=port))
        proc.read_until(STARTUP)
        client = PingRecorder(f"ws://127.0.0.1:{port}")
        self.addCleanup(client.close)
        self.assertTrue(client.wait_pings(3))
        for _, payload in client.pings:
            self.assertRegex(payload, TIME_STAMP)

    def test_silent_client_dropped_answering_client_stays(self):
        proc = self.program()
        port = free_port()
        proc.send(command("heartbeat", heartbeat={"enabled": True, "interval": 1, "timeout": 2}))
        self.assertEqual(
            proc.read_line(),
            '{"event": "options", "params":{"heartbeat": {"enabled": true, "interval": 1}}}')
        proc.send(command("start", host="127.0.0.1", port=port))
        self.assertEqual(proc.read_line(), STARTUP)

        answering = PingRecorder(f"ws://127.0.0.1:{port}")
        self.addCleanup(answering.close)
        answering_guid = self.connected_guid(proc)
        silent = raw_upgrade(port)
        self.addCleanup(silent.close)
        silent_guid = self.connected_guid(proc)

        _, before = proc.read_until(TIMEOUT_LINE)
        line, between = proc.read_until(lambda l: DISCONNECTED.fullmatch(l) is not None)
        self.assertEqual(DISCONNECTED.fullmatch(line).group(2), silent_guid)
        for skipped in before + between:
            self.assertNotIn(answering_guid, skipped)

        # The one that answers goes on getting pings and stays connected.
        seen = len(answering.pings)
        self.assertTrue(answering.wait_pings(seen + 3))
        self.assertTrue(answering.open)
        for _, payload in answering.pings:
            self.assertRegex(payload, TIME_STAMP)
        times = [t for t, _ in answering.pings]
        self.assertTrue(all(b > a for a, b in zip(times, times[1:])))

        answering.close()
        line, _ = proc.read_until(lambda l: DISCONNECTED.fullmatch(l) is not None)
        self.assertEqual(DISCONNECTED.fullmatch(line).group(2), answering_guid)
        proc.close_stdin()
        self.assertEqual(proc.wait(), 0)


if __name__ == "__main__":
    run_suite(globals())

"""Runs kstWebSocketServer for end-to-end tests.

    with KstProcess(bin_dir, "-server") as proc:
        proc.read_lines(5)            # banner
        proc.send("HELP")
        line = proc.read_line()       # None once standard output has ended
        proc.close_stdin()
        assert proc.wait() == 0

Standard output is read line by line on a thread of its own, so every read
has a timeout; standard error is collected the same way (sanitizer reports
land there). Leaving the with-block always kills the process if it still
runs and joins the reader threads.

The environment variable KST_IO_MODE picks the servers' IO mode: with
"epoll" every kstWebSocketServer and kstEchoServer started here gets the
switch -epoll (each suite is registered once in either mode); other
programs run as they are.

Clients for the servers the program runs: WSClient (Debian's
python3-websockets, imported only when used) and RawClient (a plain TCP
socket). Every wait is bounded. Otherwise standard library only.
"""

import argparse
import asyncio
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

PROGRAM = "kstWebSocketServer"
DEFAULT_TIMEOUT = 20.0
IO_MODE_EPOLL = "epoll"
# The programs whose servers take -epoll.
IO_MODE_PROGRAMS = ("kstWebSocketServer", "kstEchoServer")


def io_mode():
    """The IO mode the suite runs in: "epoll" or "default"."""
    return os.environ.get("KST_IO_MODE") or "default"


def io_mode_switches(program):
    """The switches that put program into the suite's IO mode."""
    return ["-epoll"] if io_mode() == IO_MODE_EPOLL and program in IO_MODE_PROGRAMS else []


def run_suite(module_globals):
    """Runs a suite's tests: `--bin DIR` names the directory of the built
    programs and becomes the module's BIN_DIR; other arguments go to
    unittest."""
    import unittest

    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory holding the built programs")
    args, rest = parser.parse_known_args()
    module_globals["BIN_DIR"] = args.bin
    unittest.main(module=module_globals["__name__"], argv=[sys.argv[0], *rest], verbosity=2)


def free_port(host="127.0.0.1", family=socket.AF_INET):
    """A TCP port nobody listens on at the moment (the system's choice)."""
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def port_in_use(port, host="127.0.0.1"):
    """True when something on this machine listens on host:port."""
    try:
        with socket.create_connection((host, port), timeout=5):
            return True
    except OSError:
        return False


class KstProcess:
    def __init__(self, bin_dir, *switches, env=None, program=PROGRAM, preexec_fn=None):
        self.path = os.path.join(bin_dir, program)
        self.proc = subprocess.Popen(
            [self.path, *switches, *io_mode_switches(program)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            preexec_fn=preexec_fn,
        )
        self._lines = queue.Queue()
        self._ended = False
        self._stderr = []
        self._threads = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for thread in self._threads:
            thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _read_stdout(self):
        try:
            for raw in iter(self.proc.stdout.readline, b""):
                text = raw.decode("utf-8", "replace")
                if text.endswith("\n"):
                    text = text[:-1]
                self._lines.put(text)
        finally:
            self._lines.put(None)

    def _read_stderr(self):
        for raw in iter(self.proc.stderr.readline, b""):
            self._stderr.append(raw.decode("utf-8", "replace"))

    # -- input ---------------------------------------------------------------

    def send(self, line, end="\n"):
        """Writes one line (and its line ending) to the program's input."""
        self.proc.stdin.write((line + end).encode("utf-8"))
        self.proc.stdin.flush()

    def close_stdin(self):
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def signal(self, signum=signal.SIGTERM):
        self.proc.send_signal(signum)

    # -- output --------------------------------------------------------------

    def read_line(self, timeout=DEFAULT_TIMEOUT):
        """The next output line without its line ending; None once output has
        ended. Raises TimeoutError when no line comes in time."""
        if self._ended:
            return None
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no output line within {timeout} s") from None
        if line is None:
            self._ended = True
        return line

    def read_lines(self, count, timeout=DEFAULT_TIMEOUT):
        lines = []
        for _ in range(count):
            line = self.read_line(timeout)
            if line is None:
                raise AssertionError(f"output ended after {lines!r}")
            lines.append(line)
        return lines

    def read_until(self, match, timeout=DEFAULT_TIMEOUT, limit=10000):
        """Reads lines until one for which match(line) is true (a string
        matches itself); returns (that line, the lines before it)."""
        test = match if callable(match) else (lambda line: line == match)
        skipped = []
        for _ in range(limit):
            line = self.read_line(timeout)
            if line is None:
                raise AssertionError(f"output ended after {skipped!r}")
            if test(line):
                return line, skipped
            skipped.append(line)
        raise AssertionError(f"no matching line in {limit} lines")

    def read_rest(self, timeout=DEFAULT_TIMEOUT):
        """Every line until output ends (the program must be ending)."""
        lines = []
        while True:
            line = self.read_line(timeout)
            if line is None:
                return lines
            lines.append(line)

    def stderr(self):
        return "".join(self._stderr)

    # -- lifetime ------------------------------------------------------------

    def wait(self, timeout=30.0):
        """Exit status; raises subprocess.TimeoutExpired if still running."""
        return self.proc.wait(timeout=timeout)

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        """Kills the program if it still runs, then cleans everything up."""
        self.close_stdin()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for thread in self._threads:
            thread.join(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream and not stream.closed:
                stream.close()


class WSClient:
    """A websockets client driven from synchronous test code: its asyncio
    loop runs on a thread of its own. Use as a context manager or call
    close()."""

    def __init__(self, url, ssl=None, timeout=DEFAULT_TIMEOUT):
        import websockets  # Debian's python3-websockets

        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        options = {"open_timeout": timeout, "close_timeout": timeout, "ping_interval": None,
                   "max_size": None}
        if ssl is not None:
            options["ssl"] = ssl

        async def open_connection():
            return await websockets.connect(url, **options)

        try:
            self.ws = self._run(open_connection(), timeout + 5)
        except BaseException:
            self._stop_loop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _run(self, coro, timeout=DEFAULT_TIMEOUT):
        future = asyncio.run_coroutine_threadsafe(coro, self._loop)
        try:
            return future.result(timeout)
        except TimeoutError:
            future.cancel()
            raise

    def send(self, data):
        self._run(self.ws.send(data))

    def recv(self, timeout=DEFAULT_TIMEOUT):
        """The next message (str for text, bytes for binary); raises
        TimeoutError when none comes in time, websockets'
        ConnectionClosed when the connection ended."""
        return self._run(asyncio.wait_for(self.ws.recv(), timeout), timeout + 5)

    def recv_until(self, wanted, timeout=DEFAULT_TIMEOUT, limit=10000):
        """Reads messages until `wanted` arrives; returns those before it."""
        skipped = []
        for _ in range(limit):
            message = self.recv(timeout)
            if message == wanted:
                return skipped
            skipped.append(message)
        raise AssertionError(f"{wanted!r} not among {limit} messages")

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the server has closed the connection."""
        self._run(asyncio.wait_for(self.ws.wait_closed(), timeout), timeout + 5)

    def close(self):
        if self._loop.is_closed():
            return
        try:
            self._run(self.ws.close())
        except Exception:
            pass  # already gone
        finally:
            self._stop_loop()

    def _stop_loop(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._loop.close()


class RawClient:
    """A plain TCP client; reads collect bytes until an expected text."""

    def __init__(self, host, port, timeout=DEFAULT_TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.received = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def send(self, data):
        self.sock.sendall(data.encode("utf-8") if isinstance(data, str) else data)

    def recv_until(self, wanted, timeout=DEFAULT_TIMEOUT):
        """Reads until the bytes received so far contain `wanted` (text is
        UTF-8); returns everything up to and including it and keeps the rest."""
        wanted = wanted.encode("utf-8") if isinstance(wanted, str) else wanted
        deadline = time.monotonic() + timeout
        while wanted not in self.received:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{wanted!r} not received; got {self.received!r}")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError(f"closed before {wanted!r}; got {self.received!r}")
            self.received += chunk
        end = self.received.index(wanted) + len(wanted)
        head, self.received = self.received[:end], self.received[end:]
        return head

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        """True once the server has closed the connection (what arrives
        meanwhile is dropped)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                continue
            except OSError:
                return True
        return False

    def close(self):
        self.sock.close()

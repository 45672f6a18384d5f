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
runs and joins the reader threads. Standard library only.
"""

import os
import queue
import signal
import socket
import subprocess
import threading

PROGRAM = "kstWebSocketServer"
DEFAULT_TIMEOUT = 20.0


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
    def __init__(self, bin_dir, *switches, env=None):
        self.path = os.path.join(bin_dir, PROGRAM)
        self.proc = subprocess.Popen(
            [self.path, *switches],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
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

"""Runs kstEchoServer for end-to-end tests.

    with EchoServer(bin_dir, "-deflate") as server:
        server.first_line()           # "kstEchoServer listening on ..."
        ... clients on 127.0.0.1:server.port ...
        assert server.terminate() == 0

The server listens on 127.0.0.1 and a free port. Its output is read on
threads of their own so every read has a timeout; leaving the with-block
always kills the process if it still runs.
"""

import os
import queue
import signal
import subprocess
import threading

from kstproc import free_port

PROGRAM = "kstEchoServer"
TIMEOUT = 20.0


class EchoServer:
    """kstEchoServer on 127.0.0.1 and a free port; killed on leaving."""

    def __init__(self, bin_dir, *switches):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir, PROGRAM), "-host", "127.0.0.1", "-port", str(self.port),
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

"""Runs kstEchoServer for end-to-end tests.

    with EchoServer(bin_dir, "-deflate") as server:
        server.first_line()           # "kstEchoServer listening on ..."
        ... clients on 127.0.0.1:server.port ...
        assert server.terminate() == 0

The server listens on 127.0.0.1 and a free port, in the suite's IO mode
(KST_IO_MODE, see kstproc). Its output is read on threads of their own so
every read has a timeout; leaving the with-block always kills the process if
it still runs.
"""

import signal

from kstproc import KstProcess, free_port

PROGRAM = "kstEchoServer"
TIMEOUT = 20.0


def connect(port, path="/echo", timeout=TIMEOUT, **options):
    """A python3-websockets client connection to 127.0.0.1:port, for
    `async with`: no keep-alive pings and no message size limit; options go
    to websockets.connect."""
    import websockets  # Debian's python3-websockets

    return websockets.connect(
        f"ws://127.0.0.1:{port}{path}",
        open_timeout=timeout,
        close_timeout=timeout,
        ping_interval=None,
        max_size=None,
        **options,
    )


class EchoServer(KstProcess):
    """kstEchoServer on 127.0.0.1 and a free port; killed on leaving."""

    def __init__(self, bin_dir, *switches):
        self.port = free_port()
        super().__init__(bin_dir, "-host", "127.0.0.1", "-port", str(self.port), *switches,
                         program=PROGRAM)

    def first_line(self):
        try:
            line = self.read_line(TIMEOUT)
        except TimeoutError:
            line = None
        if line is None:
            raise AssertionError(f"no output; stderr: {self.stderr()!r}")
        return line

    def terminate(self):
        """SIGTERM; the exit status."""
        self.signal(signal.SIGTERM)
        return self.wait(timeout=30)

    def kill(self):
        self.stop()

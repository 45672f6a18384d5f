"""kstBalancer with two kstEchoServers linked to it (-balancer): broadcasts
reach the clients of both servers, the servers keep serving their own
clients while the balancer is down, the links come back when it returns;
-log FILE writes the traffic log."""

import os
import signal
import tempfile
import unittest

from echoserver import EchoServer
from kstproc import KstProcess, WSClient, free_port, run_suite

BIN_DIR = None
TIMEOUT = 30


class Balancer(KstProcess):
    def __init__(self, port):
        super().__init__(BIN_DIR, "-host", "127.0.0.1", "-port", str(port), program="kstBalancer")


def no_sanitizer_report(test, process):
    test.assertNotIn("Sanitizer", process.stderr())


class BalancerTest(unittest.TestCase):
    def test_relay_outage_and_return(self):
        port = free_port()
        log_dir = tempfile.mkdtemp()
        log_file = os.path.join(log_dir, "a.log")
        balancer = Balancer(port)
        with balancer:
            self.assertEqual(balancer.read_line(TIMEOUT), f"kstBalancer listening on 127.0.0.1:{port}")
            link = f"127.0.0.1:{port}"
            with EchoServer(BIN_DIR, "-balancer", link, "-log", log_file) as a, \
                    EchoServer(BIN_DIR, "-balancer", link) as b:
                # The link may report before or after the listening line.
                for server in (a, b):
                    line, before = server.read_until("kstEchoServer balancer connected", TIMEOUT)
                    if not any("listening" in seen for seen in before):
                        server.read_until(lambda l: "listening" in l, TIMEOUT)
                with WSClient(f"ws://127.0.0.1:{a.port}/") as a1, \
                        WSClient(f"ws://127.0.0.1:{b.port}/") as b1:
                    # Echo still works; a broadcast reaches both servers' clients.
                    a1.send("plain")
                    self.assertEqual(a1.recv(TIMEOUT), "plain")
                    a1.send("#broadcast:hello")
                    self.assertEqual(a1.recv(TIMEOUT), "#broadcast:hello")
                    self.assertEqual(b1.recv(TIMEOUT), "#broadcast:hello")

                    # Balancer killed: each server serves its own clients.
                    balancer.signal(signal.SIGKILL)
                    balancer.wait(TIMEOUT)
                    a.read_until("kstEchoServer balancer disconnected", TIMEOUT)
                    b.read_until("kstEchoServer balancer disconnected", TIMEOUT)
                    a1.send("#broadcast:alone")
                    self.assertEqual(a1.recv(TIMEOUT), "#broadcast:alone")
                    b1.send("still-echoed")
                    self.assertEqual(b1.recv(TIMEOUT), "still-echoed")

                    # Back on the same port: both links return (one-second retry).
                    with Balancer(port) as again:
                        self.assertIn("listening", again.read_line(TIMEOUT))
                        a.read_until("kstEchoServer balancer connected", TIMEOUT)
                        b.read_until("kstEchoServer balancer connected", TIMEOUT)
                        b1.send("#broadcast:back")
                        self.assertEqual(a1.recv(TIMEOUT), "#broadcast:back")
                        self.assertEqual(b1.recv(TIMEOUT), "#broadcast:back")
                        again.signal(signal.SIGTERM)
                        self.assertEqual(again.wait(TIMEOUT), 0)
                        no_sanitizer_report(self, again)
                self.assertEqual(a.terminate(), 0)
                self.assertEqual(b.terminate(), 0)
                no_sanitizer_report(self, a)
                no_sanitizer_report(self, b)
            with open(log_file, "rb") as f:
                log = f.read()
            self.assertIn(b"[text] #broadcast:hello\r\n", log)
            self.assertIn(b" Stat Connected.\r\n", log)
            os.remove(log_file)
            os.rmdir(log_dir)


if __name__ == "__main__":
    run_suite(globals())

"""kstEchoServer's own HTTP answers on the WebSocket port, byte for byte:
the embedded scripts and page (placeholders on TLS over IPv6 included), the
Flash policy, event streams fed by XHR posts, forwarding to a real upstream
(Python's http.server), multipart uploads sent by curl, and the document root
refusing every way out of it. Servers, upstreams and files made here are
removed at the end."""

import http.server
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from echoserver import EchoServer  # noqa: E402
from kstproc import free_port, run_suite  # noqa: E402

TIMEOUT = 20.0
BIN_DIR = None
RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                         "resources")
JS_HEAD = (b"HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n"
           b"Content-Type: text/javascript; charset=utf-8\r\n"
           b"Server: kstWebSockets 2023.2.0\r\n\r\n")
POLICY = (b'<cross-domain-policy><allow-access-from domain="*" to-ports="*" />'
          b"</cross-domain-policy>\x00\r\n")
XHR_ANSWER = (b"HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
              b"Server: kstWebSockets 2023.2.0\r\n\r\n")


def resource(name, port=None, host="127.0.0.1", ssl_mark=""):
    with open(os.path.join(RESOURCES, name), "rb") as f:
        data = f.read()
    if port is not None:
        data = (data.replace(b"{%host%}", host.encode()).replace(b"{%port%}", str(port).encode())
                .replace(b"{%ssl%}", ssl_mark.encode()))
    return data


def exchange(port, data, host="127.0.0.1", family=socket.AF_INET, wrap=None):
    """Sends data and reads until the server closes."""
    with socket.socket(family, socket.SOCK_STREAM) as raw:
        raw.settimeout(TIMEOUT)
        raw.connect((host, port))
        sock = wrap(raw) if wrap else raw
        sock.sendall(data)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def get(port, target, **kw):
    return exchange(port, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), **kw)


def status(answer):
    return answer.split(b"\r\n", 1)[0]


class BuiltInFilesTest(unittest.TestCase):
    def test_client_script_byte_exact(self):
        with EchoServer(BIN_DIR) as server:
            server.first_line()
            self.assertEqual(get(server.port, "/kstWebSockets.js"),
                             JS_HEAD + resource("kstWebSockets.js") + b"\r\n")
            # The query is part of the name looked up, so nothing is found.
            self.assertNotIn(b"kstWebSocket.prototype", get(server.port, "/kstWebSockets.js?v=1"))
            # The page needs HTMLFiles; without, the HTTP runtime answers.
            self.assertNotIn(b"<html", get(server.port, "/kstWebSockets.html"))

    def test_fallback_scripts_come_first(self):
        with EchoServer(BIN_DIR, "-sse", "-flash") as server:
            server.first_line()
            body = (resource("kstWebSocketsEventSource.js") + b"\r\n" +
                    resource("kstWebSocketsFlash.js", server.port) + b"\r\n" +
                    resource("kstWebSockets.js") + b"\r\n")
            self.assertEqual(get(server.port, "/kstWebSockets.js"), JS_HEAD + body)

    def test_page_placeholders_on_tls_over_ipv6(self):
        work = tempfile.mkdtemp(prefix="kst-tls-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        port = free_port("::1", socket.AF_INET6)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with EchoServer(BIN_DIR, "-html", "-cert", cert, "-key", key) as server:
            # The last -host and -port win over the ones the runner sets.
            server.stop()
        args = ["-host", "::1", "-port", str(port), "-html", "-cert", cert, "-key", key]
        from kstproc import KstProcess
        with KstProcess(BIN_DIR, *args, program="kstEchoServer") as proc:
            proc.read_line(TIMEOUT)
            answer = get(port, "/kstWebSockets.html", host="::1", family=socket.AF_INET6,
                         wrap=lambda s: context.wrap_socket(s))
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
            page = answer.split(b"\r\n\r\n", 1)[1]
            self.assertEqual(page, resource("kstWebSockets.html", port, "[::1]", "s") + b"\r\n")
            self.assertIn(f'"wss://[::1]:{port}/"'.encode(), page)

    def test_flash_policy(self):
        with EchoServer(BIN_DIR, "-flash") as server:
            server.first_line()
            with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as s:
                s.sendall(b"<policy-file-request/>\x00")
                got = b""
                while len(got) < len(POLICY):
                    chunk = s.recv(1000)
                    if not chunk:
                        break
                    got += chunk
                self.assertEqual(got, POLICY)


class EventStreamTest(unittest.TestCase):
    def test_xhr_post_reaches_its_event_stream(self):
        with EchoServer(BIN_DIR, "-sse", "-log") as server:
            server.first_line()
            stream = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
            self.addCleanup(stream.close)
            stream.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
            received = b""
            while received.count(b"\r\n\r\n") < 4:
                received += stream.recv(4096)
            guid = re.search(rb"data: ([0-9A-F]{32})\r\n\r\n", received).group(1).decode()
            self.assertEqual(
                received,
                b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                b"Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                b"Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\n"
                b"Connection: close\r\n\r\nretry: 3000\r\n\r\n" +
                f"data: {guid}\r\n\r\ndata: {guid}\r\n\r\n".encode())
            server.read_until(f"kstEchoServer connect {guid} transport=4", TIMEOUT)

            post = f"POST /kst/xhr/{guid} HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
            self.assertEqual(exchange(server.port, post.encode()), XHR_ANSWER)
            server.read_until(f"kstEchoServer message {guid} hi", TIMEOUT)
            # The echo arrives as one whole event at once.
            echo = b""
            while not echo.endswith(b"\r\n\r\n"):
                echo += stream.recv(4096)
            self.assertEqual(echo, b"data: hi\r\n\r\n")

            unknown = "POST /kst/xhr/0123456789ABCDEF0123456789ABCDEF HTTP/1.1\r\n" \
                      "Host: x\r\nContent-Length: 2\r\n\r\nhi"
            self.assertEqual(exchange(server.port, unknown.encode()), b"")
            stream.close()
            _, between = server.read_until(f"kstEchoServer disconnect {guid}", TIMEOUT)
            self.assertFalse([l for l in between if "message" in l], between)


class Upstream(http.server.BaseHTTPRequestHandler):
    seen = []

    def answer(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("X-Upstream", "yes")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        Upstream.seen.append(("GET", self.path, dict(self.headers), b""))
        self.answer(200, b"upstream get " + self.path.encode())

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        Upstream.seen.append(("POST", self.path, dict(self.headers), body))
        self.answer(201, b"upstream got " + body)

    def log_message(self, *args):
        pass


class ForwardTest(unittest.TestCase):
    def test_forwarding_to_a_real_upstream(self):
        upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        thread = threading.Thread(target=upstream.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(upstream.server_close)
        self.addCleanup(upstream.shutdown)
        url = f"http://127.0.0.1:{upstream.server_address[1]}"
        with EchoServer(BIN_DIR, "-forward", url) as server:
            server.first_line()
            answer = get(server.port, "/a/b?x=1")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
            self.assertIn(b"\r\nX-Upstream: yes\r\n", answer)
            self.assertTrue(answer.endswith(b"\r\n\r\nupstream get /a/b?x=1"), answer)
            server.read_until("kstEchoServer forwarded /a/b 200 error=no", TIMEOUT)

            post = (b"POST /form HTTP/1.1\r\nHost: front.example\r\nContent-Type: text/plain\r\n"
                    b"Content-Length: 11\r\n\r\nhello there")
            answer = exchange(server.port, post)
            self.assertTrue(answer.startswith(b"HTTP/1.1 201 Created\r\n"), answer)
            self.assertTrue(answer.endswith(b"upstream got hello there"), answer)
            server.read_until("kstEchoServer forwarded /form 201 error=no", TIMEOUT)
            method, path, headers, body = Upstream.seen[-1]
            self.assertEqual((method, path, body), ("POST", "/form", b"hello there"))
            self.assertEqual(headers.get("X-Forwarded-For"), "127.0.0.1")
            self.assertEqual(headers.get("X-Forwarded-Host"), "front.example")

        dead = f"http://127.0.0.1:{free_port()}"
        with EchoServer(BIN_DIR, "-forward", dead) as server:
            server.first_line()
            self.assertTrue(status(get(server.port, "/gone")).startswith(b"HTTP/1.1 500"))
            server.read_until("kstEchoServer forwarded /gone 500 error=yes", TIMEOUT)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_for_listing(directory, wanted, timeout=TIMEOUT):
    """The directory's sorted names once they are wanted (the temporary file
    goes right after the files are written); the last listing otherwise."""
    deadline = time.monotonic() + timeout
    names = sorted(os.listdir(directory))
    while names != wanted and time.monotonic() < deadline:
        time.sleep(0.05)
        names = sorted(os.listdir(directory))
    return names


class UploadTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kst-upload-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.save = os.path.join(self.work, "save")
        os.mkdir(self.save)

    def curl(self, port, *forms):
        args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "300"]
        for form in forms:
            args += ["-F", form]
        result = subprocess.run(args + [f"http://127.0.0.1:{port}/upload"], capture_output=True,
                                text=True, timeout=320)
        return result.stdout

    def test_two_files_and_a_hostile_name(self):
        one, two = os.path.join(self.work, "one.bin"), os.path.join(self.work, "two.txt")
        with open(one, "wb") as f:
            f.write(os.urandom(300000) + b"\r\n--not-a-boundary\r\n")
        with open(two, "wb") as f:
            f.write(b"second file\r\n")
        with EchoServer(BIN_DIR, "-upload", self.save) as server:
            server.first_line()
            self.curl(server.port, f"a=@{one}", f"b=@{two}", "field=value")
            server.read_until("kstEchoServer upload two.txt", TIMEOUT)
            for name, path in (("one.bin", one), ("two.txt", two)):
                with open(os.path.join(self.save, name), "rb") as f, open(path, "rb") as g:
                    self.assertEqual(f.read(), g.read(), name)
            self.curl(server.port, f"c=@{two};filename=../../escaped.txt")
            server.read_until("kstEchoServer upload escaped.txt", TIMEOUT)
            wanted = ["escaped.txt", "one.bin", "two.txt"]
            self.assertEqual(wait_for_listing(self.save, wanted), wanted)
            self.assertFalse(os.path.exists(os.path.join(self.work, "escaped.txt")))

    def test_large_upload_keeps_memory_flat(self):
        big = os.path.join(self.work, "big.bin")
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(200):
                f.write(block)
        # The sanitizer's quarantine would hold freed blocks for a while and
        # look like growth.
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (saved or "") + ":quarantine_size_mb=16"
        try:
            server = EchoServer(BIN_DIR, "-upload", self.save)
        finally:
            if saved is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = saved
        self.addCleanup(server.stop)
        server.first_line()
        before = rss_kib(server.proc.pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(server.proc.pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            self.assertEqual(self.curl(server.port, f"big=@{big}"), "200")
            server.read_until("kstEchoServer upload big.bin", 300)
        finally:
            done.set()
            sampler.join()
        self.assertEqual(os.path.getsize(os.path.join(self.save, "big.bin")), 200 << 20)
        self.assertLess(peak[0] - before, 64 * 1024, (before, peak[0]))
        self.assertEqual(wait_for_listing(self.save, ["big.bin"]), ["big.bin"])


class DocumentRootTest(unittest.TestCase):
    def test_nothing_outside_the_root_is_served(self):
        work = tempfile.mkdtemp(prefix="kst-root-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "sub"))
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("inside")
        with open(os.path.join(work, "secret.txt"), "w") as f:
            f.write("TOP-SECRET")
        os.symlink(work, os.path.join(root, "out"))
        os.symlink(os.path.join(work, "secret.txt"), os.path.join(root, "secret-link.txt"))
        # Refused with 404 before anything is read.
        refused = [
            "/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt",
            "/%2E%2E%2fsecret.txt", "/..%2fsecret.txt", "/..\\secret.txt", "/..%5csecret.txt",
            "/out/secret.txt", "/secret-link.txt", "/sub/%2e%2e/%2e%2e/secret.txt",
        ]
        # Decoded once and joined below the root: names inside it that do
        # not exist.
        inside_only = ["/%252e%252e/secret.txt", f"/{work}/secret.txt", f"//{work}/secret.txt"]
        with EchoServer(BIN_DIR, "-root", root + "/") as server:
            server.first_line()
            inside = get(server.port, "/index.html")
            self.assertTrue(inside.startswith(b"HTTP/1.1 200 OK\r\n"), inside)
            self.assertTrue(inside.endswith(b"\r\n\r\ninside"), inside)
            for target in refused:
                with self.subTest(target=target):
                    answer = get(server.port, target)
                    self.assertNotIn(b"TOP-SECRET", answer)
                    self.assertTrue(status(answer).startswith(b"HTTP/1.1 404"), answer[:80])
            for target in inside_only:
                with self.subTest(target=target):
                    self.assertNotIn(b"TOP-SECRET", get(server.port, target))


if __name__ == "__main__":
    run_suite(globals())

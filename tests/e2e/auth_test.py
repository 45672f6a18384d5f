"""kstEchoServer with authentication on, against Debian's python3-websockets
and curl: URL credentials, HTTP Basic, one-time session ids, unauthenticated
clients let in or closed with a code, bearer JWTs in the upgrade request and
the guard in front of plain HTTP requests. Tokens and keys are made here by
the openssl command line and Python's standard library. The server is always
killed at the end and the key directory removed."""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from echoserver import EchoServer, connect  # noqa: E402
from kstproc import run_suite  # noqa: E402

TIMEOUT = 20.0
BIN_DIR = None

USER, PASSWORD = "bob", "s3cret-pw"
# A user whose password holds ":", which Basic cannot carry.
COLON_USER, COLON_PASSWORD = "carol", "a:b"
DENIED = "kstEchoServer error: Authentication Denied"
REALM = 'WWW-Authenticate: Basic realm="kstWebSockets 2023.2.0"'


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hs256_token(secret):
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64url(json.dumps({"sub": USER}).encode())
    signature = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64url(signature)}"


def tampered(token):
    head, body, signature = token.split(".")
    i = len(signature) // 2
    return f"{head}.{body}.{signature[:i]}{'A' if signature[i] != 'A' else 'B'}{signature[i + 1:]}"


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def curl(port, path="/", *args):
    """curl's status line and header lines for a GET on 127.0.0.1:port."""
    result = subprocess.run(
        ["curl", "-s", "-i", "--max-time", str(TIMEOUT), *args, f"http://127.0.0.1:{port}{path}"],
        capture_output=True, timeout=TIMEOUT + 10)
    head = result.stdout.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    return head.split("\r\n")


async def echo(port, path="/echo", **options):
    """Connects, echoes one text, returns it."""
    async with connect(port, path, TIMEOUT, **options) as ws:
        await ws.send("hello")
        return await asyncio.wait_for(ws.recv(), TIMEOUT)


async def refused(port, path="/echo", **options):
    """True when the server drops the upgrade without an answer."""
    import websockets
    try:
        async with connect(port, path, TIMEOUT, **options):
            return False
    except (websockets.exceptions.InvalidMessage, websockets.exceptions.InvalidHandshake,
            ConnectionError, EOFError):
        return True


class AuthServer(EchoServer):
    def __init__(self, *switches):
        super().__init__(BIN_DIR, *switches)

    def __enter__(self):
        super().__enter__()
        line = self.first_line()
        assert line == f"kstEchoServer listening on 127.0.0.1:{self.port}", line
        return self

    def connected(self):
        """The (authenticated, user) of the next connected line."""
        line, _ = self.read_until(lambda text: text.startswith("kstEchoServer connected"), TIMEOUT)
        fields = dict(item.split("=", 1) for item in line.split()[3:])
        return fields["authenticated"], fields.get("user", "")

    def denied(self):
        self.read_until(DENIED, TIMEOUT)
        return True


class UserListTest(unittest.TestCase):
    """-auth-user: URL, session and Basic on; plain HTTP needs Basic."""

    @classmethod
    def setUpClass(cls):
        cls.server = AuthServer("-auth-user", f"{USER}={PASSWORD}",
                                "-auth-user", f"{COLON_USER}={COLON_PASSWORD}")
        cls.server.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def run_async(self, coroutine):
        return asyncio.run(coroutine)

    def test_url_credentials(self):
        port = self.server.port
        self.assertEqual(self.run_async(echo(port, f"/kst/auth/url/{USER}/{PASSWORD}")), "hello")
        self.assertEqual(self.server.connected(), ("1", USER))
        self.assertTrue(self.run_async(refused(port, f"/kst/auth/url/{USER}/wrong")))
        self.assertTrue(self.server.denied())
        # Too few segments carry no credentials.
        self.assertTrue(self.run_async(refused(port, f"/kst/auth/url/{USER}")))
        self.assertTrue(self.server.denied())

    def test_no_credentials_refused(self):
        self.assertTrue(self.run_async(refused(self.server.port)))
        self.assertTrue(self.server.denied())

    def test_basic(self):
        port = self.server.port
        # User names are compared ignoring case, passwords exactly.
        self.assertEqual(self.run_async(echo(port, extra_headers=basic("BOB", PASSWORD))), "hello")
        self.assertEqual(self.server.connected(), ("1", "BOB"))
        self.assertTrue(self.run_async(refused(port, extra_headers=basic(USER, PASSWORD.upper()))))
        self.assertTrue(self.server.denied())
        # The right password, but with ":" it splits into three parts.
        self.assertTrue(self.run_async(
            refused(port, extra_headers=basic(COLON_USER, COLON_PASSWORD))))
        self.assertTrue(self.server.denied())
        # The same credentials are good by URL.
        self.assertEqual(self.run_async(
            echo(port, f"/kst/auth/url/{COLON_USER}/{COLON_PASSWORD}")), "hello")
        self.assertEqual(self.server.connected(), ("1", COLON_USER))

    def test_session_id_is_good_for_one_upgrade(self):
        port = self.server.port
        lines = subprocess.run(
            ["curl", "-s", "--max-time", str(TIMEOUT),
             f"http://127.0.0.1:{port}/kst/req/auth/session/{USER}/{PASSWORD}"],
            capture_output=True, timeout=TIMEOUT + 10).stdout.decode().split("\r\n")
        session = lines[0]
        self.assertRegex(session, r"^[0-9A-F]{32}$")
        self.assertEqual(self.run_async(echo(port, f"/kst/auth/session/{session}")), "hello")
        self.assertEqual(self.server.connected(), ("1", USER))
        self.assertTrue(self.run_async(refused(port, f"/kst/auth/session/{session}")))
        self.assertTrue(self.server.denied())
        # A wrong password gets no session.
        status = curl(port, f"/kst/req/auth/session/{USER}/wrong")[0]
        self.assertEqual(status, "HTTP/1.1 404 Not Found")

    def test_http_guard_wants_basic_credentials(self):
        port = self.server.port
        head = curl(port)
        self.assertEqual(head[0], "HTTP/1.1 401 Unauthorized")
        self.assertIn(REALM, head)
        head = curl(port, "/", "-u", f"{USER}:wrong")
        self.assertEqual(head[0], "HTTP/1.1 401 Unauthorized")
        head = curl(port, "/", "-u", f"{USER}:{PASSWORD}")
        self.assertEqual(head[0], "HTTP/1.1 200 OK")
        self.assertNotIn(REALM, head)


class UnauthenticatedClientsTest(unittest.TestCase):
    def test_allow_nonauth_lets_them_in_unauthenticated(self):
        with AuthServer("-auth-user", f"{USER}={PASSWORD}", "-auth-allow-nonauth") as server:
            self.assertEqual(asyncio.run(echo(server.port)), "hello")
            self.assertEqual(server.connected(), ("0", ""))
            self.assertEqual(asyncio.run(echo(server.port, f"/kst/auth/url/{USER}/{PASSWORD}")),
                             "hello")
            self.assertEqual(server.connected(), ("1", USER))
            self.assertEqual(server.terminate(), 0)

    def test_close_code_set_by_on_authentication(self):
        import websockets

        async def closed_with():
            async with connect(server.port, "/echo", TIMEOUT) as ws:
                # The handshake completed; the close frame follows it.
                try:
                    await asyncio.wait_for(ws.recv(), TIMEOUT)
                except websockets.exceptions.ConnectionClosed as closed:
                    return closed.rcvd.code if closed.rcvd else None
            return None

        with AuthServer("-auth-user", f"{USER}={PASSWORD}", "-auth-close-code", "4001") as server:
            self.assertEqual(asyncio.run(closed_with()), 4001)
            self.assertEqual(server.connected(), ("0", ""))
            # Good credentials are not touched.
            self.assertEqual(asyncio.run(echo(server.port, f"/kst/auth/url/{USER}/{PASSWORD}")),
                             "hello")
            self.assertEqual(server.terminate(), 0)


class BearerTokenTest(unittest.TestCase):
    def setUp(self):
        self.keys = tempfile.mkdtemp(prefix="kst_auth_e2e_")
        self.addCleanup(shutil.rmtree, self.keys, True)

    def test_hs256_bearer_token(self):
        secret = base64.b64encode(os.urandom(24)).decode()
        token = hs256_token(secret)
        with AuthServer("-jwt-secret", secret) as server:
            bearer = {"Authorization": "Bearer " + token}
            self.assertEqual(asyncio.run(echo(server.port, extra_headers=bearer)), "hello")
            self.assertEqual(server.connected()[0], "1")
            bad = {"Authorization": "Bearer " + tampered(token)}
            self.assertTrue(asyncio.run(refused(server.port, extra_headers=bad)))
            self.assertTrue(server.denied())
            # A token signed with an empty key proves nothing.
            empty = {"Authorization": "Bearer " + hs256_token("")}
            self.assertTrue(asyncio.run(refused(server.port, extra_headers=empty)))
            self.assertTrue(server.denied())
            # Plain HTTP needs a valid bearer token too.
            self.assertEqual(curl(server.port)[0], "HTTP/1.1 401 Unauthorized")
            self.assertEqual(curl(server.port, "/", "-H", "Authorization: Bearer " +
                                  tampered(token))[0], "HTTP/1.1 401 Unauthorized")
            head = curl(server.port, "/", "-H", "Authorization: Bearer " + token)
            self.assertEqual(head[0], "HTTP/1.1 200 OK")
            self.assertEqual(server.terminate(), 0)

    def test_rs256_and_es256_bearer_tokens_with_a_key_file(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                              "jwt_tokens.py")
        output = subprocess.run([sys.executable, script, self.keys, "unused"], check=True,
                                capture_output=True, timeout=120).stdout.decode()
        tokens = dict(line.split(" ", 1) for line in output.splitlines())
        for key, good, other in (("rsa_spki.pem", "RS256", "ES256"),
                                 ("ec256.pem", "ES256", "RS256")):
            with self.subTest(key=key), \
                    AuthServer("-jwt-key", os.path.join(self.keys, key)) as server:
                bearer = {"Authorization": "Bearer " + tokens[good]}
                self.assertEqual(asyncio.run(echo(server.port, extra_headers=bearer)), "hello")
                self.assertEqual(server.connected()[0], "1")
                for bad in (tampered(tokens[good]), tokens[other]):
                    headers = {"Authorization": "Bearer " + bad}
                    self.assertTrue(asyncio.run(refused(server.port, extra_headers=headers)))
                    self.assertTrue(server.denied())
                self.assertEqual(server.terminate(), 0)


if __name__ == "__main__":
    run_suite(globals())

"""The embedded demonstration page in headless Chromium against
kstEchoServer -html -sse: the page connects back over WebSocket and shows the
echo of a message typed into it; with window.WebSocket removed before any
script runs it falls back to Server-Sent Events plus XHR posts, and each echo
is shown as soon as it is sent. Screenshots go to the working directory
(KST_SCREENSHOT_DIR when set)."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser  # noqa: E402
from echoserver import EchoServer  # noqa: E402
from kstproc import run_suite  # noqa: E402

TIMEOUT = 30.0
BIN_DIR = None
PAGE = "/kstWebSockets.html"
CONNECT = re.compile(r"kstEchoServer connect ([0-9A-F]{32}) transport=(\d+)$")
SSE_TRANSPORT = "4"
NO_WEBSOCKET = "delete window.WebSocket; window.WebSocket = undefined;"

SHOWN = ("Array.from(document.querySelectorAll('#log li.in'))"
         ".map(function (e) { return e.textContent; })")


def screenshot_path(name):
    directory = os.environ.get("KST_SCREENSHOT_DIR") or os.getcwd()
    os.makedirs(directory, exist_ok=True)
    return os.path.join(directory, name)


class DemoPageTest(unittest.TestCase):
    def setUp(self):
        self.server = EchoServer(BIN_DIR, "-html", "-sse", "-log")
        self.addCleanup(self.server.stop)
        self.server.first_line()
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        self.url = f"http://127.0.0.1:{self.server.port}{PAGE}"

    def send_from_page(self, page, text):
        page.type_text("#text", text)
        page.click("#button")

    def test_websocket_echo_shown_in_page(self):
        page = self.browser.new_page()
        page.navigate(self.url)
        page.wait_for("document.getElementById('state').textContent === 'connected'")
        self.assertEqual(page.evaluate("window.kstDemoSocket.transport"), "websocket")
        line, _ = self.server.read_until(lambda l: CONNECT.match(l), TIMEOUT)
        guid = CONNECT.match(line).group(1)

        self.send_from_page(page, "hello from chromium")
        self.server.read_until(f"kstEchoServer message {guid} hello from chromium", TIMEOUT)
        page.wait_for(f"{SHOWN}.indexOf('hello from chromium') >= 0")
        print("screenshot:", page.screenshot(screenshot_path("kstWebSockets-websocket.png")))

        # The same page on a phone-sized screen.
        page.call("Emulation.setDeviceMetricsOverride",
                  {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
        print("screenshot:", page.screenshot(screenshot_path("kstWebSockets-phone.png")))
        page.close()
        self.server.read_until(f"kstEchoServer disconnect {guid}", TIMEOUT)

    def test_without_websocket_falls_back_to_sse_and_xhr(self):
        page = self.browser.new_page(scripts=[NO_WEBSOCKET])
        page.navigate(self.url)
        page.wait_for("document.getElementById('state').textContent === 'connected'")
        self.assertEqual(page.evaluate("typeof window.WebSocket"), "undefined")
        self.assertEqual(page.evaluate("window.kstDemoSocket.transport"), "sse")
        line, _ = self.server.read_until(lambda l: CONNECT.match(l), TIMEOUT)
        guid, transport = CONNECT.match(line).groups()
        self.assertEqual(transport, SSE_TRANSPORT)
        self.assertEqual(page.evaluate("window.kstDemoSocket.guid"), guid)

        # Each echo is shown on its own, before anything else is sent: an
        # event is never held back until the next one arrives.
        for text in ("first over xhr", "second over xhr"):
            self.send_from_page(page, text)
            self.server.read_until(f"kstEchoServer message {guid} {text}", TIMEOUT)
            page.wait_for(f"{SHOWN}[{SHOWN}.length - 1] === {text!r}")
        self.assertEqual(page.evaluate(SHOWN), ["first over xhr", "second over xhr"])
        print("screenshot:", page.screenshot(screenshot_path("kstWebSockets-sse.png")))

        page.close()
        _, between = self.server.read_until(f"kstEchoServer disconnect {guid}", TIMEOUT)
        self.assertFalse([l for l in between if CONNECT.match(l) or "disconnect" in l], between)
        self.server.signal()
        rest = self.server.read_rest(TIMEOUT)
        self.assertFalse([l for l in rest if CONNECT.match(l) or "disconnect" in l], rest)


if __name__ == "__main__":
    run_suite(globals())

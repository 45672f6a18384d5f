"""Drives Debian's headless Chromium over the DevTools protocol (a WebSocket,
spoken with python3-websockets) for end-to-end tests of the browser files.

    with Browser() as browser:
        page = browser.new_page(scripts=["delete window.WebSocket;"])
        page.navigate("http://127.0.0.1:9001/kstWebSockets.html")
        page.wait_for("document.readyState === 'complete'")
        page.screenshot("/tmp/page.png")
        page.close()

Every wait is bounded; leaving the with-block kills the browser and removes
its profile directory.
"""

import asyncio
import base64
import itertools
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

TIMEOUT = 30.0
BROWSER_NAMES = ("chromium", "chromium-browser")


def browser_path():
    for name in BROWSER_NAMES:
        path = shutil.which(name)
        if path:
            return path
    raise AssertionError("no chromium found: scripts/install-deps.sh installs it")


class Browser:
    def __init__(self, width=1280, height=800):
        self.profile = tempfile.mkdtemp(prefix="kst-chromium-")
        self.width, self.height = width, height
        self.process = subprocess.Popen(
            [browser_path(), "--headless=new", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--disable-background-networking", "--remote-debugging-port=0",
             "--remote-debugging-address=127.0.0.1", f"--user-data-dir={self.profile}",
             f"--window-size={width},{height}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The loop runs on a thread of its own so the tests stay synchronous.
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.ids = itertools.count(1)
        self.pending = {}
        try:
            self.socket = self._run(self._connect(self._endpoint()))
        except BaseException:
            self.close()
            raise

    def _endpoint(self):
        marker = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if os.path.exists(marker):
                with open(marker) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[1]:
                    return f"ws://127.0.0.1:{lines[0]}{lines[1]}"
            if self.process.poll() is not None:
                raise AssertionError(f"chromium ended with {self.process.returncode}")
            time.sleep(0.1)
        raise AssertionError("chromium did not open its DevTools port")

    async def _connect(self, url):
        import websockets  # Debian's python3-websockets

        socket = await websockets.connect(url, max_size=None, ping_interval=None,
                                          open_timeout=TIMEOUT)
        self.reader = asyncio.ensure_future(self._read(socket))
        return socket

    async def _read(self, socket):
        async for text in socket:
            message = json.loads(text)
            future = self.pending.pop(message.get("id"), None)
            if future is not None and not future.done():
                future.set_result(message)

    async def _call(self, method, params, session):
        ident = next(self.ids)
        future = self.loop.create_future()
        self.pending[ident] = future
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        await self.socket.send(json.dumps(message))
        return await future

    def _run(self, coroutine, timeout=TIMEOUT):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def call(self, method, params=None, session=None, timeout=TIMEOUT):
        answer = self._run(self._call(method, params, session), timeout)
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def new_page(self, scripts=()):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, target, session)
        page.call("Page.enable")
        page.call("Runtime.enable")
        page.call("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": 1,
                   "mobile": False})
        for source in scripts:
            page.call("Page.addScriptToEvaluateOnNewDocument", {"source": source})
        return page

    def close(self):
        try:
            if getattr(self, "socket", None) is not None:
                self._run(self.socket.close(), 5)
        except Exception:
            pass
        if self.process.poll() is None:
            self.process.kill()
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=5)
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Page:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    def call(self, method, params=None):
        return self.browser.call(method, params, self.session)

    def navigate(self, url):
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=TIMEOUT):
        """Polls until the expression is true (one that throws, as while the
        page still loads, counts as false); fails when time is up."""
        guarded = f"(function () {{ try {{ return ({expression}); }} catch (e) {{ return false; }} }})()"
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = self.evaluate(guarded)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"not true within {timeout} s: {expression} (last {value!r})")

    def type_text(self, selector, text):
        """Focuses the field and types into it as a user would."""
        self.evaluate(f"document.querySelector({json.dumps(selector)}).focus()")
        self.call("Input.insertText", {"text": text})

    def click(self, selector):
        self.evaluate(f"document.querySelector({json.dumps(selector)}).click()")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def close(self):
        self.browser.call("Target.closeTarget", {"targetId": self.target})

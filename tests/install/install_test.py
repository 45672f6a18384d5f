#!/usr/bin/env python3
"""Installs a build into a temporary prefix, builds the outside project of
examples/use_the_library against it (with find_package, and once more with
pkg-config), and talks to each echo server it makes with a real client.

Usage: install_test.py --build DIR
"""

import argparse
import asyncio
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "use_the_library")
TIMEOUT = 600
BUILD = None


def run(*command, env=None):
    result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, env=env)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{result.stdout}\n{result.stderr}")
    return result.stdout


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


async def echo_round(port, text):
    import websockets  # Debian's python3-websockets

    async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=30,
                                  close_timeout=30, ping_interval=None) as ws:
        await ws.send(text)
        return await asyncio.wait_for(ws.recv(), 30)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kst-install-")
        cls.prefix = os.path.join(cls.folder, "prefix")
        run("cmake", "--install", BUILD, "--prefix", cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def installed(self, pattern):
        found = glob.glob(os.path.join(self.prefix, pattern))
        self.assertEqual(len(found), 1, pattern)
        return found[0]

    def talk_to(self, program):
        """Starts an echo program, checks one round trip, ends it."""
        port = free_port()
        proc = subprocess.Popen([program, str(port)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(proc.stdout.readline(), "listening\n")
            text = "hello from outside \u2603"
            self.assertEqual(asyncio.run(echo_round(port, text)), text)
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=60), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()

    def test_files_are_installed(self):
        for pattern in ("bin/kstWebSocketServer", "bin/kstEchoServer",
                        "lib*/libkstWebSockets.a", "lib*/pkgconfig/kstWebSockets.pc",
                        "lib*/cmake/kstWebSockets/kstWebSocketsConfig.cmake",
                        "lib*/cmake/kstWebSockets/kstWebSocketsConfigVersion.cmake",
                        "include/kstWebSockets/server/kstWebSocket_Server.h",
                        "include/kstWebSockets/base/kstVersion.h"):
            with self.subTest(pattern):
                self.installed(pattern)
        self.assertEqual(glob.glob(os.path.join(self.prefix, "include/kstWebSockets/program")), [])

    def test_find_package_project_builds_and_echoes(self):
        build = os.path.join(self.folder, "find_package")
        run("cmake", "-S", EXAMPLE, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix}",
            "-DCMAKE_BUILD_TYPE=Release")
        run("cmake", "--build", build)
        self.talk_to(os.path.join(build, "echo"))

    def test_pkg_config_builds_and_echoes(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(
            self.installed("lib*/pkgconfig/kstWebSockets.pc")))
        self.assertEqual(run("pkg-config", "--modversion", "kstWebSockets", env=env).strip(),
                         "2023.2.0")
        flags = run("pkg-config", "--cflags", "--libs", "kstWebSockets", env=env).split()
        program = os.path.join(self.folder, "echo-pkg-config")
        run("g++", "-std=c++20", os.path.join(EXAMPLE, "echo.cpp"), "-o", program, *flags)
        self.talk_to(program)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the configured and built build tree")
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)

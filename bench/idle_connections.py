#!/usr/bin/env python3
"""Cost of idle connections on the TCP runtime.

Starts kst_idle_server, opens N idle loopback connections to it (2000 by
default), holds them for a while (10 s) and reports the server process's CPU
time over that while (utime + stime from /proc/<pid>/stat) and its resident
memory per connection (VmRSS after connecting minus VmRSS before, over N).
Measures; asserts nothing. Cleans up the server, the sockets and any build.

  bench/idle_connections.py [--bin PATH] [--connections N] [--hold SECONDS]

Without --bin the server is compiled (g++ -O2) into a temporary directory
from bench/idle_server.cpp and the transport sources.
"""

import argparse
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_server(directory):
    sources = [os.path.join(ROOT, "bench", "idle_server.cpp"),
               os.path.join(ROOT, "src", "base", "kstBase_Exceptions.cpp")]
    transport = os.path.join(ROOT, "src", "transport")
    sources += sorted(os.path.join(transport, f) for f in os.listdir(transport)
                      if f.startswith("kstTCP_") and f.endswith(".cpp"))
    binary = os.path.join(directory, "kst_idle_server")
    subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", "-I", os.path.join(ROOT, "src"),
                    "-o", binary] + sources + ["-lpthread"], check=True)
    return binary


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def ask_connections(server):
    server.stdin.write("count\n")
    server.stdin.flush()
    line = server.stdout.readline().split()
    return int(line[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", help="kst_idle_server to use instead of building one")
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--hold", type=float, default=10.0)
    args = parser.parse_args()

    # Each connection takes a client socket here and a socket plus a wake
    # descriptor in the server (which inherits this limit).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 3 * args.connections + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            sys.exit(f"the descriptor limit ({hard}) is below the {wanted} needed")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

    workdir = None
    server = None
    clients = []
    try:
        binary = args.bin
        if not binary:
            workdir = tempfile.mkdtemp(prefix="kst_idle_")
            binary = build_server(workdir)
        server = subprocess.Popen([binary, "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        first = server.stdout.readline().split()
        if len(first) != 2 or first[0] != "PORT":
            sys.exit("the server did not start")
        port = int(first[1])
        pid = server.pid
        time.sleep(0.5)
        rss_before = proc_status(pid, "VmRSS")
        threads_before = proc_status(pid, "Threads")

        for _ in range(args.connections):
            clients.append(socket.create_connection(("127.0.0.1", port)))
        deadline = time.monotonic() + 60
        while ask_connections(server) < args.connections:
            if time.monotonic() > deadline:
                sys.exit("the server did not take every connection within 60 s")
            time.sleep(0.1)
        # One round trip on a few connections: the workers are really serving.
        for client in clients[:: max(1, args.connections // 10)]:
            client.sendall(b"x")
            if client.recv(1) != b"x":
                sys.exit("no echo")
        time.sleep(1.0)  # let the accept burst settle

        rss_after = proc_status(pid, "VmRSS")
        threads_after = proc_status(pid, "Threads")
        ticks_start = cpu_ticks(pid)
        start = time.monotonic()
        time.sleep(args.hold)
        ticks = cpu_ticks(pid) - ticks_start
        held = time.monotonic() - start
        hz = os.sysconf("SC_CLK_TCK")

        cpu_seconds = ticks / hz
        print(f"connections            {args.connections}")
        print(f"server threads         {threads_before} -> {threads_after}")
        print(f"held                   {held:.1f} s")
        print(f"server CPU while idle  {ticks} ticks = {cpu_seconds:.3f} s "
              f"({100.0 * cpu_seconds / held:.2f} % of one core)")
        print(f"server VmRSS           {rss_before} KiB -> {rss_after} KiB")
        print(f"memory per connection  {(rss_after - rss_before) / args.connections:.1f} KiB")
    finally:
        for client in clients:
            client.close()
        if server:
            try:
                server.stdin.close()
                server.wait(timeout=30)
            except Exception:
                server.kill()
                server.wait()
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The board's GDB server over a long session: resident memory and time per packet as it goes.

    bench/gdb_session_memory.py VBOARD FIRMWARE.elf [KIND [PACKETS]]

KIND is step (single steps), watch (a watchpoint inserted and removed), mixed (steps, register and
memory reads, breakpoint insertions and removals in turn) or all (the default); PACKETS, 200000 by
default, in four equal rounds. Each round prints the board's RSS and the host microseconds per
packet: flat figures over the rounds mean the session costs the same whatever its length.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def request(self, payload):
        data = payload.encode()
        self.sock.sendall(b"$" + data + b"#" + b"%02x" % (sum(data) & 0xFF))
        while True:
            start = self.buffer.find(b"$")
            end = self.buffer.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.buffer) >= end + 3:
                reply = self.buffer[start + 1:end].decode()
                self.buffer = self.buffer[end + 3:]
                if not (reply.startswith("O") and reply != "OK"):
                    return reply
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the board closed the connection")
            self.buffer += chunk


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def packets(kind):
    """The endless packet sequence of one kind."""
    if kind == "step":
        while True:
            yield "s"
    elif kind == "watch":
        while True:
            yield "Z2,20000100,4"
            yield "z2,20000100,4"
    else:
        while True:
            for packet in ("s", "g", "m8000000,40", "Z0,8000400,2", "z0,8000400,2", "Z3,20000200,4", "z3,20000200,4"):
                yield packet


def measure(vboard, elf, kind, total):
    with tempfile.NamedTemporaryFile("w+", suffix=".log") as log:
        board = subprocess.Popen([vboard, elf, "--gdb", "0", "--time", "600s"], stdout=log, stderr=subprocess.STDOUT)
        try:
            port = None
            for _ in range(100):
                match = re.search(r"waiting for GDB on 127\.0\.0\.1:(\d+)", open(log.name).read())
                if match:
                    port = int(match.group(1))
                    break
                time.sleep(0.05)
            if port is None:
                raise RuntimeError("the board did not open its port")
            client = Client(port)
            client.request("QStartNoAckMode")
            sequence = packets(kind)
            rounds = 4
            print("%-6s %9s %10s %12s" % ("kind", "packets", "RSS kB", "us/packet"))
            for r in range(rounds):
                start = time.perf_counter()
                for _ in range(total // rounds):
                    client.request(next(sequence))
                elapsed = time.perf_counter() - start
                print("%-6s %9d %10d %12.1f" % (kind, (r + 1) * (total // rounds), rss_kb(board.pid),
                                               elapsed * 1e6 / (total // rounds)), flush=True)
        finally:
            board.kill()
            board.wait()


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    kind = sys.argv[3] if len(sys.argv) > 3 else "all"
    total = int(sys.argv[4]) if len(sys.argv) > 4 else 200000
    for k in (["step", "watch", "mixed"] if kind == "all" else [kind]):
        measure(sys.argv[1], sys.argv[2], k, total)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Memory of idle keep-alive connections.

Opens N connections to 127.0.0.1:PORT, makes one request on each (so each
has been served and now waits for its next request), and prints the server's
resident memory (VmRSS of PID) before and after, and per connection.

    python3 bench/idle_connections.py PORT PID [N] [TARGET]

The client needs about N file descriptors: raise `ulimit -n` first, for the
server too.
"""

import selectors
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    target = sys.argv[4] if len(sys.argv) > 4 else "/api/me"
    request = f"GET {target} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()

    before = rss_kib(pid)
    socks = []
    sel = selectors.DefaultSelector()
    # Connect and send in batches so the listen backlog never overflows.
    for start in range(0, n, 500):
        batch = []
        for _ in range(min(500, n - start)):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(request)
            batch.append(s)
        for s in batch:
            sel.register(s, selectors.EVENT_READ)
        pending = set(batch)
        while pending:
            for key, _ in sel.select(timeout=10):
                data = key.fileobj.recv(65536)
                if b"\r\n\r\n" in data or not data:
                    pending.discard(key.fileobj)
                    sel.unregister(key.fileobj)
        socks.extend(batch)
    time.sleep(2)  # let idle worker threads settle
    after = rss_kib(pid)
    print(f"connections: {len(socks)}")
    print(f"server threads: {threads(pid)}")
    print(f"VmRSS before: {before} KiB, after: {after} KiB")
    print(f"per idle connection: {(after - before) * 1024 / len(socks):.0f} bytes")
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()

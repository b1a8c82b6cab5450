"""A small HTTP origin and forward proxy for the image fetch tests.

Listens on 127.0.0.1 (port 0 picks a free one) and prints the port on the
first line of standard output. Every request target is recorded and can be
read back from /seen. A request in absolute form ("GET http://host/path") is
a proxied one: it is answered here, so nothing leaves the machine.
"""

import gzip
import http.server
import sys
import threading

seen = []
seen_lock = threading.Lock()
bomb = None
bomb_lock = threading.Lock()


def gzip_bomb():
    """65 MiB of zeros, gzip-coded into a few tens of KiB."""
    global bomb
    with bomb_lock:
        if bomb is None:
            bomb = gzip.compress(bytes(65 << 20), compresslevel=9)
        return bomb


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path != "/seen":
            with seen_lock:
                seen.append(path)
        if path.startswith("http://"):
            return self.answer(200, b"via proxy " + path.encode())
        if path == "/seen":
            with seen_lock:
                return self.answer(200, "\n".join(seen).encode())
        if path.startswith("/hop/"):
            n = int(path[len("/hop/"):])
            return self.answer(302, b"redirect body", [("Location", "/hop/%d" % (n + 1))])
        if path.startswith("/chain/"):
            n = int(path[len("/chain/"):])
            if n == 0:
                return self.answer(200, b"end of chain")
            return self.answer(307, b"redirect body", [("Location", "/chain/%d" % (n - 1))])
        if path == "/to-ftp":
            return self.answer(302, b"", [("Location", "ftp://127.0.0.1/x.png")])
        if path == "/gzip":
            return self.answer(200, gzip.compress(b"decoded " * 1000),
                               [("Content-Encoding", "gzip"), ("Content-Type", "image/png")])
        if path == "/bomb":
            return self.answer(200, gzip_bomb(), [("Content-Encoding", "gzip")])
        if path == "/missing":
            return self.answer(404, b"not here", [("Content-Type", "text/plain")])
        if path.startswith("/bytes/"):
            return self.answer(200, b"x" * int(path[len("/bytes/"):]))
        if path == "/headers":
            text = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            return self.answer(200, text.encode())
        return self.answer(200, b"image bytes for " + path.encode(),
                           [("Content-Type", "text/html")])


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

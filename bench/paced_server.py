#!/usr/bin/env python3
"""A static HTTP/1.1 file server for benchmarks that caps every TCP connection's rate.

Each accepted socket gets SO_MAX_PACING_RATE, so the kernel's TCP pacing holds every
connection to the rate on its own (no qdisc needed): N parallel connections get N times
the rate, as from a server that limits per connection. GET and HEAD, keep-alive, one
byte range per request (206), 416 for a range past the end; bodies go out with sendfile.

    paced_server.py --root DIR --rate BYTES_PER_S [--port N] [--bind 127.0.0.1]

Prints "port N" on a line of its own once it listens (port 0 picks a free one).
"""
import argparse
import http.server
import os
import re
import socket
import socketserver
import struct
import sys

SO_MAX_PACING_RATE = getattr(socket, "SO_MAX_PACING_RATE", 47)
RANGE_RE = re.compile(r"^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "paced"

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self.serve(body=False)

    def do_GET(self):
        self.serve(body=True)

    def serve(self, body):
        name = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.realpath(os.path.join(self.server.root, name))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        first, last, status = 0, size - 1, 200
        header = self.headers.get("Range")
        if header:
            m = RANGE_RE.match(header)
            if m and (m.group(1) or m.group(2)):
                if m.group(1):
                    first = int(m.group(1))
                    last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                else:
                    first = max(0, size - int(m.group(2)))
                if first >= size or first > last:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
        length = last - first + 1 if size else 0
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(length))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()
        if not body or length == 0:
            return
        self.wfile.flush()
        with open(path, "rb") as f:
            try:
                self.connection.sendfile(f, first, length)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def get_request(self):
        sock, addr = super().get_request()
        if self.rate > 0:
            sock.setsockopt(socket.SOL_SOCKET, SO_MAX_PACING_RATE, struct.pack("I", self.rate))
        return sock, addr

    def handle_error(self, request, client_address):
        # Clients that hang up (aria2c and axel do at the end) are no news.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--rate", type=int, required=True, help="bytes per second per connection; 0: no cap")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    a = p.parse_args()
    server = Server((a.bind, a.port), Handler)
    server.root = os.path.realpath(a.root)
    server.rate = a.rate
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A static HTTP/1.1 file server for benchmarks that caps every TCP connection's rate.

Each accepted socket gets SO_MAX_PACING_RATE, so the kernel's TCP pacing holds every
connection to the rate on its own (no qdisc needed): N parallel connections get N times
the rate, as from a server that limits per connection. GET and HEAD, keep-alive, one
byte range per request (206), 416 for a range past the end, ETag and Last-Modified with
If-Range; bodies go out with sendfile. It counts the body bytes it hands to the kernel:
GET /__sent answers the count since the last such request and starts it anew.

    paced_server.py --root DIR --rate BYTES_PER_S [--port N] [--bind 127.0.0.1]
                    [--send-buffer BYTES] [--port-file FILE]

Prints "port N" on a line of its own once it listens (port 0 picks a free one), and
writes the port to --port-file when one is named.
"""
import argparse
import email.utils
import http.server
import os
import re
import socket
import socketserver
import struct
import sys
import threading

SO_MAX_PACING_RATE = getattr(socket, "SO_MAX_PACING_RATE", 47)
RANGE_RE = re.compile(r"^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$", re.I)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "paced"

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self.serve(body=False)

    def do_GET(self):
        if self.path == "/__sent":
            self.answer_sent()
        else:
            self.serve(body=True)

    def answer_sent(self):
        with self.server.sent_lock:
            body, self.server.sent = str(self.server.sent).encode(), 0
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def range_of(self, size, etag, last_modified):
        """(first, last, status) of the answer; status 416 for a range past the end."""
        header = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if not header or (if_range is not None and if_range not in (etag, last_modified)):
            return 0, size - 1, 200
        m = RANGE_RE.match(header)
        if not m or not (m.group(1) or m.group(2)):
            return 0, size - 1, 200
        if m.group(1):
            first = int(m.group(1))
            last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
        else:
            first, last = max(0, size - int(m.group(2))), size - 1
        if first >= size or first > last:
            return first, last, 416
        return first, last, 206

    def serve(self, body):
        name = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.realpath(os.path.join(self.server.root, name))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        st = os.stat(path)
        size = st.st_size
        etag = '"%x-%x"' % (size, int(st.st_mtime))
        last_modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        first, last, status = self.range_of(size, etag, last_modified)
        if status == 416:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        length = last - first + 1 if size else 0
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(length))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", last_modified)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()
        if body and length > 0:
            self.wfile.flush()
            self.send_body(path, first, length)

    def send_body(self, path, offset, left):
        fd = os.open(path, os.O_RDONLY)
        try:
            while left > 0:
                n = os.sendfile(self.connection.fileno(), fd, offset, min(left, 1 << 20))
                if n == 0:
                    break
                with self.server.sent_lock:
                    self.server.sent += n
                offset += n
                left -= n
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        finally:
            os.close(fd)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def get_request(self):
        sock, addr = super().get_request()
        if self.rate > 0:
            sock.setsockopt(socket.SOL_SOCKET, SO_MAX_PACING_RATE, struct.pack("I", self.rate))
        if self.send_buffer > 0:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.send_buffer)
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
    p.add_argument("--send-buffer", type=int, default=0, help="SO_SNDBUF of each connection; 0: the system's")
    p.add_argument("--port-file", help="write the port here once listening")
    a = p.parse_args()
    server = Server((a.bind, a.port), Handler)
    server.root = os.path.realpath(a.root)
    server.rate = a.rate
    server.send_buffer = a.send_buffer
    server.sent = 0
    server.sent_lock = threading.Lock()
    port = server.server_address[1]
    if a.port_file:
        with open(a.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(a.port_file + ".tmp", a.port_file)
    print("port %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

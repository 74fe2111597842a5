#!/usr/bin/env python3
"""A loopback HTTP/1.1 file server for benchmarks whose connections are paced by the
kernel (SO_MAX_PACING_RATE on every accepted socket, a small send buffer so little waits
in it) and which counts the body bytes it handed to the kernel.

    paced_server.py FILE RATE_BYTES_PER_S PORT_FILE

Serves FILE at any path with Range (one range), ETag, Last-Modified and If-Range. GET
/__sent answers the count of bytes sent since the last such request and starts it anew.
Writes its port to PORT_FILE once it listens; runs until killed."""
import os
import re
import socket
import sys
import threading
import time

SO_MAX_PACING_RATE = getattr(socket, "SO_MAX_PACING_RATE", 47)
SEND_BUFFER = 128 * 1024

path, rate, port_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
size = os.path.getsize(path)
mtime = os.path.getmtime(path)
etag = '"%x-%x"' % (size, int(mtime))
last_modified = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime))
sent = 0
sent_lock = threading.Lock()


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk or len(buf) > 65536:
            return None, b""
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def answer(conn, status, headers, body=b""):
    lines = ["HTTP/1.1 %s" % status] + ["%s: %s" % h for h in headers]
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)


def serve_file(conn, fd, headers):
    global sent
    first, last = 0, size - 1
    status = "200 OK"
    rng = headers.get("range")
    if_range = headers.get("if-range")
    if rng and (if_range is None or if_range in (etag, last_modified)):
        m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", rng, re.I)
        if m and (m.group(1) or m.group(2)):
            if m.group(1):
                first = int(m.group(1))
                last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
            else:
                first = max(0, size - int(m.group(2)))
            if first >= size or first > last:
                answer(conn, "416 Range Not Satisfiable", [("Content-Range", "bytes */%d" % size),
                                                             ("Content-Length", "0")])
                return
            status = "206 Partial Content"
    out = [("Content-Length", str(last - first + 1)), ("Accept-Ranges", "bytes"), ("ETag", etag),
           ("Last-Modified", last_modified), ("Content-Type", "application/octet-stream")]
    if status.startswith("206"):
        out.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
    answer(conn, status, out)
    offset, left = first, last - first + 1
    while left > 0:
        n = os.sendfile(conn.fileno(), fd, offset, min(left, 1 << 20))
        if n == 0:
            break
        with sent_lock:
            sent += n
        offset += n
        left -= n


def handle(conn):
    global sent
    conn.setsockopt(socket.SOL_SOCKET, SO_MAX_PACING_RATE, rate)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
    fd = os.open(path, os.O_RDONLY)
    buf = b""
    try:
        while True:
            head, buf = read_head(conn, buf)
            if head is None:
                return
            request, *lines = head.split("\r\n")
            headers = {}
            for line in lines:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            target = request.split(" ")[1] if " " in request else "/"
            if target == "/__sent":
                with sent_lock:
                    body, sent = str(sent).encode(), 0
                answer(conn, "200 OK", [("Content-Length", str(len(body)))], body)
            else:
                serve_file(conn, fd, headers)
            if headers.get("connection", "").lower() == "close":
                return
    except OSError:
        pass
    finally:
        os.close(fd)
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


main()

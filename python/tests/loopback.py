"""A loopback HTTP server for the tests: files from memory, byte ranges, 404s and a pace
that makes downloads last long enough to pause them. Binds 127.0.0.1 only."""
from __future__ import annotations

import hashlib
import http.server
import random
import re
import threading
import time
from typing import Dict, Optional


def content(seed: int, size: int) -> bytes:
    return random.Random(seed).randbytes(size)


class LoopbackServer:
    def __init__(self) -> None:
        self.files: Dict[str, bytes] = {}
        self.delay = 0.0  # seconds per 64 KiB sent
        self.ranged_bytes = 0  # bytes asked for with a range
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: object) -> None:
                pass

            def do_HEAD(self) -> None:
                self.answer(False)

            def do_GET(self) -> None:
                self.answer(True)

            def answer(self, body: bool) -> None:
                data = server.files.get(self.path.split("?")[0])
                if data is None:
                    self.send_response(404, "Not Found")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                start, end = 0, len(data) - 1
                m = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
                if m and (m.group(1) or m.group(2)):
                    if m.group(1):
                        start = int(m.group(1))
                        end = min(int(m.group(2)), end) if m.group(2) else end
                    else:
                        start = max(0, len(data) - int(m.group(2)))
                    if start > end:
                        self.send_response(416)
                        self.send_header("Content-Range", f"bytes */{len(data)}")
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    with server.lock:
                        server.ranged_bytes += end - start + 1
                    self.send_response(206)
                    self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
                else:
                    self.send_response(200)
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Content-Length", str(end - start + 1))
                self.send_header("ETag", '"' + hashlib.md5(data).hexdigest() + '"')
                self.end_headers()
                if not body:
                    return
                try:
                    for at in range(start, end + 1, 65536):
                        self.wfile.write(data[at:min(at + 65536, end + 1)])
                        if server.delay:
                            time.sleep(server.delay)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def add(self, path: str, size: int, seed: int = 1) -> bytes:
        self.files[path] = content(seed, size)
        return self.files[path]

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()

"""tavre.dask on a LocalCluster of three worker processes (loopback only, no dashboard):
200 files from two loopback servers, byte-exact, with one worker killed while it holds a
batch and a URL that fails on its first worker and is fetched by another."""
import hashlib
import os
import signal
import threading
import time

import pytest

import distributed
import tavre.dask
from loopback import LoopbackServer


class FlakyServer(LoopbackServer):
    """Answers 503 to the first requests of /flaky.bin."""

    def __init__(self, failures):
        super().__init__()
        self.failures = failures
        handler = self.httpd.RequestHandlerClass
        answer = handler.answer
        server = self

        def flaky(self, body):
            if self.path == "/flaky.bin":
                with server.lock:
                    server.failures -= 1
                    fail = server.failures >= 0
                if fail:
                    self.send_response(503, "Service Unavailable")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            answer(self, body)

        handler.answer = flaky


@pytest.fixture
def cluster():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None,
                                  silence_logs=50) as c, distributed.Client(c) as client:
        yield client


def test_fleet_fetches_every_file_and_survives_a_killed_worker(cluster, tmp_path):
    servers = [FlakyServer(2), LoopbackServer()]
    try:
        expected = {}
        for i in range(200):
            s = servers[i % 2]
            path = f"/set/{i:03d}.bin"
            expected[s.url(path)] = s.add(path, 20_000 + (i * 7919) % 180_000, seed=100 + i)
        flaky = servers[0].url("/flaky.bin")
        expected[flaky] = servers[0].add("/flaky.bin", 50_000, seed=99)
        for s in servers:
            s.delay = 0.03
        urls = list(expected)

        # Kill a worker while it holds a batch; the nanny starts a fresh one.
        killed = {}

        def kill_one():
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not killed:
                busy = [w for w, keys in cluster.processing().items() if keys]
                done = sum(1 for _ in tmp_path.rglob("*.bin"))
                if busy and done >= 30:
                    pids = cluster.run(os.getpid)
                    killed["worker"] = busy[0]
                    killed["keys"] = set(cluster.processing()[busy[0]])
                    os.kill(pids[busy[0]], signal.SIGKILL)
                time.sleep(0.05)

        killer = threading.Thread(target=kill_one)
        killer.start()
        results = tavre.dask.fetch(cluster, urls, str(tmp_path), batch_size=8,
                                   options={"add_attempts": 1, "parts": 4}, timeout=120)
        killer.join()
    finally:
        for s in servers:
            s.close()

    assert killed, "a worker was killed mid-way"
    assert [r.url for r in results] == urls
    failed = [(r.url, r.cause) for r in results if not r.ok]
    assert failed == []
    for r in results:
        data = expected[r.url]
        with open(r.path, "rb") as f:
            assert f.read() == data, r.url
        assert r.size == len(data) and r.digest == "md5:" + hashlib.md5(data).hexdigest()
    orphans = [r for r in results if r.batch in killed["keys"]]
    assert orphans, "the killed worker held a batch"
    assert all(r.worker != killed["worker"] for r in orphans), "the killed worker's URLs were finished by others"
    by_url = {r.url: r for r in results}
    assert by_url[flaky].attempts >= 2 and len(set(by_url[flaky].workers)) == by_url[flaky].attempts

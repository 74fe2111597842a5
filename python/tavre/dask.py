"""Fetching a URL list over the workers of a Dask ``distributed`` cluster.

    from distributed import Client
    import tavre.dask
    with Client("tcp://scheduler:8786") as client:
        for r in tavre.dask.fetch(client, urls, "/data/mirror"):
            print(r.url, r.ok, r.path, r.size, r.digest, r.cause)

Each worker process holds one :class:`tavre.Engine`, writing into its own folder under
``folder`` (``folder/<worker name>``) on the worker's machine. The URLs go out in batches;
every result (path, size, MD5 digest, cause) comes back to the caller. A URL that failed
for a cause that retrying can help, or whose batch died with its worker, is fetched again
on another worker, up to ``retries`` times. A worker that dies mid-batch is replaced by
the scheduler, which runs the batch again elsewhere.
"""
from __future__ import annotations

import hashlib
import os
import re
import threading
import uuid
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Set

import tavre

__all__ = ["Result", "fetch", "fetch_batch"]


@dataclass
class Result:
    """The outcome of one URL: where the file is on which worker, its size and MD5 digest
    ("md5:hex"), or the cause and code of its last failure; ``attempts`` counts the
    batches that answered for it, ``workers`` names their workers, ``batch`` is the key of
    the Dask task of the last one."""
    url: str
    ok: bool
    path: str = ""
    size: int = 0
    digest: str = ""
    cause: str = ""
    code: int = 0
    permanent: bool = False
    worker: str = ""
    attempts: int = 0
    workers: List[str] = field(default_factory=list)
    batch: str = ""


_engine: Optional[tavre.Engine] = None
_engine_lock = threading.Lock()


def _worker_engine(folder: str, options: Dict[str, Any]) -> tavre.Engine:
    """The engine of this worker process, made at its first batch."""
    global _engine
    with _engine_lock:
        if _engine is None:
            try:
                from distributed import get_worker
                name = str(get_worker().name)
            except (ImportError, ValueError):
                name = f"pid-{os.getpid()}"
            own = os.path.join(folder, re.sub(r"[^A-Za-z0-9._-]", "_", name))
            os.makedirs(own, exist_ok=True)
            _engine = tavre.Engine(own, keep_existing_files=True, **options)
        return _engine


def _md5(path: str) -> str:
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return "md5:" + h.hexdigest()


def fetch_batch(urls: Sequence[str], folder: str, options: Optional[Dict[str, Any]] = None,
                timeout: Optional[float] = None) -> List[Dict[str, Any]]:
    """Runs on a worker: fetches the URLs with the worker's engine and returns one result
    (as a dict of :class:`Result`'s fields) per URL, in order."""
    engine = _worker_engine(folder, dict(options or {}))
    try:
        from distributed import get_worker
        where = get_worker().address
    except (ImportError, ValueError):
        where = f"pid-{os.getpid()}"
    ids: Dict[int, str] = {}
    out: Dict[str, Dict[str, Any]] = {}
    for url in urls:
        try:
            ids[engine.add(url)] = url
        except tavre.TavreError as e:
            out[url] = {"url": url, "ok": False, "cause": e.text, "code": e.code, "worker": where}
    for task_id, task in engine.wait(list(ids), timeout).items():
        url = ids[task_id]
        if task.state == tavre.TaskState.COMPLETE:
            out[url] = {"url": url, "ok": True, "path": task.path, "size": os.path.getsize(task.path),
                        "digest": _md5(task.path), "worker": where}
        else:
            failure = task.failure or tavre.Failure("failed")
            out[url] = {"url": url, "ok": False, "cause": failure.cause, "code": failure.code,
                        "permanent": failure.permanent, "worker": where}
        try:
            engine.remove(task_id)  # the table stays small; the file stays
        except tavre.TavreError:
            pass
    return [out[u] for u in urls]


def fetch(client: Any, urls: Sequence[str], folder: str, *, batch_size: int = 16, retries: int = 2,
          options: Optional[Dict[str, Any]] = None, timeout: Optional[float] = None) -> List[Result]:
    """Fetches every URL on the cluster of ``client`` into ``folder`` on the workers and
    returns one :class:`Result` per URL, in order. ``options`` go to each worker's
    :class:`tavre.Engine`; ``timeout`` bounds one batch on its worker."""
    from distributed import as_completed

    results: Dict[str, Result] = {u: Result(u, False) for u in urls}
    tried: Dict[str, Set[str]] = {u: set() for u in urls}
    futures = as_completed()
    batches: Dict[str, List[str]] = {}

    def submit(batch: List[str], avoid: Set[str]) -> None:
        workers = [w for w in client.scheduler_info()["workers"] if w not in avoid]
        key = f"tavre-fetch-{uuid.uuid4().hex}"
        batches[key] = batch
        futures.add(client.submit(fetch_batch, batch, folder, options, timeout, pure=False, key=key,
                                  workers=workers or None, allow_other_workers=not workers))

    unique = list(dict.fromkeys(urls))
    for i in range(0, len(unique), batch_size):
        submit(unique[i:i + batch_size], set())

    for future in futures:
        batch = batches.pop(future.key)
        try:
            answers = future.result()
        except Exception as e:  # the batch died (its worker too often, say): every URL failed
            answers = [{"url": u, "ok": False, "cause": f"batch failed: {e!r}", "worker": ""} for u in batch]
        again: Dict[frozenset, List[str]] = {}
        for a in answers:
            r = results[a["url"]]
            attempts, workers = r.attempts + 1, r.workers + [a.get("worker", "")]
            r.__dict__.update(Result(r.url, False).__dict__)  # the latest answer alone counts
            r.__dict__.update({k: v for k, v in a.items() if k in r.__dict__})
            r.attempts, r.workers, r.batch = attempts, workers, future.key
            if a.get("worker"):
                tried[r.url].add(a["worker"])
            if not r.ok and not r.permanent and r.attempts <= retries:
                again.setdefault(frozenset(tried[r.url]), []).append(r.url)
        for avoid, batch_again in again.items():
            submit(batch_again, set(avoid))
    return [results[u] for u in urls]

"""The tavre download engine for Python.

    import tavre
    print(tavre.Engine("downloads").download("https://example.com/file.iso").path)

An :class:`Engine` fetches each URL in parallel ranges into one file, checks its digest
when given one, and keeps a task list that resumes downloads after a restart. Its events
never run on the engine's threads: they wait until a thread of yours drains them, either
``async for event in engine.events()`` in asyncio, :meth:`Engine.wait` and
:meth:`Engine.download` in plain code, or :meth:`Engine.drain` beside your own loop
(:meth:`Engine.fileno` becomes readable when events wait).

One engine at a time per process: the engine's callback is process-wide.
"""
from __future__ import annotations

import asyncio
import enum
import hashlib
import json
import os
import select
import tempfile
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import AsyncIterator, Callable, Deque, Dict, Iterable, List, Optional, Tuple

from . import _native

__all__ = ["Engine", "Event", "EventKind", "Failure", "Task", "TaskState", "TavreError", "result_text",
           "result_name", "VERSION"]

VERSION: str = _native.VERSION

# Result codes the package itself uses (the engine's values).
S_OK = 0
E_UNEXPECTED = 0x8000FFFF
E_INVALIDARG = 0x80070057
E_MBD_MD5_MISMATCH = 0xE8251003
E_MBD_NOTHING_TO_DOWNLOAD = 0xE8251004

# Option ids (tavre.h).
_OPT_PART_COUNT = 0
_OPT_ADD_ATTEMPTS = 120
_OPT_FAIL_PERMANENT_AT_ONCE = 123
_OPT_USER_AGENT = 124
_OPT_CA_FILE = 126
_OPT_TLS_VERIFY = 127
_OPT_KEEP_FAILED_ADDS = 128
_OPT_PARALLEL_ADDS = 140
_OPT_RATE_LIMIT = 142
_OPT_KEEP_EXISTING_FILES = 170


def result_text(code: int) -> str:
    """A short English description of a result code ("HTTP status 404", ...)."""
    return _native.result_text(code & 0xFFFFFFFF)


def result_name(code: int) -> Optional[str]:
    """The code's name ("E_MBD_MD5_MISMATCH"), or None for a code without one."""
    return _native.result_name(code & 0xFFFFFFFF)


def _failed(code: int) -> bool:
    return code & 0x80000000 != 0


class TavreError(Exception):
    """A call or a download failed. ``code`` is the engine's 32-bit result code, ``text``
    its description, ``cause`` what the task's record says ("HTTP 404 Not Found"), and
    ``task`` the task's last snapshot when there is one."""

    def __init__(self, code: int, what: str = "", cause: str = "", task: Optional["Task"] = None) -> None:
        self.code = code & 0xFFFFFFFF
        self.name = result_name(self.code)
        self.text = result_text(self.code)
        self.cause = cause
        self.task = task
        message = f"{what}: {self.text}" if what else self.text
        if cause:
            message += f" ({cause})"
        super().__init__(f"{message} [0x{self.code:08X}]")


def _check(code: int, what: str) -> int:
    if _failed(code):
        raise TavreError(code, what)
    return code


class TaskState(enum.IntEnum):
    """A task's status (``PROP_STATUS``)."""
    UNKNOWN = 0
    WAITING = 1
    DOWNLOADING = 2
    PAUSED = 3
    COMPLETE = 4
    ERROR = 5


class EventKind(enum.IntEnum):
    """Notification numbers (``EVT_*``)."""
    STATUS_CHANGED = 0
    TASK_READY = 1
    START_RESULT = 2
    PAUSE_RESULT = 3
    TASK_RELEASED = 4
    REMOVE_RESULT = 5
    PROGRESS = 6
    MD5_BEGIN = 7
    MD5_PROGRESS = 8
    MD5_END = 9
    LOAD_RESULT = 10
    STOP_ALL_RESULT = 11


@dataclass(frozen=True)
class Event:
    """One notification. ``task_id`` is param1 (a task id for most kinds), ``value`` is
    param2 (a status, bytes, ...), ``result`` the result code; ``text`` holds the task list
    of STOP_ALL_RESULT or a part's message."""
    kind: int
    task_id: int
    value: int
    result: int
    text: str = ""

    @property
    def ok(self) -> bool:
        return not _failed(self.result)

    @property
    def is_part_message(self) -> bool:
        """A part's message (START_RESULT with text): ``task_id`` is then a result code."""
        return self.kind == EventKind.START_RESULT and self.value != 0

    @property
    def finished(self) -> bool:
        """The task's download ended: complete or failed."""
        return self.kind == EventKind.STATUS_CHANGED and self.value in (TaskState.COMPLETE, TaskState.ERROR)


@dataclass(frozen=True)
class Failure:
    """Why a task failed last: ``cause`` in words, the HTTP status when an answer caused
    it, and whether retrying cannot help."""
    cause: str
    http_status: int = 0
    http_reason: str = ""
    permanent: bool = False
    code: int = 0


@dataclass(frozen=True)
class Task:
    """A snapshot of a task: its state, sizes (``file_size`` is 0 while ``size_unknown``),
    the speed in bytes per second over the last seconds, and its failure, if any."""
    id: int
    state: TaskState
    url: str
    folder: str
    name: str
    file_size: int
    downloaded: int
    size_unknown: bool
    speed: float
    restart_count: int
    failure: Optional[Failure]
    digest: Optional[str] = None  # "algorithm:hex" of the finished file when a checksum was checked

    @property
    def path(self) -> str:
        return os.path.join(self.folder, self.name)

    @property
    def done(self) -> bool:
        return self.state in (TaskState.COMPLETE, TaskState.ERROR)


_open_engine: Optional["Engine"] = None
_open_lock = threading.Lock()


class Engine:
    """A download engine writing into ``folder`` (created when missing).

    Tasks start by themselves once added (``autostart``). Events reach ``callback`` (and
    every :meth:`events` iterator) on whichever thread drains them: :meth:`wait`,
    :meth:`download`, :meth:`drain` or an asyncio loop running :meth:`events`; never on an
    engine thread, so the callback may call any method.

    Options: ``parts`` per download; ``add_attempts`` of an add (the engine's default is 7
    over more than a minute); ``retry_permanent`` False ends an add at once on a cause that
    retrying cannot help (a 404); ``parallel_adds`` probes that run side by side;
    ``rate_limit`` bytes per second for all tasks; ``keep_existing_files`` takes a free
    name instead of replacing a file; ``user_agent``, ``ca_file``, ``verify_tls``.
    """

    def __init__(self, folder: str, *, callback: Optional[Callable[[Event], None]] = None, parts: int = 10,
                 autostart: bool = True, add_attempts: Optional[int] = None, retry_permanent: bool = False,
                 parallel_adds: int = 8, rate_limit: int = 0, keep_existing_files: bool = False,
                 user_agent: Optional[str] = None, ca_file: Optional[str] = None, verify_tls: bool = True) -> None:
        global _open_engine
        with _open_lock:
            if _open_engine is not None:
                raise RuntimeError("one tavre.Engine per process: close the other one first")
            self._native = _native.NativeEngine()
            _open_engine = self
        self._closed = False
        try:
            options = [(_OPT_PART_COUNT, parts), (_OPT_FAIL_PERMANENT_AT_ONCE, 0 if retry_permanent else 1),
                       (_OPT_KEEP_FAILED_ADDS, 1), (_OPT_PARALLEL_ADDS, parallel_adds),
                       (_OPT_RATE_LIMIT, rate_limit), (_OPT_KEEP_EXISTING_FILES, 1 if keep_existing_files else 0),
                       (_OPT_TLS_VERIFY, 1 if verify_tls else 0)]
            if add_attempts is not None:
                options.append((_OPT_ADD_ATTEMPTS, add_attempts))
            for option, value in options:
                _check(self._native.set_option(option, value), f"option {option}")
            for option, text in ((_OPT_USER_AGENT, user_agent), (_OPT_CA_FILE, ca_file)):
                if text is not None:
                    _check(self._native.set_option_text(option, text), f"option {option}")
            self.folder = os.path.abspath(folder)
            _check(self._native.init(self.folder), f"init {self.folder}")
        except BaseException:
            self._release()
            raise
        self.autostart = autostart
        self._callbacks: List[Callable[[Event], None]] = [callback] if callback else []
        self._pump_lock = threading.RLock()
        self._pumping = threading.local()
        self._subscribers: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Queue[Optional[Event]]"]] = []
        self._finished: Dict[int, Tuple[TaskState, int]] = {}
        self._checksums: Dict[int, Tuple[str, str]] = {}
        self._digests: Dict[int, str] = {}
        self._samples: Dict[int, Deque[Tuple[float, int]]] = {}
        self._loads: Deque[int] = deque()
        self._list_text: Optional[str] = None

    # -- life -------------------------------------------------------------------------

    def close(self) -> None:
        """Ends every download (their temporary files stay: save the list first to resume)
        and releases the engine. Iterators of :meth:`events` end."""
        if self._closed:
            return
        self._closed = True
        self._native.uninit()
        self._pump()
        for loop, queue in list(self._subscribers):
            loop.call_soon_threadsafe(queue.put_nowait, None)
        self._release()

    def _release(self) -> None:
        global _open_engine
        self._closed = True
        self._native.close()
        with _open_lock:
            if _open_engine is self:
                _open_engine = None

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _alive(self) -> None:
        if self._closed:
            raise TavreError(E_UNEXPECTED, "the engine is closed")

    # -- tasks ------------------------------------------------------------------------

    def add(self, url: str, md5: Optional[str] = None, name: Optional[str] = None,
            checksum: Optional[str] = None) -> int:
        """Adds a download and returns its task id at once; the engine probes the server
        and (with autostart) starts it. ``md5`` (hex) is checked by the engine; ``checksum``
        is "algorithm:hex" with any of hashlib's algorithms ("md5:..." goes to the engine,
        others are checked here once the file is complete). ``name`` replaces the name
        the server or the URL gives."""
        self._alive()
        algorithm, expected = "", ""
        if checksum:
            algorithm, sep, expected = checksum.partition(":")
            algorithm, expected = algorithm.lower(), expected.strip().lower()
            if not sep or not expected or algorithm not in hashlib.algorithms_available:
                raise ValueError(f"checksum must be 'algorithm:hex', not {checksum!r}")
            if algorithm == "md5":
                if md5 and md5.lower() != expected:
                    raise ValueError("md5 and checksum disagree")
                md5, algorithm = expected, ""
        code, task_id = self._native.add(url, md5 or "", name or "")
        _check(code, f"add {url}")
        if algorithm:
            self._checksums[task_id] = (algorithm, expected)
        return task_id

    def start(self, task_id: int) -> None:
        """Starts (or resumes) a task; the outcome arrives as events."""
        self._alive()
        self._finished.pop(task_id, None)
        _check(self._native.start(task_id), f"start {task_id}")

    resume = start

    def pause(self, task_id: int) -> None:
        """Pauses a task at once; :meth:`resume` continues where it stopped."""
        self._alive()
        _check(self._native.pause(task_id), f"pause {task_id}")

    def remove(self, task_id: int) -> None:
        """Removes a task from the table (its file or temporary file stays)."""
        self._alive()
        _check(self._native.remove(task_id), f"remove {task_id}")

    def task_ids(self) -> List[int]:
        """The ids in the table now."""
        self._alive()
        return list(self._native.task_ids())

    def task(self, task_id: int) -> Optional[Task]:
        """A snapshot of the task, or None when the id is unknown (or its add still runs)."""
        self._alive()
        d = self._native.task(task_id)
        if d is None:
            return None
        state = TaskState(d["status"])
        finished = self._finished.get(task_id)
        code = 0
        if finished is not None:
            state, code = finished
        failure = None
        if d["cause"] or (state == TaskState.ERROR):
            failure = Failure(d["cause"] or result_text(code), d["http_status"], d["http_reason"], d["permanent"],
                              code)
        return Task(task_id, state, d["url"], d["folder"], d["name"], d["file_size"], d["downloaded"],
                    d["size_unknown"], self._speed(task_id, d["downloaded"]), d["restart_count"], failure,
                    self._digests.get(task_id))

    def tasks(self) -> List[Task]:
        """Snapshots of every task in the table."""
        return [t for t in (self.task(i) for i in self.task_ids()) if t is not None]

    def _speed(self, task_id: int, downloaded: int) -> float:
        now = time.monotonic()
        samples = self._samples.setdefault(task_id, deque())
        samples.append((now, downloaded))
        while len(samples) > 2 and now - samples[0][0] > 5.0:
            samples.popleft()
        t0, b0 = samples[0]
        return (downloaded - b0) / (now - t0) if now - t0 > 0.05 and downloaded >= b0 else 0.0

    # -- the task list ----------------------------------------------------------------

    def task_list(self) -> str:
        """The JSON task list now; running tasks are written as paused, so a load resumes
        them."""
        self._alive()
        code, text = self._native.task_list()
        _check(code, "task list")
        return text.replace('"Status":"Downloading"', '"Status":"Pause"')

    def save(self, path: str) -> None:
        """Writes the task list to ``path`` atomically (readable by its owner only)."""
        text = self.task_list()
        folder = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix=".tavre-list-", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise

    def load(self, source: str, timeout: Optional[float] = 60.0, *, any_folder: bool = False) -> List[int]:
        """Loads a task list (a path, or the JSON text itself) and returns the new ids; with
        autostart the unfinished tasks start again where they stopped. A list is outside
        input: every task must write into this engine's folder (``any_folder`` lifts that)
        under a plain file name, or nothing is loaded (ValueError)."""
        self._alive()
        text = source
        if not source.lstrip().startswith(("[", "{", "null")):
            with open(source, encoding="utf-8") as f:
                text = f.read()
        root = json.loads(text)
        items = root.values() if isinstance(root, dict) else (root or [])
        if not isinstance(items, Iterable) or not all(isinstance(t, dict) for t in items):
            raise ValueError("a task list is an array of task objects")
        for t in items:
            name = str(t.get("FileName", ""))
            if "/" in name or "\\" in name or name in ("..", ".") or "\0" in name:
                raise ValueError(f"a task's file name must be a plain name, not {name!r}")
            folder = os.path.realpath(str(t.get("FilePath", "")))
            if not any_folder and folder != os.path.realpath(self.folder):
                raise ValueError(f"a task writes into {folder!r}, not into {self.folder!r}")
        before = set(self.task_ids())
        self._loads.append(-1)
        _check(self._native.load_list(text.replace('"Status":"Downloading"', '"Status":"Pause"')), "load")
        self._wait_for(lambda: self._loads[0] >= 0, timeout, "load")
        code = self._loads.popleft()
        _check(code, "load")
        ids = [i for i in self.task_ids() if i not in before]
        if self.autostart:
            for i in ids:
                t = self.task(i)
                if t is not None and t.state != TaskState.COMPLETE:
                    self.start(i)
        return ids

    # -- events -----------------------------------------------------------------------

    def fileno(self) -> int:
        """The descriptor that is readable while events wait for :meth:`drain`. The engine
        owns it: never read or close it."""
        return self._native.event_handle()

    def drain(self) -> List[Event]:
        """Delivers the waiting events on this thread (to the callback and to every
        :meth:`events` iterator) and returns them."""
        if self._closed:
            return []
        return self._pump()

    def add_callback(self, callback: Callable[[Event], None]) -> None:
        """Another function that receives every event (on the draining thread)."""
        self._callbacks.append(callback)

    async def events(self) -> AsyncIterator[Event]:
        """Every event from now on, in asyncio: ``async for event in engine.events()``.
        The running loop drains the engine itself when the descriptor becomes readable;
        the iteration ends when the engine is closed."""
        self._alive()
        loop = asyncio.get_running_loop()
        queue: "asyncio.Queue[Optional[Event]]" = asyncio.Queue()
        entry = (loop, queue)
        fd = self.fileno()
        self._subscribers.append(entry)
        # One reader per loop, however many iterators it runs.
        if not any(other is loop for other, _ in self._subscribers[:-1]):
            loop.add_reader(fd, self._pump)
        try:
            while True:
                event = await queue.get()
                if event is None:
                    return
                yield event
        finally:
            if entry in self._subscribers:
                self._subscribers.remove(entry)
            if not any(other is loop for other, _ in self._subscribers):
                loop.remove_reader(fd)

    def _pump(self) -> List[Event]:
        # One drain at a time, and none from inside a delivered event (it would reorder).
        if getattr(self._pumping, "active", False):
            return []
        with self._pump_lock:
            self._pumping.active = True
            try:
                _, raw = self._native.drain(0)
                events = [Event(k, p1, p2, r, t.decode("utf-8", "replace")) for k, p1, p2, r, t in raw]
                for e in events:
                    e = self._handle(e)
                    for loop, queue in list(self._subscribers):
                        if loop.is_running():
                            loop.call_soon_threadsafe(queue.put_nowait, e)
                    for callback in list(self._callbacks):
                        callback(e)
                return events
            finally:
                self._pumping.active = False

    def _handle(self, e: Event) -> Event:
        kind = e.kind
        if kind == EventKind.TASK_READY and self.autostart and e.value == 0 and not self._closed:
            self._native.start(e.task_id)
        elif kind == EventKind.START_RESULT and not e.is_part_message:
            if e.result == E_MBD_NOTHING_TO_DOWNLOAD:
                self._finished[e.task_id] = (TaskState.COMPLETE, S_OK)
            elif not e.ok:
                self._finished[e.task_id] = (TaskState.ERROR, e.result)
        elif e.finished:
            e = self._verify(e)
            self._finished[e.task_id] = (TaskState(e.value), e.result)
        elif kind == EventKind.LOAD_RESULT and self._loads:
            self._loads[0] = e.result
        elif kind == EventKind.STOP_ALL_RESULT:
            self._list_text = e.text
        return e

    def _verify(self, e: Event) -> Event:
        want = self._checksums.pop(e.task_id, None)
        if want is None or e.value != TaskState.COMPLETE:
            return e
        algorithm, expected = want
        t = self._native.task(e.task_id)
        h = hashlib.new(algorithm)
        with open(os.path.join(t["folder"], t["name"]), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        self._digests[e.task_id] = f"{algorithm}:{h.hexdigest()}"
        if h.hexdigest() == expected:
            return e
        return Event(e.kind, e.task_id, TaskState.ERROR, E_MBD_MD5_MISMATCH, f"{algorithm} mismatch")

    # -- waiting ----------------------------------------------------------------------

    def _wait_for(self, done: Callable[[], bool], timeout: Optional[float], what: str) -> None:
        deadline = None if timeout is None else time.monotonic() + timeout
        fd = self.fileno()
        while not done():
            left = 0.1 if deadline is None else min(0.1, deadline - time.monotonic())
            if left <= 0:
                raise TimeoutError(f"{what}: not done within {timeout} s")
            readable, _, _ = select.select([fd], [], [], left)
            if readable:
                self._pump()

    def wait(self, task_ids: Optional[Iterable[int]] = None, timeout: Optional[float] = None) -> Dict[int, Task]:
        """Waits until the tasks (all in the table when None) are complete or failed,
        draining events meanwhile, and returns their snapshots. A failed add counts as
        failed; raises TimeoutError when the time runs out."""
        self._alive()
        ids = list(self.task_ids() if task_ids is None else task_ids)
        self._wait_for(lambda: all(i in self._finished for i in ids), timeout, "wait")
        out: Dict[int, Task] = {}
        for i in ids:
            t = self.task(i)
            if t is None:
                state, code = self._finished[i]
                t = Task(i, state, "", self.folder, "", 0, 0, False, 0.0, 0, Failure(result_text(code), code=code))
            out[i] = t
        return out

    def download(self, url: str, md5: Optional[str] = None, name: Optional[str] = None,
                 checksum: Optional[str] = None, timeout: Optional[float] = None) -> Task:
        """Adds a download, waits for its end and returns the finished task; raises
        :class:`TavreError` with the result code and the cause when it fails."""
        task_id = self.add(url, md5=md5, name=name, checksum=checksum)
        t = self.wait([task_id], timeout)[task_id]
        if t.state != TaskState.COMPLETE:
            code = self._finished[task_id][1]
            raise TavreError(code, f"download {url}", t.failure.cause if t.failure else "", t)
        return t

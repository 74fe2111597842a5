"""The tavre module against a loopback server: downloads, failures as exceptions, pause and
resume, the task list across engines, and events on the draining thread only."""
import asyncio
import hashlib
import threading

import pytest

import tavre


def test_download_reports_state_sizes_and_digest(server, tmp_path):
    data = server.add("/pub/a.bin", 3 * 1024 * 1024 + 11, seed=3)
    seen = []
    with tavre.Engine(str(tmp_path), callback=seen.append) as engine:
        task = engine.download(server.url("/pub/a.bin"), checksum="sha256:" + hashlib.sha256(data).hexdigest())
        assert task.state == tavre.TaskState.COMPLETE
        assert (task.file_size, task.downloaded) == (len(data), len(data))
        assert task.path == str(tmp_path / "a.bin") and task.failure is None
        assert task.digest == "sha256:" + hashlib.sha256(data).hexdigest()
        assert (tmp_path / "a.bin").read_bytes() == data
        # with an md5, the engine checks it itself
        md5 = engine.download(server.url("/pub/a.bin"), md5=hashlib.md5(data).hexdigest(), name="b.bin")
        assert md5.name == "b.bin"
    kinds = {e.kind for e in seen}
    assert {tavre.EventKind.TASK_READY, tavre.EventKind.START_RESULT, tavre.EventKind.MD5_END} <= kinds
    assert sum(e.value for e in seen if e.kind == tavre.EventKind.PROGRESS) == 2 * len(data)


@pytest.mark.parametrize("case", ["404", "md5", "sha256", "refused"])
def test_failures_raise_with_code_text_and_cause(server, tmp_path, case):
    server.add("/f.bin", 200_000, seed=4)
    url, kwargs, code, cause = {
        "404": (server.url("/missing.bin"), {}, None, "HTTP 404 Not Found"),
        "md5": (server.url("/f.bin"), {"md5": "0" * 32}, tavre.E_MBD_MD5_MISMATCH, ""),
        "sha256": (server.url("/f.bin"), {"checksum": "sha256:" + "0" * 64}, tavre.E_MBD_MD5_MISMATCH, ""),
        "refused": ("http://127.0.0.1:9/x.bin", {}, None, "connection refused"),
    }[case]
    with tavre.Engine(str(tmp_path), add_attempts=1) as engine:
        with pytest.raises(tavre.TavreError) as info:
            engine.download(url, timeout=60, **kwargs)
    err = info.value
    assert err.code & 0x80000000 and err.text == tavre.result_text(err.code)
    if code is not None:
        assert err.code == code and err.name == "E_MBD_MD5_MISMATCH"
    assert cause in err.cause
    assert err.task is not None and err.task.state == tavre.TaskState.ERROR
    if case == "404":
        assert err.task.failure.http_status == 404 and err.task.failure.permanent


def test_result_texts():
    assert tavre.result_text(0x80800194) == "HTTP status 404"
    assert tavre.result_name(0) == "S_OK" and tavre.result_name(0x12345678) is None


def test_one_engine_per_process_and_checksum_syntax(tmp_path):
    with tavre.Engine(str(tmp_path)) as engine:
        with pytest.raises(RuntimeError):
            tavre.Engine(str(tmp_path / "other"))
        for bad in ("sha256", "nosuch:00", "sha256:"):
            with pytest.raises(ValueError):
                engine.add("http://127.0.0.1:9/x", checksum=bad)
    with tavre.Engine(str(tmp_path)):
        pass  # the first one is closed: a new one may open


def wait_until(engine, predicate, timeout=30.0):
    import time
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        engine.drain()
        time.sleep(0.02)


def downloaded(engine, task_id):
    task = engine.task(task_id)  # None until the add has run
    return task.downloaded if task else 0


def test_pause_resume_and_the_list_across_engines(server, tmp_path):
    data = server.add("/big.bin", 12 * 1024 * 1024 + 5, seed=5)
    server.delay = 0.01
    with tavre.Engine(str(tmp_path), parts=4) as engine:
        task_id = engine.add(server.url("/big.bin"))
        wait_until(engine, lambda: downloaded(engine, task_id) > 512 * 1024)
        engine.pause(task_id)
        wait_until(engine, lambda: engine.task(task_id).state == tavre.TaskState.PAUSED)
        paused = engine.task(task_id).downloaded
        assert 0 < paused < len(data)
        engine.resume(task_id)
        wait_until(engine, lambda: downloaded(engine, task_id) > paused + 256 * 1024)
        engine.save(str(tmp_path / "tasks.json"))
    assert (tmp_path / "tasks.json").stat().st_mode & 0o077 == 0
    server.delay = 0.0
    server.ranged_bytes = 0
    with tavre.Engine(str(tmp_path)) as engine:
        (loaded,) = engine.load(str(tmp_path / "tasks.json"))
        done = engine.wait([loaded], timeout=60)[loaded]
        assert done.state == tavre.TaskState.COMPLETE
    assert (tmp_path / "big.bin").read_bytes() == data
    assert server.ranged_bytes < len(data), "the second engine fetched only what was missing"


def test_async_events_arrive_on_the_loop_thread_only(server, tmp_path):
    data = server.add("/e.bin", 2 * 1024 * 1024, seed=6)
    threads = set()

    async def main():
        with tavre.Engine(str(tmp_path), callback=lambda e: threads.add(threading.get_ident())) as engine:
            task_id = engine.add(server.url("/e.bin"))
            got = []
            async for event in engine.events():
                got.append(event)
                if event.finished and event.task_id == task_id:
                    break
            return got, engine.task(task_id)

    events, task = asyncio.run(main())
    assert threads == {threading.get_ident()}, "no event ran on an engine thread"
    assert events[-1].value == tavre.TaskState.COMPLETE and task.state == tavre.TaskState.COMPLETE
    assert sum(e.value for e in events if e.kind == tavre.EventKind.PROGRESS) == len(data)
    assert (tmp_path / "e.bin").read_bytes() == data


def test_drain_beside_a_selector(server, tmp_path):
    import select
    data = server.add("/s.bin", 700_000, seed=7)
    with tavre.Engine(str(tmp_path)) as engine:
        assert select.select([engine.fileno()], [], [], 0)[0] == []
        task_id = engine.add(server.url("/s.bin"))
        finished = None
        while finished is None:
            if select.select([engine], [], [], 10)[0]:
                finished = next((e for e in engine.drain() if e.finished and e.task_id == task_id), None)
        assert finished.value == tavre.TaskState.COMPLETE
        engine.drain()
        assert select.select([engine.fileno()], [], [], 0)[0] == []
    assert (tmp_path / "s.bin").read_bytes() == data


def test_two_iterators_on_one_loop_each_see_every_event(server, tmp_path):
    server.add("/t.bin", 300_000, seed=8)

    async def collect(engine, task_id, started):
        got = []
        async for event in engine.events():
            if not got:
                started.set()
            got.append(event)
            if event.finished and event.task_id == task_id:
                return got

    async def main():
        with tavre.Engine(str(tmp_path)) as engine:
            task_id = engine.add(server.url("/t.bin"))
            first = asyncio.ensure_future(collect(engine, task_id, asyncio.Event()))
            second_started = asyncio.Event()
            second = asyncio.ensure_future(collect(engine, task_id, second_started))
            a, b = await asyncio.wait_for(asyncio.gather(first, second), 60)
            return a, b

    a, b = asyncio.run(main())
    assert a[-1].finished and b[-1].finished
    assert a[-len(b):] == b, "both saw the same events once they ran"


@pytest.mark.parametrize("entry", [{"FilePath": "{folder}", "FileName": "../escape.bin"},
                                   {"FilePath": "/etc", "FileName": "passwd"},
                                   "not a task"])
def test_load_refuses_lists_that_write_elsewhere(tmp_path, entry):
    import json
    if isinstance(entry, dict):
        entry = {k: v.replace("{folder}", str(tmp_path)) for k, v in entry.items()}
        entry.update({"DownloadUrl": "http://127.0.0.1:9/x", "Status": "Pause"})
    with tavre.Engine(str(tmp_path)) as engine:
        with pytest.raises(ValueError):
            engine.load(json.dumps([entry]))
        assert engine.task_ids() == []

"""Many streams, each read at once by blocking and awaitable readers that give reads up, run in a fresh process by
tests/python/test_mixed_reads.py.

    python read_scenarios.py ROW URL

URL is the loopback provider's address; it serves every stream request with the same paced stream, whose
chunks' contents are their positions (0, 1, ...). Each row (ROWS) opens its streams and reads each with its
readers, all at once; a reader is a thread calling next(), or a task on one of two event loops calling
async_next(), plainly, under asyncio.wait_for with a deadline (retrying when it expires), or in a task of its own
cancelled at a random moment (a chunk already set on the read's future is the reader's, as asyncio keeps it
there). Every reader reads until None, and once more (None again). The row then prints one JSON line: streams and
chunks, and per stream what was lost (never received), duplicated (received more than once) and out of order
(a reader's chunk earlier in the stream than the one it got before), the readers that did not end with None
twice, and how many chunks each of the row's readers got over all streams; `_norvane` must be importable (PYTHONPATH).
"""
import asyncio
import json
import os
import random
import sys
import threading
import time

CHUNKS = 300
GAP = 0.002  # seconds between chunks
# Deadlines are stretched for a module built with the sanitizers, whose every step takes several times as long: a
# deadline shorter than a chunk's way to its reader would leave that reader with no chunk, and the row unproven.
# Four times left the "two loops" row's loop-1 readers with no chunk in 4 of 4 runs on a quiet machine.
DEADLINE_SCALE = 10 if os.environ.get("NORVANE_SANITIZER_LOGS") else 1
MODEL = "fake/chat"


def thread(holds=False):
    """A thread calling next(); `holds`: it stops now and then (time.sleep) with no read queued, so chunks that
    come meanwhile are ready for the other readers at once."""
    return ("thread", holds)


def task(loop, how="plain", holds=False):
    """A task on loop 0 (the main thread's) or 1 (another thread's); `how`: "plain", a deadline in seconds for
    wait_for, or "cancel". `holds`: the task holds its loop now and then (time.sleep), so its reads' chunks wait."""
    return ("task", loop, how, holds)


ROWS = {
    # A deadline shorter than the gap between chunks meets a chunk only when one is ready: the thread's pauses
    # leave some ready.
    "thread, wait_for 1 ms": dict(streams=12, readers=[thread(holds=True), task(0, 0.001)]),
    "thread, wait_for 3 ms": dict(streams=12, readers=[thread(), task(0, 0.003)]),
    "thread, wait_for 10 ms": dict(streams=12, readers=[thread(), task(0, 0.010)]),
    "thread, task cancelled at random": dict(streams=12, readers=[thread(), task(0, "cancel")]),
    "two threads, two tasks": dict(streams=8, readers=[thread(), thread(), task(0, "plain", True), task(0, 0.003)]),
    "two loops": dict(streams=8, readers=[task(0, "plain", True), task(1, 0.003, True), task(1, "cancel"), thread()]),
}


def roster(url):
    return (f"providers:\n  fake:\n    base_url: {url}/v1\n    auth: none\n    models:\n      {MODEL}:\n"
            "        supported_apis:\n          - {api: openai_compat_chat_completions_stream}\n")


def client(url, directory, **config):
    import _norvane
    path = os.path.join(directory, "roster.yaml")
    with open(path, "w") as out:
        out.write(roster(url))
    return _norvane.Client(json.dumps({"specs_path": path, **config}))


def stream_request():
    return json.dumps({"model": MODEL, "messages": [{"role": "user", "content": "hi"}], "stream": True})


def position(chunk):
    return int(json.loads(chunk)["choices"][0]["delta"]["content"])


class Reader:
    def __init__(self):
        self.got = []
        self.ends = 0  # Nones received, the second read after the end included


def read_blocking(stream, reader, holds):
    while (chunk := stream.next()) is not None:
        reader.got.append(position(chunk))
        if holds and len(reader.got) % 7 == 0:
            time.sleep(0.003)
    reader.ends = 1 + (stream.next() is None)


async def one_read(stream, how, rng):
    """One chunk, None at the end, or `skip` when the read was given up without a chunk."""
    if how == "plain":
        return await stream.async_next()
    if how == "cancel":
        future = stream.async_next()

        async def awaiting():
            return await future

        waiting = asyncio.ensure_future(awaiting())
        await asyncio.sleep(rng.choice([0, 0, 0.0005, 0.001, 0.003]))
        waiting.cancel()
        try:
            return await waiting
        except asyncio.CancelledError:
            if future.done() and not future.cancelled():
                return future.result()
            return skip
    try:
        return await asyncio.wait_for(stream.async_next(), how * DEADLINE_SCALE)
    except asyncio.TimeoutError:
        return skip


skip = object()


async def read_awaiting(stream, reader, how, holds, rng):
    while (chunk := await one_read(stream, how, rng)) is not None:
        if chunk is skip:
            continue
        reader.got.append(position(chunk))
        if holds and len(reader.got) % 7 == 0:
            time.sleep(0.003)
    reader.ends = 1 + (await stream.async_next() is None)


def tally(readers, chunks):
    received = {}
    out_of_order = 0
    for reader in readers:
        for before, after in zip(reader.got, reader.got[1:]):
            out_of_order += after < before
        for k in reader.got:
            received[k] = received.get(k, 0) + 1
    lost = sum(1 for k in range(chunks) if k not in received)
    duplicated = sum(n - 1 for n in received.values())
    strangers = sum(1 for k in received if not 0 <= k < chunks)
    bad_ends = sum(1 for reader in readers if reader.ends != 2)
    return {"lost": lost, "duplicated": duplicated + strangers, "out_of_order": out_of_order, "bad_ends": bad_ends}


def run_row(name, url, directory):
    row = ROWS[name]
    seed = random.Random(name)
    the_client = client(url, directory)
    streams = [the_client.chat_completions_stream(stream_request()) for _ in range(row["streams"])]
    readers = [[Reader() for _ in row["readers"]] for _ in streams]
    loops_used = {spec[1] for spec in row["readers"] if spec[0] == "task"}

    def tasks_of(loop):
        return [read_awaiting(stream, reader, spec[2], spec[3], random.Random(seed.random()))
                for stream, its in zip(streams, readers) for spec, reader in zip(row["readers"], its)
                if spec[0] == "task" and spec[1] == loop]

    async def run_loop(loop):
        await asyncio.gather(*tasks_of(loop))

    threads = [threading.Thread(target=read_blocking, args=(stream, reader, spec[1]))
               for stream, its in zip(streams, readers) for spec, reader in zip(row["readers"], its)
               if spec[0] == "thread"]
    if 1 in loops_used:
        threads.append(threading.Thread(target=lambda: asyncio.run(run_loop(1))))
    started = time.monotonic()
    for t in threads:
        t.start()
    if 0 in loops_used:
        asyncio.run(run_loop(0))
    for t in threads:
        t.join()
    seconds = time.monotonic() - started
    totals = {"lost": 0, "duplicated": 0, "out_of_order": 0, "bad_ends": 0}
    for its in readers:
        for key, value in tally(its, CHUNKS).items():
            totals[key] += value
    # Chunks each of the row's readers got, over all streams: a reader that got none proved nothing.
    shares = [sum(len(its[i].got) for its in readers) for i in range(len(row["readers"]))]
    return {"streams": len(streams), "chunks": len(streams) * CHUNKS, **totals, "shares": shares,
            "seconds": round(seconds, 2)}


STOPPED_LOOP_CHUNKS = 100


def run_stopped_loop(url, directory):
    """A read started on loop A, which then does not run; loop B reads the stream to its end. The provider serves
    this row STOPPED_LOOP_CHUNKS chunks."""
    the_client = client(url, directory, timeout_secs=3)
    stream = the_client.chat_completions_stream(stream_request())
    loop_a = asyncio.new_event_loop()
    reader_a = Reader()

    async def start_read():
        # The first chunk, then a read that waits for the second.
        reader_a.got.append(position(await stream.async_next()))
        return stream.async_next()

    held = loop_a.run_until_complete(start_read())
    reader = Reader()
    started = time.monotonic()
    asyncio.run(read_awaiting(stream, reader, "plain", False, None))
    seconds = time.monotonic() - started
    pending = not held.done()
    if not pending:
        reader_a.got.append(position(held.result()))
    reader_a.ends = 2  # it reads no further
    loop_a.close()  # lets the held read go
    totals = tally([reader_a, reader], STOPPED_LOOP_CHUNKS)
    return {"streams": 1, "chunks": STOPPED_LOOP_CHUNKS, **totals, "seconds": round(seconds, 2), "held_read_pending": pending}


def main():
    name, url, directory = sys.argv[1:4]
    result = run_stopped_loop(url, directory) if name == "stopped loop" else run_row(name, url, directory)
    print(json.dumps({"row": name, **result}), flush=True)


if __name__ == "__main__":
    main()

"""Cancelled awaitable reads of a stream: a chunk that a cancelled read had taken stays first in the stream, so
a reader that goes on reading gets every chunk exactly once, in order, however many of its reads it gives up."""
import asyncio
import json
import random
import time

import pytest

from support.chat import PATH, chunk, paced, sse_reply, stream_request

pytestmark = pytest.mark.asyncio


def text(chunk):
    return json.loads(chunk)["choices"][0]["delta"]["content"]


async def drain(stream):
    got = []
    while (chunk := await stream.async_next()) is not None:
        got.append(text(chunk))
    return got


# -- every way of giving up a read, on a chunk already decoded and on one still on its way ------------------

GAVE_UP = object()


async def give_up_by_wait_for(stream, rng):
    try:
        return await asyncio.wait_for(stream.async_next(), timeout=rng.choice([0, 0.0005, 0.002]))
    except asyncio.TimeoutError:
        return GAVE_UP


async def give_up_by_future_cancel(stream, rng):
    future = stream.async_next()
    await asyncio.sleep(rng.choice([0, 0.0005, 0.002]))
    # A future that is already done cannot be cancelled: its chunk is the reader's.
    return GAVE_UP if future.cancel() else future.result()


GIVE_UPS = {"wait_for": give_up_by_wait_for, "future_cancel": give_up_by_future_cancel}


@pytest.mark.parametrize("give_up", GIVE_UPS.values(), ids=GIVE_UPS.keys())
@pytest.mark.parametrize("gap", [0.0, 0.002], ids=["already_decoded", "while_waiting"])
async def test_every_chunk_arrives_once_in_order_over_many_cancelled_reads(client, fake, give_up, gap):
    expected = [f"c{i}" for i in range(100)]
    fake.script(PATH, paced(expected, gap) if gap else sse_reply(*expected))
    stream = await client.async_chat_completions_stream(stream_request())
    if not gap:
        await asyncio.sleep(0.2)  # every chunk decoded and waiting
    rng = random.Random(f"{give_up.__name__}-{gap}")
    got, gave_up = [], 0
    while (read := await give_up(stream, rng) if rng.random() < 0.5 else await stream.async_next()) is not None:
        if read is GAVE_UP:
            gave_up += 1
        else:
            got.append(text(read))
    assert got == expected
    if gap:
        # Reads given up while waiting; on the decoded stream each read's future is done at once and so never
        # given up.
        assert gave_up > 0, "no read was given up: the test would prove nothing"


async def test_a_task_cancelled_while_its_read_waits_leaves_the_chunk_for_the_next_read(client, fake):
    fake.script(PATH, sse_reply("a", done=False, pieces=[{"sleep": 0.3}, {"text": f"data: {chunk('b')}\n\n"},
                                                         {"text": "data: [DONE]\n\n"}]))
    stream = await client.async_chat_completions_stream(stream_request())
    assert text(await stream.async_next()) == "a"
    reader = asyncio.ensure_future(stream.async_next())
    await asyncio.sleep(0.05)  # the read is waiting for "b"
    reader.cancel()
    with pytest.raises(asyncio.CancelledError):
        await reader
    assert await drain(stream) == ["b"]


async def test_readers_waiting_behind_a_cancelled_read_keep_their_order(client, fake):
    # Three reads queue up on a stalled stream; the first is cancelled. The chunks that then arrive go to the
    # other two, in the order they asked.
    tail = "".join(f"data: {event}\n\n" for event in sse_reply("b", "c")["sse"])
    fake.script(PATH, sse_reply("a", done=False, pieces=[{"sleep": 0.3}, {"text": tail}]))
    stream = await client.async_chat_completions_stream(stream_request())
    assert text(await stream.async_next()) == "a"
    first, second, third = (stream.async_next() for _ in range(3))
    await asyncio.sleep(0.05)
    first.cancel()
    assert [text(await second), text(await third)] == ["b", "c"]
    assert await stream.async_next() is None


async def test_reads_made_at_once_are_served_in_the_order_made(client, fake):
    # The reads' operations start on whichever runtime worker is free; each takes its turn when it is made.
    contents = [f"c{i}" for i in range(60)]
    tail = "".join(f"data: {event}\n\n" for event in sse_reply(*contents[1:])["sse"])
    fake.script(PATH, sse_reply(contents[0], done=False, pieces=[{"sleep": 0.2}, {"text": tail}]))
    stream = await client.async_chat_completions_stream(stream_request())
    assert text(await stream.async_next()) == contents[0]
    reads = [stream.async_next() for _ in contents[1:]]
    assert [text(await read) for read in reads] == contents[1:]
    assert await stream.async_next() is None


def later_awaitable_read(stream):
    return stream.async_next()


def later_blocking_read(stream):
    return stream.next()  # on the loop's own thread, while the earlier read's future waits for this loop


LATER_READS = {"awaitable": later_awaitable_read, "blocking": later_blocking_read}


@pytest.mark.parametrize("later_read", LATER_READS.values(), ids=LATER_READS.keys())
async def test_a_read_made_before_chunks_arrived_is_served_before_a_later_read_that_finds_them_ready(
        client, fake, later_read):
    tail = "".join(f"data: {event}\n\n" for event in sse_reply("b", "c")["sse"])
    fake.script(PATH, sse_reply("a", done=False, pieces=[{"sleep": 0.2}, {"text": tail}]))
    stream = await client.async_chat_completions_stream(stream_request())
    assert text(await stream.async_next()) == "a"
    earlier = stream.async_next()  # nothing decoded yet
    time.sleep(0.6)  # the loop is held while "b" and "c" arrive and are decoded
    later = later_read(stream)
    if asyncio.isfuture(later):
        later = await later
    assert [text(await earlier), text(later)] == ["b", "c"]
    assert await stream.async_next() is None

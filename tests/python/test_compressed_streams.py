"""Compressed streams under a reader's pace: one that stops holds bounded memory in every coding, one that reads
on gets every chunk of a stream far longer than a whole reply may be, and a dropped stream gives its memory back."""

import ctypes
import ctypes.util
import functools
import json
import os
import subprocess
import sys
import zlib

import pytest

from support.chat import PATH, chunk, stream_request
from support.fake_provider import _sse_bytes
from support.sanitizers import not_sanitized

try:
    import brotli
except ImportError:  # scripts/install-deps installs it; without it the brotli cases are skipped
    brotli = None

BLOCK_EVENTS = 256  # events of one block of the stream
DONE = b"data: [DONE]\n\n"


@functools.lru_cache(maxsize=None)
def event_block(content_bytes):
    """One block of the stream: BLOCK_EVENTS chunks whose content is `content_bytes` of text."""
    return _sse_bytes([chunk("z" * content_bytes)] * BLOCK_EVENTS)


def _zstd():
    # Python 3.11 has no zstd: the library the client links.
    library = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
    library.ZSTD_compressBound.restype = ctypes.c_size_t
    library.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    library.ZSTD_compress.restype = ctypes.c_size_t
    library.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                                      ctypes.c_int]
    return library


def zstd_frame(data):
    library = _zstd()
    out = ctypes.create_string_buffer(library.ZSTD_compressBound(len(data)))
    size = library.ZSTD_compress(out, len(out), data, len(data), 3)
    assert size < len(out)
    return out.raw[:size]


def _deflate(block, times, wbits):
    compressor = zlib.compressobj(6, zlib.DEFLATED, wbits)
    return b"".join(compressor.compress(block) for _ in range(times)) + compressor.compress(DONE) + compressor.flush()


@functools.lru_cache(maxsize=None)
def pieces(coding, block_content, blocks):
    """The fake's pieces of a stream of `blocks` blocks and the end, in `coding`."""
    block = event_block(block_content)
    if coding == "identity":
        return [{"hex": block.hex(), "times": blocks}, {"hex": DONE.hex()}]
    if coding == "zstd":  # frames follow one another: the same frame again and again
        return [{"hex": zstd_frame(block).hex(), "times": blocks}, {"hex": zstd_frame(DONE).hex()}]
    if coding == "br":
        compressor = brotli.Compressor(quality=5)
        body = b"".join(compressor.process(block) for _ in range(blocks)) + compressor.process(DONE)
        body += compressor.finish()
    else:
        body = _deflate(block, blocks, 31 if coding == "gzip" else 15)
    return [{"hex": body[i:i + 65536].hex()} for i in range(0, len(body), 65536)]


def script_stream(fake, coding, block_content, blocks, repeat=1):
    headers = [["content-type", "text/event-stream"]]
    if coding != "identity":
        headers.append(["content-encoding", coding])
    fake.script(PATH, {"headers": headers, "pieces": pieces(coding, block_content, blocks), "repeat": repeat})


def needs(coding):
    return pytest.mark.skipif(coding == "br" and brotli is None, reason="the brotli module is not installed")


ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}

# Opens `streams` streams on one client, reads one chunk of each and then stops, while the upstream sends on;
# then drops them. Resident memory, from before the first stream: its peak while they are held, and what is left
# once they are gone.
STOPPED_READERS = r"""
import gc, json, sys, time
import _norvane

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

client = _norvane.Client(json.dumps({"specs_path": sys.argv[1]}))
before = status("VmRSS")
streams = [client.chat_completions_stream(sys.argv[2]) for _ in range(int(sys.argv[3]))]
for stream in streams:
    assert stream.next() is not None
time.sleep(float(sys.argv[4]))  # the upstream sends on meanwhile, as far as the client takes it
held = status("VmHWM") - before
del stream, streams
gc.collect()
time.sleep(0.5)  # the transfers end on the runtime's threads
print(json.dumps({"held": held, "after": status("VmRSS") - before}))
"""

GIB_BLOCKS = (1 << 30) // len(event_block(150))  # blocks of 150-byte contents making a gigabyte of events


# ASan's shadow memory and its quarantine of freed blocks count in resident memory.
@not_sanitized
@pytest.mark.timeout(120)
@pytest.mark.parametrize("streams", [1, 2], ids=["one", "two-on-one-client"])
@pytest.mark.parametrize("coding", [pytest.param(c, marks=needs(c)) for c in ("br", "zstd", "gzip")])
def test_a_stopped_reader_of_a_gigabyte_stream_holds_bounded_memory(fake, roster, coding, streams):
    fake.reset()
    script_stream(fake, coding, 150, GIB_BLOCKS, repeat=streams)
    result = subprocess.run([sys.executable, "-c", STOPPED_READERS, roster, stream_request(), str(streams), "2"],
                            capture_output=True, text=True, timeout=100, env=ENV)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    # Per stream: the queues a reader may leave untaken (a MiB each, and a step of the decoder past it), the
    # decoder's window (at most 16 MiB for brotli) and curl's buffers; never the gigabyte the upstream sends.
    assert outcome["held"] < streams * (32 << 20), f"peak resident memory grew by {outcome['held']} bytes"
    assert outcome["after"] < 16 << 20, f"{outcome['after']} bytes still resident after the streams were dropped"


@pytest.mark.timeout(300)
@pytest.mark.parametrize("coding", [pytest.param(c, marks=needs(c)) for c in ("identity", "gzip", "deflate", "br",
                                                                                "zstd")])
def test_a_stream_twice_the_reply_limit_delivers_every_chunk(client, fake, coding):
    # 256 MiB of events; each event is a few KiB, so that the reader's own work stays small.
    blocks = (256 << 20) // len(event_block(4000)) + 1
    script_stream(fake, coding, 4000, blocks)
    stream = client.chat_completions_stream(stream_request())
    count = 0
    while (text := stream.next()) is not None:
        if count == 0:
            assert json.loads(text)["choices"][0]["delta"]["content"] == "z" * 4000
        count += 1
    assert count == blocks * BLOCK_EVENTS

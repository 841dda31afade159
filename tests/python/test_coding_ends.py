"""Coded bodies end to end: transfer codings are decoded as content codings are, and every coding is checked to
its end: in a whole reply a cut, a failed check value, bytes after the end or a partial frame fail as a decode
error naming the coding; a stream that has read its `[DONE]` still fails on what arrived (a failed check value,
bytes after the end), but a body that stops short of its coding's end costs its reader nothing and ends it
cleanly; a whole body reads whole."""

import json
import shutil
import subprocess
import zlib

import pytest

import _norvane
from support.chat import MODEL, PATH, ROSTER, chunk, reply_body, request, stream_request
from support.fake_provider import _sse_bytes

try:
    import brotli
except ImportError:  # scripts/install-deps installs it; without it the brotli cases are skipped
    brotli = None

CONTENTS = [f"part {i} " * 20 for i in range(50)]
CUT = "the body ends before the end of its compressed data"
AFTER_END = "the body goes on after the end of its compressed data"
BAD = "Unrecognized or bad HTTP Content or Transfer-Encoding"


def deflate(data, wbits):
    compressor = zlib.compressobj(6, zlib.DEFLATED, wbits)
    return compressor.compress(data) + compressor.flush()


def zstd(data):
    # The command-line tool writes frames with a checksum, as most senders do.
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


COMPRESS = {
    "gzip": lambda data: deflate(data, 31),
    "deflate": lambda data: deflate(data, 15),
    "raw deflate": lambda data: deflate(data, -15),
    "br": lambda data: brotli.compress(data),
    "zstd": zstd,
}


def needs(coding):
    return [pytest.mark.skipif(coding == "br" and brotli is None, reason="the brotli module is not installed"),
            pytest.mark.skipif(coding == "zstd" and not shutil.which("zstd"), reason="no zstd tool")]


def cut(n):
    return lambda body: body[:-n]


def altered(from_end):
    def alter(body):
        body = bytearray(body)
        body[-from_end] ^= 0x5A
        return bytes(body)
    return alter


def followed_by(tail):
    return lambda body: body + tail


def half_frame_after(body):
    return body + body[: len(body) // 2]


# (name, coding, how the compressed body is spoiled (None: whole), the reason of the failure (None: it reads))
ENDS = [
    ("whole", "gzip", None, None),
    ("whole", "deflate", None, None),
    ("whole", "raw deflate", None, None),
    ("whole", "br", None, None),
    ("whole", "zstd", None, None),
    ("last byte cut", "gzip", cut(1), CUT),
    ("length cut", "gzip", cut(4), CUT),
    ("checksum cut", "deflate", cut(1), CUT),
    ("last byte cut", "raw deflate", cut(1), CUT),
    ("last byte cut", "br", cut(1), CUT),
    ("checksum cut", "zstd", cut(1), CUT),
    ("checksum altered", "gzip", altered(8), "incorrect data check"),
    ("length altered", "gzip", altered(1), "incorrect length check"),
    ("checksum altered", "deflate", altered(1), "incorrect data check"),
    ("checksum altered", "zstd", altered(1), BAD),
    ("a byte after it", "gzip", followed_by(b"x"), AFTER_END),
    ("a byte after it", "deflate", followed_by(b"x"), AFTER_END),
    ("4 stray bytes after it", "raw deflate", followed_by(b"abcd"), None),
    ("5 stray bytes after it", "raw deflate", followed_by(b"abcde"), AFTER_END),
    ("a byte after it", "br", followed_by(b"x"), AFTER_END),
    ("3 bytes after it", "zstd", followed_by(b"\x28\xb5\x2f"), CUT),
    ("half a frame after it", "zstd", half_frame_after, CUT),
]


def header_coding(coding):
    return "deflate" if coding == "raw deflate" else coding


def read(client, kind):
    """Makes the call `kind` ("whole" or "stream"); returns the contents read and the error record, if any."""
    return read_request(client, kind, request() if kind == "whole" else stream_request())


def read_request(client, kind, text):
    """As read, for the request `text`."""
    got = []
    try:
        if kind == "whole":
            got.append(json.loads(client.chat_completions(text))["choices"][0]["message"]["content"])
        else:
            stream = client.chat_completions_stream(text)
            while (text := stream.next()) is not None:
                got.append(json.loads(text)["choices"][0]["delta"]["content"])
    except _norvane.NorvaneNativeError as e:
        return got, json.loads(e.args[0])
    return got, None


def call(client, fake, kind, headers, body):
    """The call `kind` on a reply of `body` with `headers`."""
    content_type = "application/json" if kind == "whole" else "text/event-stream"
    fake.script(PATH, {"headers": [["content-type", content_type], *headers], "body_hex": body.hex()})
    return read(client, kind)


def plain(kind):
    if kind == "whole":
        return reply_body("".join(CONTENTS)).encode()
    return _sse_bytes([chunk(c) for c in CONTENTS] + ["[DONE]"])


def expected_contents(kind):
    return ["".join(CONTENTS)] if kind == "whole" else CONTENTS


@pytest.mark.parametrize("kind", ["whole", "stream"])
@pytest.mark.parametrize("name, coding, spoil, reason",
                         [pytest.param(*e, id=f"{e[1]}-{e[0]}", marks=needs(e[1])) for e in ENDS])
def test_every_coding_is_checked_to_its_end(client, fake, kind, name, coding, spoil, reason):
    body = COMPRESS[coding](plain(kind))
    if spoil:
        body = spoil(body)
    got, error = call(client, fake, kind, [["content-encoding", header_coding(coding)]], body)
    # A stream's cut rows cut only check values or a frame after the data, so its [DONE] is read and the cut costs
    # the reader nothing; but for brotli, whose last byte still carries bits of the data, the [DONE] is cut too.
    done_read_before_the_cut = kind == "stream" and reason == CUT and coding != "br"
    if reason is None or done_read_before_the_cut:
        assert error is None
        assert got == expected_contents(kind)
        return
    assert error is not None, f"{name}: read as whole"
    assert (error["status"], error["error"]["code"]) == (502, "decode_error")
    assert error["error"]["message"] == (
        f"could not decode fake response: the body's content-encoding `{header_coding(coding)}` failed to decode: "
        f"{reason}")
    if kind == "stream":
        # What decoded before the failure reached the reader, in order.
        assert got == CONTENTS[:len(got)]


STACKED = "gzip, gzip, x-gzip"


def stacked_spoilers(body):
    """Ways to spoil a stacked body: a byte flipped (past the outermost header's unchecked time and OS fields),
    or its end cut at several depths."""
    flips = [(f"byte {at} flipped", at) for at in range(10, len(body), max(1, len(body) // 40))]
    return [(name, altered(len(body) - at)) for name, at in flips] + [
        (f"{n} bytes cut", cut(n)) for n in (1, 4, 8, 12, 20, 40, len(body) // 2)]


def test_a_spoiled_stacked_body_fails_as_a_decode_error_naming_it(client, fake):
    # Whatever stage fails, the body fails as a decode error; never as the JSON a stage made before its end
    # was checked, and never read as whole.
    body = deflate(deflate(deflate(plain("whole"), 31), 31), 31)
    for name, spoil in stacked_spoilers(body):
        _, error = call(client, fake, "whole", [["content-encoding", STACKED]], spoil(body))
        assert error is not None, f"{name}: read as whole"
        assert error["error"]["message"].startswith(
            f"could not decode fake response: the body's content-encoding `{STACKED}` failed to decode: "), (
            name, error["error"]["message"])


@pytest.mark.parametrize("codings, reason", [
    (["gzip"] * 5, None),
    (["gzip"] * 6, "the body has 6 content codings, more than the 5 norvane decodes"),
], ids=["five", "six"])
def test_five_stacked_codings_are_decoded_and_six_refused(client, fake, codings, reason):
    body = plain("whole")
    for _ in codings:
        body = deflate(body, 31)
    got, error = call(client, fake, "whole", [["content-encoding", ", ".join(codings)]], body)
    if reason is None:
        assert error is None and got == expected_contents("whole")
    else:
        assert error["error"]["message"] == (
            f"could not decode fake response: the body's content-encoding `{', '.join(codings)}` failed to decode: "
            f"{reason}")


# -- transfer codings

def chunked(data, size=100):
    """`data` in the chunked framing, as the body of a reply whose end is its connection's close."""
    pieces = [data[i:i + size] for i in range(0, len(data), size)]
    return b"".join(f"{len(p):x}\r\n".encode() + p + b"\r\n" for p in pieces) + b"0\r\n\r\n"


def call_transfer_coded(client, fake, kind, transfer_lines, body, content_coding=None):
    content_type = "application/json" if kind == "whole" else "text/event-stream"
    headers = [["content-type", content_type]] + [["transfer-encoding", line] for line in transfer_lines]
    if content_coding:
        headers.append(["content-encoding", content_coding])
    # The fake frames nothing of its own here: the chunks are in the scripted body, and the connection closes.
    fake.script(PATH, {"headers": headers, "body_hex": chunked(body).hex(), "framing": "close"})
    return read(client, kind)


@pytest.mark.parametrize("kind", ["whole", "stream"])
@pytest.mark.parametrize("lines, compress", [
    (["gzip, chunked"], COMPRESS["gzip"]),
    (["deflate, chunked"], COMPRESS["deflate"]),
    (["deflate, chunked"], COMPRESS["raw deflate"]),
    (["gzip", "chunked"], COMPRESS["gzip"]),
], ids=["gzip", "deflate", "raw-deflate", "gzip-on-its-own-line"])
def test_transfer_codings_are_decoded(client, fake, kind, lines, compress):
    got, error = call_transfer_coded(client, fake, kind, lines, compress(plain(kind)))
    assert error is None
    assert got == expected_contents(kind)


@pytest.mark.parametrize("kind", ["whole", "stream"])
def test_a_transfer_coding_is_undone_before_the_content_coding(client, fake, kind):
    body = COMPRESS["gzip"](COMPRESS["deflate"](plain(kind)))
    got, error = call_transfer_coded(client, fake, kind, ["gzip, chunked"], body, content_coding="deflate")
    assert error is None
    assert got == expected_contents(kind)


@pytest.mark.parametrize("kind", ["whole", "stream"])
def test_a_corrupt_transfer_coding_fails_naming_it(client, fake, kind):
    body = altered(8)(COMPRESS["gzip"](plain(kind)))
    got, error = call_transfer_coded(client, fake, kind, ["gzip, chunked"], body)
    assert (error["status"], error["error"]["code"]) == (502, "decode_error")
    assert error["error"]["message"] == (
        "could not decode fake response: the body's transfer-encoding `gzip, chunked` failed to decode: "
        "incorrect data check")


# -- a stream past its [DONE]

def gzip_after_done(after, finish):
    """The stream's events and [DONE] gzipped, then `after` (not events of the stream) in the same gzip stream;
    its end written when `finish`, else only flushed."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    body = compressor.compress(plain("stream")) + compressor.flush(zlib.Z_SYNC_FLUSH) + compressor.compress(after)
    return body + compressor.flush(zlib.Z_FINISH if finish else zlib.Z_SYNC_FLUSH)


# What the transport does once the stream's [DONE] (and perhaps its coding's end) is sent: each stream reads its
# events and ends cleanly, whatever it is.
AFTER_DONE = {
    "held open": [{"stall": True}],
    "closed without the chunked terminator": [{"close": True}],
    "reset": [{"reset": True}],
    "held past the timeout": [{"stall": True}],
}

# (name, content-encoding, the pieces up to what the transport then does)
HELD_OR_LONG = [
    # Nothing to check: the stream ends at [DONE].
    ("uncoded", None, [{"hex": plain("stream").hex()}]),
    # The coding ends with [DONE]: the stream ends at once.
    ("gzip, its member whole", "gzip", [{"hex": gzip_after_done(b"", True).hex()}]),
    # The coding's end never comes: the stream ends once the bounded wait past [DONE] is over, or the transport
    # fails.
    ("gzip, its member's end never sent", "gzip", [{"hex": gzip_after_done(b"", False).hex()}]),
    # More past [DONE] than the bound: the stream ends there, its checksum unread (altered here, unnoticed).
    ("gzip, too much after [DONE]", "gzip",
     [{"hex": altered(8)(gzip_after_done(bytes(range(256)) * 1024, True)).hex()}]),
    # What comes past [DONE] within the bound is dropped, and the checksum read.
    ("gzip, a little after [DONE]", "gzip", [{"hex": gzip_after_done(b"data: late\n\n", True).hex()}]),
]


@pytest.mark.parametrize("after", AFTER_DONE)
@pytest.mark.parametrize("name, coding, pieces", HELD_OR_LONG, ids=[h[0] for h in HELD_OR_LONG])
def test_a_stream_past_its_done_ends_cleanly(fake, roster, name, coding, pieces, after):
    fake.reset()
    timeout = 1 if after == "held past the timeout" else 20
    client = _norvane.Client(json.dumps({"specs_path": roster, "timeout_secs": timeout}))
    headers = [["content-type", "text/event-stream"]]
    if coding:
        headers.append(["content-encoding", coding])
    fake.script(PATH, {"headers": headers, "pieces": pieces + AFTER_DONE[after]})
    assert read(client, "stream") == (CONTENTS, None)


# -- an error reply, judged by its status

ERROR_TEXT = json.dumps({"error": {"message": "slow down", "type": "rate_limit_error"}}).encode()


def over_the_limit():
    """A gzip body that decodes past the whole reply's limit of 128 MiB."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    return b"".join(compressor.compress(zeros) for _ in range(129)) + compressor.flush()


# (name, gzip body, what it decodes to before it fails)
SPOILED_ERRORS = [
    ("cut by a byte", cut(1)(COMPRESS["gzip"](ERROR_TEXT)), ERROR_TEXT),
    ("cut by 8 bytes", cut(8)(COMPRESS["gzip"](ERROR_TEXT)), ERROR_TEXT),
    ("cut in half", COMPRESS["gzip"](ERROR_TEXT)[:20], zlib.decompressobj(31).decompress(
        COMPRESS["gzip"](ERROR_TEXT)[:20])),
    ("checksum altered", altered(8)(COMPRESS["gzip"](ERROR_TEXT)), ERROR_TEXT),
    ("over the limit", over_the_limit(), b""),  # nothing of it is quoted
]


def error_reply(status, body, coding=None):
    headers = [["content-type", "application/json"], ["retry-after", "7"]]
    if coding:
        headers.append(["content-encoding", coding])
    return {"status": status, "headers": headers, "body_hex": body.hex()}


# A second model of the one provider, so that a call has two candidates.
SPARE = "fake/spare"


@pytest.fixture(scope="module")
def spare_roster(fake, tmp_path_factory):
    path = tmp_path_factory.mktemp("spare") / "roster.yaml"
    path.write_text(ROSTER.format(url=fake.url) + f"""\
      {SPARE}:
        supported_apis:
          - {{api: openai_compat_chat_completions}}
          - {{api: openai_compat_chat_completions_stream}}
""")
    return str(path)


def outcome(client, kind, candidates):
    """The served contents, or the error record, of a call over `candidates` candidates (the model, then the
    spare)."""
    call = {"model": MODEL} if candidates == 1 else {"models": [MODEL, SPARE]}
    if kind == "stream":
        call["stream"] = True
    got, error = read_request(client, kind, json.dumps({**call, "messages": [{"role": "user", "content": "hi"}]}))
    return error if error is not None else got


@pytest.mark.timeout(120)
@pytest.mark.parametrize("candidates", [1, 2], ids=["one-candidate", "two-candidates"])
@pytest.mark.parametrize("kind", ["whole", "stream"])
@pytest.mark.parametrize("status", [429, 503, 529])
@pytest.mark.parametrize("name, body, decoded", SPOILED_ERRORS, ids=[e[0] for e in SPOILED_ERRORS])
def test_an_error_reply_whose_body_does_not_decode_keeps_its_status(fake, spare_roster, name, body, decoded, status,
                                                                    kind, candidates):
    fake.reset()
    client = _norvane.Client(json.dumps({"specs_path": spare_roster}))
    replies = [error_reply(status, body, "gzip")]
    if candidates == 2:
        content_type = "application/json" if kind == "whole" else "text/event-stream"
        replies.append({"headers": [["content-type", content_type]], "body_hex": plain(kind).hex()})
    fake.script(PATH, *replies)
    got = outcome(client, kind, candidates)
    if candidates == 2:
        # Retryable by its status: the second candidate serves.
        assert got == expected_contents(kind)
        return
    # The error the same status gives with what decoded as a plain body.
    fake.script(PATH, error_reply(status, decoded))
    assert got == outcome(client, kind, candidates)
    assert got["error"]["code"] != "decode_error"
    assert got["headers"]["retry-after"] == "7"


# -- brotli's window

@pytest.mark.skipif(brotli is None, reason="the brotli module is not installed")
@pytest.mark.parametrize("kind", ["whole", "stream"])
@pytest.mark.parametrize("lgwin, reason", [
    (23, None),
    (24, "the brotli window is larger than the limit of 8388608 bytes"),
], ids=["8-MiB", "16-MiB"])
def test_a_brotli_window_over_the_limit_is_refused(client, fake, kind, lgwin, reason):
    body = brotli.compress(plain(kind), lgwin=lgwin)
    got, error = call(client, fake, kind, [["content-encoding", "br"]], body)
    if reason is None:
        assert error is None and got == expected_contents(kind)
    else:
        assert got == []
        assert error["error"]["message"] == (
            f"could not decode fake response: the body's content-encoding `br` failed to decode: {reason}")

"""What real deployments meet: a private CA named by the trust store variables, proxies from the environment
(their passwords never quoted), compressed replies and streams, and the User-Agent every request carries. The
variables are read when a Client is built, so each test sets them around construction."""
import json
import os
import struct
import subprocess
import sys
import zlib

import pytest

import _norvane
from support.chat import PATH, ROSTER, chunk, json_reply, native_error, reply_body, request, stream_request
from support.fake_provider import FakeProvider, _sse_bytes
from support.sanitizers import not_sanitized
from support.tinyproxy import Tinyproxy
from support.tls import make_authority

# The limits a reply is read under (src/limits.hpp).
MAX_EVENT_BYTES = 32 << 20
MAX_REPLY_BYTES = 128 << 20

TRUST_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR")
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                   "NO_PROXY")

# The proxy password of these tests, and its user; neither may ever reach an error text.
PROXY_USER = "proxyalice"
PROXY_PASSWORD = "S3CRETPW"


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    """No trust store or proxy variable of the machine running the tests gets in."""
    for name in TRUST_VARIABLES + PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.delenv("NORVANE_SPECS", raising=False)


def build(monkeypatch, config, **env):
    """A Client built with `env` set, which is then taken away again: what the client uses was read here."""
    with monkeypatch.context() as scoped:
        for name, value in env.items():
            scoped.setenv(name, value)
        return _norvane.Client(json.dumps(config))


def build_error(monkeypatch, config, **env):
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        build(monkeypatch, config, **env)
    return native_error(excinfo)


def roster_file(tmp_path, url):
    path = tmp_path / "roster.yaml"
    path.write_text(ROSTER.format(url=url))
    return str(path)


# -- trust stores ------------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    return make_authority(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture(scope="module")
def tls_fake(authority):
    with FakeProvider(ssl_context=authority.server_context()) as provider:
        yield provider


@pytest.fixture
def tls_config(tls_fake, tmp_path):
    tls_fake.reset()
    return {"specs_path": roster_file(tmp_path, tls_fake.url)}


REFUSED_ISSUER = "SSL certificate problem: unable to get local issuer certificate"

# (name, variables: {name: value with {file}, {dir}, {empty_dir} for the test CA's paths}, host, refusal or None)
TRUST_CASES = [
    ("system store", {}, "127.0.0.1", REFUSED_ISSUER),
    ("both empty", {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, "127.0.0.1", REFUSED_ISSUER),
    ("SSL_CERT_FILE", {"SSL_CERT_FILE": "{file}"}, "127.0.0.1", None),
    ("SSL_CERT_DIR", {"SSL_CERT_DIR": "{dir}"}, "127.0.0.1", None),
    ("SSL_CERT_DIR, second of two", {"SSL_CERT_DIR": "{empty_dir}:{dir}"}, "127.0.0.1", None),
    ("both", {"SSL_CERT_FILE": "{file}", "SSL_CERT_DIR": "{dir}"}, "127.0.0.1", None),
    ("empty SSL_CERT_FILE, SSL_CERT_DIR", {"SSL_CERT_FILE": "", "SSL_CERT_DIR": "{dir}"}, "127.0.0.1", None),
    ("host-name mismatch", {"SSL_CERT_FILE": "{file}"}, "localhost",
     "SSL: no alternative certificate subject name matches target host name 'localhost'"),
]


@pytest.mark.parametrize("variables, host, refusal", [c[1:] for c in TRUST_CASES], ids=[c[0] for c in TRUST_CASES])
def test_servers_are_verified_against_the_trust_store_variables(
        monkeypatch, tmp_path, authority, tls_fake, tls_config, variables, host, refusal):
    (tmp_path / "empty").mkdir()
    paths = {"file": authority.ca_file, "dir": authority.ca_dir, "empty_dir": str(tmp_path / "empty")}
    env = {name: value.format(**paths) for name, value in variables.items()}
    config = {**tls_config, "providers": {"fake": {"base_url": f"https://{host}:{tls_fake.port}/v1"}}}
    client = build(monkeypatch, config, **env)
    tls_fake.script(PATH, json_reply(reply_body("over tls")))
    if refusal is None:
        reply = json.loads(client.chat_completions(request()))
        assert reply["choices"][0]["message"]["content"] == "over tls"
        assert len(tls_fake.requests()) == 1
        return
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    record = native_error(excinfo)
    assert (record["class"], record["status"], record["error"]["code"]) == ("api_connection", None, "connection_error")
    assert record["error"]["message"] == f"network error talking to fake: {refusal}"
    assert tls_fake.requests() == []


def test_a_client_keeps_the_trust_store_it_was_built_with(monkeypatch, authority, tls_fake, tls_config):
    before = _norvane.Client(json.dumps(tls_config))
    trusting = build(monkeypatch, tls_config, SSL_CERT_FILE=authority.ca_file)  # the variable is gone again
    for client, trusted in ((trusting, True), (before, False)):
        tls_fake.script(PATH, json_reply(reply_body("tls")))
        if trusted:
            assert "tls" in client.chat_completions(request())
        else:
            with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
                client.chat_completions(request())
            assert native_error(excinfo)["error"]["message"] == f"network error talking to fake: {REFUSED_ISSUER}"


FILE_ADVICE = "; name a PEM file of CA certificates, or unset it to verify servers against the system store"
DIR_ADVICE = ("; name directories of CA certificates in the `openssl rehash` layout, or unset it to verify servers "
              "against the system store")

# (name, variable, path: {missing}, {dir}, {key} for the paths below, the text after the path)
UNUSABLE_TRUST = [
    ("missing file", "SSL_CERT_FILE", "{missing}", ", which cannot be read (No such file or directory)" + FILE_ADVICE),
    ("a directory", "SSL_CERT_FILE", "{dir}", ", which is a directory, not a file" + FILE_ADVICE),
    ("no certificate in it", "SSL_CERT_FILE", "{key}",
     ", which holds no PEM certificate (`-----BEGIN CERTIFICATE-----`)" + FILE_ADVICE),
    ("missing directory", "SSL_CERT_DIR", "{missing}",
     ", which cannot be read as a directory (No such file or directory)" + DIR_ADVICE),
    ("a file", "SSL_CERT_DIR", "{key}", ", which cannot be read as a directory (Not a directory)" + DIR_ADVICE),
]


@pytest.mark.parametrize("variable, path, problem", [c[1:] for c in UNUSABLE_TRUST], ids=[c[0] for c in UNUSABLE_TRUST])
def test_a_trust_store_variable_that_cannot_be_used_fails_the_client(
        monkeypatch, tmp_path, authority, variable, path, problem):
    path = path.format(missing=str(tmp_path / "missing.pem"), dir=authority.ca_dir, key=authority.server_key)
    record = build_error(monkeypatch, {}, **{variable: path})
    assert (record["class"], record["status"], record["error"]["code"]) == ("internal_server", 500, "internal_error")
    assert record["error"]["message"] == (
        f"internal error: the `{variable}` environment variable names `{path}`{problem}")


def test_an_unusable_directory_among_several_is_named(monkeypatch, tmp_path, authority):
    missing = str(tmp_path / "gone")
    record = build_error(monkeypatch, {}, SSL_CERT_DIR=f"{authority.ca_dir}::{missing}")
    assert record["error"]["message"] == (
        f"internal error: the `SSL_CERT_DIR` environment variable names `{missing}`, which cannot be read as a "
        f"directory (No such file or directory){DIR_ADVICE}")


# -- proxies -----------------------------------------------------------------------------------------------------

PERCENT_HINT = "; in a user name or password, write `@` as `%40`, `:` as `%3A` and `/` as `%2F`"

# (name, variable, value, reason)
MALFORMED_PROXIES = [
    ("unsupported scheme", "http_proxy", f"socks9://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:18889",
     "its scheme `socks9` is none of http, https, socks4, socks4a, socks5 and socks5h"),
    ("@ in the password", "https_proxy", f"http://{PROXY_USER}:S3C@RETPW@127.0.0.1:3128",
     "its host name is not valid" + PERCENT_HINT),
    ("/ in the password", "HTTPS_PROXY", f"http://{PROXY_USER}:S3C/RETPW@127.0.0.1:3128",
     "its port is not a number from 1 to 65535" + PERCENT_HINT),
    ("port out of range", "all_proxy", f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:99999",
     "its port is not a number from 1 to 65535" + PERCENT_HINT),
    ("port zero", "ALL_PROXY", f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:0",
     "its port is not a number from 1 to 65535"),
    ("no host", "http_proxy", f"http://{PROXY_USER}:{PROXY_PASSWORD}@:3128", "it names no host" + PERCENT_HINT),
    ("space in the user name", "https_proxy", f"http://proxy alice:{PROXY_PASSWORD}@127.0.0.1:3128",
     "its user name or password holds a character that must be percent-encoded" + PERCENT_HINT),
    ("scheme guessed from the host", "http_proxy", "ftp.corp.example:3128",
     "its scheme `ftp` is none of http, https, socks4, socks4a, socks5 and socks5h (written without one, the scheme "
     "is guessed from the host name: write `http://` first)"),
]


@pytest.mark.parametrize("variable, value, reason", [c[1:] for c in MALFORMED_PROXIES],
                         ids=[c[0] for c in MALFORMED_PROXIES])
def test_a_proxy_variable_that_cannot_be_parsed_fails_the_client_without_quoting_it(
        monkeypatch, variable, value, reason):
    record = build_error(monkeypatch, {}, **{variable: value})
    assert (record["class"], record["status"], record["error"]["code"]) == ("internal_server", 500, "internal_error")
    assert record["error"]["message"] == (
        f"internal error: the `{variable}` environment variable is not a proxy URL norvane can use: {reason}. Its "
        "value is not shown, as it may hold a password")
    for secret in (PROXY_USER, "RETPW", "proxy alice"):
        assert secret not in json.dumps(record)


@pytest.fixture(scope="module")
def tinyproxy(tmp_path_factory):
    with Tinyproxy(str(tmp_path_factory.mktemp("proxy")), PROXY_USER, PROXY_PASSWORD) as proxy:
        yield proxy


def closed_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# (name, variables: {name: value with {proxy} (the right password), {wrong} (another), {closed} (no proxy there)},
#  tunnelled through tinyproxy, how the error's message begins after "network error talking to fake: ", or None)
PROXY_CASES = [
    ("https_proxy", {"https_proxy": "{proxy}"}, True, None),
    ("HTTPS_PROXY", {"HTTPS_PROXY": "{proxy}"}, True, None),
    ("all_proxy", {"all_proxy": "{proxy}"}, True, None),
    ("http_proxy is not for https", {"http_proxy": "{closed}"}, False, None),
    ("no_proxy", {"https_proxy": "{closed}", "no_proxy": "localhost,127.0.0.1"}, False, None),
    ("NO_PROXY, CIDR", {"all_proxy": "{closed}", "NO_PROXY": "10.0.0.0/8,127.0.0.0/8"}, False, None),
    ("wrong password", {"https_proxy": "{wrong}"}, True, "CONNECT tunnel failed, response 401"),
    ("nothing there", {"https_proxy": "{closed}"}, False, "Failed to connect to 127.0.0.1 port "),
]


@pytest.mark.parametrize("variables, tunnelled, failure", [c[1:] for c in PROXY_CASES], ids=[c[0] for c in PROXY_CASES])
def test_https_through_a_proxy_from_the_environment(
        monkeypatch, authority, tls_fake, tls_config, tinyproxy, variables, tunnelled, failure):
    closed = f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{closed_port()}"
    values = {"proxy": tinyproxy.url(), "wrong": tinyproxy.url(password="WR0NGPW"), "closed": closed}
    env = {name: value.format(**values) for name, value in variables.items()}
    before = tinyproxy.tunnels_to(tls_fake.port)
    client = build(monkeypatch, tls_config, SSL_CERT_FILE=authority.ca_file, **env)
    tls_fake.script(PATH, json_reply(reply_body("tunnelled")))
    if failure is None:
        assert "tunnelled" in client.chat_completions(request())
    else:
        with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
            client.chat_completions(request())
        record = native_error(excinfo)
        assert (record["status"], record["error"]["code"]) == (None, "connection_error")
        assert record["error"]["message"].startswith(f"network error talking to fake: {failure}")
        text = json.dumps(record)
        for secret in (PROXY_PASSWORD, "WR0NGPW", PROXY_USER):
            assert secret not in text
    assert tinyproxy.tunnels_to(tls_fake.port) - before == (1 if tunnelled else 0)


def test_a_redirect_quoting_user_info_is_refused_without_it(client, fake):
    fake.script(PATH, {"status": 307, "headers": [["location", f"ftp://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1/x"]]})
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    assert native_error(excinfo)["error"]["message"] == (
        "network error talking to fake: cannot follow the redirect to `ftp://127.0.0.1/x`")


# -- compression -------------------------------------------------------------------------------------------------

def gzip_bytes(data):
    return zlib.compress(data, wbits=31)


# (coding, how a body is compressed for it)
CODINGS = [("gzip", gzip_bytes), ("deflate", zlib.compress)]


@pytest.mark.parametrize("coding, compress", CODINGS, ids=[c[0] for c in CODINGS])
def test_compressed_whole_replies_are_decoded(client, fake, coding, compress):
    text = "compressed " * 500
    fake.script(PATH, {"headers": [["content-type", "application/json"], ["content-encoding", coding]],
                       "body_hex": compress(reply_body(text).encode()).hex()})
    reply = json.loads(client.chat_completions(request()))
    assert reply["choices"][0]["message"]["content"] == text
    [received] = fake.requests()
    offered = [v for n, v in received["headers"] if n.lower() == "accept-encoding"]
    assert len(offered) == 1 and {"gzip", "deflate"} <= {c.strip() for c in offered[0].split(",")}


@pytest.mark.parametrize("coding, compress", CODINGS, ids=[c[0] for c in CODINGS])
def test_compressed_streams_are_decoded(client, fake, coding, compress):
    contents = [f"part {i} " * 40 for i in range(50)]
    body = compress(_sse_bytes([chunk(c) for c in contents] + ["[DONE]"]))
    # Sent in small pieces, so that events are decoded as their compressed bytes arrive.
    pieces = [{"hex": body[i:i + 100].hex()} for i in range(0, len(body), 100)]
    fake.script(PATH, {"headers": [["content-type", "text/event-stream"], ["content-encoding", coding]],
                       "pieces": pieces})
    stream = client.chat_completions_stream(stream_request())
    got = []
    while (text := stream.next()) is not None:
        got.append(json.loads(text)["choices"][0]["delta"]["content"])
    assert got == contents


def corrupt_crc(data):
    body = bytearray(gzip_bytes(data))
    body[-8] ^= 0xFF
    return bytes(body)


# (name, calls, content-encoding, body (None: the reply gzipped with its checksum wrong), the failure's reason)
CORRUPT_BODIES = [
    ("not gzip at all", ("whole", "stream"), "gzip", b"plain text, not gzip",
     "the body's content-encoding `gzip` failed to decode: incorrect header check"),
    # A stream has ended at its last event, before the checksum: only a whole reply can fail on it.
    ("checksum wrong", ("whole",), "gzip", None,
     "the body's content-encoding `gzip` failed to decode: incorrect data check"),
    ("unknown coding", ("whole", "stream"), "x-squash", b"squashed",
     "the body's content-encoding `x-squash` failed to decode: Unrecognized content encoding type."),
]


@pytest.mark.parametrize("call, coding, body, reason", [
    pytest.param(call, *c[2:], id=f"{c[0]}-{call}") for c in CORRUPT_BODIES for call in c[1]])
def test_a_corrupt_compressed_body_fails_as_a_decode_error(client, fake, call, coding, body, reason):
    if call == "whole":
        plain, content_type, text = reply_body("lost").encode(), "application/json", request()
    else:
        plain, content_type, text = _sse_bytes([chunk("lost"), "[DONE]"]), "text/event-stream", stream_request()
    if body is None:
        body = corrupt_crc(plain)
    fake.script(PATH, {"headers": [["content-type", content_type], ["content-encoding", coding]],
                       "body_hex": body.hex()})
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        if call == "whole":
            client.chat_completions(text)
        else:
            stream = client.chat_completions_stream(text)
            while stream.next() is not None:
                pass
    record = native_error(excinfo)
    assert (record["status"], record["error"]["code"]) == (502, "decode_error")
    # Past its first sentence, curl's text for an unknown coding lists the codings this build of it decodes.
    assert record["error"]["message"].startswith(f"could not decode fake response: {reason}")
    if coding == "gzip":
        assert record["error"]["message"] == f"could not decode fake response: {reason}"


def test_a_stream_corrupted_midway_fails_after_the_events_before_it(client, fake):
    contents = [f"event {i} " * 40 for i in range(200)]
    gzip = zlib.compressobj(wbits=31)
    # The first half of the events, flushed to a byte boundary; then a block of the reserved type 3.
    body = gzip.compress(_sse_bytes([chunk(c) for c in contents[:100]])) + gzip.flush(zlib.Z_SYNC_FLUSH)
    body += b"\x07" + gzip.compress(_sse_bytes([chunk(c) for c in contents[100:]] + ["[DONE]"])) + gzip.flush()
    fake.script(PATH, {"headers": [["content-type", "text/event-stream"], ["content-encoding", "gzip"]],
                       "pieces": [{"hex": bytes(body[i:i + 512]).hex()} for i in range(0, len(body), 512)]})
    stream = client.chat_completions_stream(stream_request())
    got = []
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        while (text := stream.next()) is not None:
            got.append(json.loads(text)["choices"][0]["delta"]["content"])
    record = native_error(excinfo)
    assert (record["status"], record["error"]["code"]) == (502, "decode_error")
    assert record["error"]["message"] == (
        "could not decode fake response: the body's content-encoding `gzip` failed to decode: invalid block type")
    assert got == contents[:100]
    assert stream.next() is None


def gzip_bomb(prefix, fill):
    """A gzip body of `prefix` and `fill` bytes of "x", about a thousandth of that: one compressed MiB, repeated
    (a full flush resets the compressor, so each MiB compresses to the same bytes)."""
    block = b"x" * (1 << 20)
    assert fill % len(block) == 0
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = deflate.compress(prefix) + deflate.flush(zlib.Z_FULL_FLUSH)
    packed = deflate.compress(block) + deflate.flush(zlib.Z_FULL_FLUSH)
    crc = zlib.crc32(prefix)
    for _ in range(fill // len(block)):
        crc = zlib.crc32(block, crc)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + head + packed * (fill // len(block)) + deflate.flush()
            + struct.pack("<II", crc, (len(prefix) + fill) & 0xFFFFFFFF))


PEAK_RSS = r"""
import json, sys
import _norvane

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

client = _norvane.Client(json.dumps({"specs_path": sys.argv[1]}))
before = status("VmRSS")
try:
    if sys.argv[3] == "stream":
        stream = client.chat_completions_stream(sys.argv[2])
        while stream.next() is not None:
            pass
    else:
        client.chat_completions(sys.argv[2])
    error = None
except _norvane.NorvaneNativeError as e:
    error = json.loads(e.args[0])
# This process's own peak: ru_maxrss would also count the peak of the process that spawned it, whose memory a
# vfork-and-exec child shares until its exec.
peak = status("VmHWM")
print(json.dumps({"grew": peak - before, "error": error}))
"""

BOMB_BYTES = 1 << 30  # decoded: eight times the larger limit

# Spawns the rest of its arguments after touching and freeing argv[1] bytes, so that its child starts from a
# parent with a high peak of its own, as a large test process would be.
SPAWN_AFTER_A_PEAK = r"""
import subprocess, sys
ballast = b"\xff" * int(sys.argv[1])
del ballast
sys.exit(subprocess.run([sys.executable, *sys.argv[2:]]).returncode)
"""


# (call, limit, the message after "could not decode fake response: ")
BOMBS = [
    ("whole", MAX_REPLY_BYTES, f"the body is larger than the limit of {MAX_REPLY_BYTES} bytes"),
    ("stream", MAX_EVENT_BYTES, f"an event of the stream is larger than the limit of {MAX_EVENT_BYTES} bytes"),
]


# ASan's shadow memory and its quarantine of freed blocks count in the peak.
@not_sanitized
@pytest.mark.parametrize("parent_peak", [0, 256 << 20], ids=["fresh-parent", "parent-after-a-peak"])
@pytest.mark.parametrize("call, limit, message", BOMBS, ids=[b[0] for b in BOMBS])
def test_a_compression_bomb_is_held_to_the_limit(fake, roster, call, limit, message, parent_peak):
    fake.reset()
    if call == "whole":
        body, content_type, text = gzip_bomb(b'{"id":"', BOMB_BYTES), "application/json", request()
    else:
        body, content_type, text = gzip_bomb(b"data: ", BOMB_BYTES), "text/event-stream", stream_request()
    assert len(body) < 2 << 20
    fake.script(PATH, {"headers": [["content-type", content_type], ["content-encoding", "gzip"]],
                       "body_hex": body.hex()})
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    command = ["-c", PEAK_RSS, roster, text, call]
    if parent_peak:
        command = ["-c", SPAWN_AFTER_A_PEAK, str(parent_peak), *command]
    result = subprocess.run([sys.executable, *command], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert (outcome["error"]["status"], outcome["error"]["error"]["code"]) == (502, "decode_error")
    assert outcome["error"]["error"]["message"] == f"could not decode fake response: {message}"
    # What the call held at its peak: the limit and some slack, never the gigabyte the body inflates to.
    assert outcome["grew"] < limit + (32 << 20), f"peak resident memory grew by {outcome['grew']} bytes"


# -- the client's own headers ------------------------------------------------------------------------------------

@pytest.mark.parametrize("call", ["whole", "stream"])
def test_every_request_carries_the_user_agent(client, fake, call):
    if call == "whole":
        fake.script(PATH, json_reply(reply_body("ok")))
        client.chat_completions(request())
    else:
        fake.script(PATH, {"sse": [chunk("ok"), "[DONE]"]})
        client.chat_completions_stream(stream_request()).next()
    [received] = fake.requests()
    assert [v for n, v in received["headers"] if n.lower() == "user-agent"] == [f"norvane/{_norvane.version()}"]

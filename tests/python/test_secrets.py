"""No URL's user-info in any error text: a password (the `userinfo_marker` fixture) is put into every URL a caller
or an upstream can hand the library, each driven through the paths where it fails. Besides each test's own check,
conftest.py fails any test during which an error text held the marker."""
import asyncio
import json
import socket

import pytest

import _norvane
from support import chat
from support.chat import PATH, json_reply, native_error, request, stream_request

PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                   "NO_PROXY")

# The shared test roster with its base_url given whole, as each case writes it.
ROSTER = chat.ROSTER.replace("{url}/v1", "{url}")


@pytest.fixture(autouse=True)
def no_proxy_of_the_machine(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.delenv("NORVANE_SPECS", raising=False)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_roster(tmp_path, base_url):
    path = tmp_path / "roster.yaml"
    path.write_text(ROSTER.format(url=json.dumps(base_url)))  # a JSON string is a YAML double-quoted scalar
    return str(path)


def raised(call):
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        call()
    return native_error(excinfo)


def assert_scrubbed(record, marker, code, kept):
    """The marker is nowhere in the record; the code is `code`, and the message still holds `kept`."""
    assert marker not in json.dumps(record)
    assert record["error"]["code"] == code
    assert kept in record["error"]["message"], record["error"]["message"]


# -- what a client is built from ---------------------------------------------------------------------------------

# (name, roster base_url with {pw}, what the message keeps)
ROSTER_BASE_URLS = [
    ("ends with /", "http://alice:{pw}@127.0.0.1:18080/v1/", "base_url `http://127.0.0.1:18080/v1/` ends with `/`"),
    ("ftp", "ftp://alice:{pw}@127.0.0.1:18080/v1", "`ftp://127.0.0.1:18080/v1` has scheme `ftp`"),
    ("port out of range", "http://alice:{pw}@127.0.0.1:99999/v1", "`http://127.0.0.1:99999/v1` is not a URL"),
    ("fragment", "http://alice:{pw}@127.0.0.1:18080/v1#frag", "carries a fragment `#frag`"),
    ("query", "http://alice:{pw}@127.0.0.1:18080/v1?k=1", "carries a query string `?k=1`"),
    ("no scheme", "alice:{pw}@127.0.0.1:18080/v1", "base_url `127.0.0.1:18080/v1` has scheme"),
    ("a space in the user name", "http://al ice:{pw}@127.0.0.1:18080/v1", "holds a space"),
    ("a tab in the password", "http://alice:{pw}\t@127.0.0.1:18080/v1",
     'base_url "http://127.0.0.1:18080/v1" holds a tab'),
]


@pytest.mark.parametrize("base_url, kept", [c[1:] for c in ROSTER_BASE_URLS], ids=[c[0] for c in ROSTER_BASE_URLS])
def test_a_roster_base_url_refused_without_its_user_info(tmp_path, userinfo_marker, base_url, kept):
    roster = write_roster(tmp_path, base_url.format(pw=userinfo_marker))
    record = raised(lambda: _norvane.Client(json.dumps({"specs_path": roster})))
    assert_scrubbed(record, userinfo_marker, "invalid_roster", kept)


# (name, the configuration's base_url for openai with {pw}, what the message keeps)
CONFIG_BASE_URLS = [
    ("ftp", "ftp://u:{pw}@h/v1", "providers: `openai`: base_url `ftp://h/v1` has scheme `ftp`"),
    ("no scheme", "u:{pw}@h/v1", "providers: `openai`: base_url `h/v1` has scheme"),
    ("port out of range", "http://u:{pw}@127.0.0.1:99999/v1", "`http://127.0.0.1:99999/v1` is not a URL"),
]


@pytest.mark.parametrize("base_url, kept", [c[1:] for c in CONFIG_BASE_URLS], ids=[c[0] for c in CONFIG_BASE_URLS])
def test_a_configured_base_url_refused_without_its_user_info(userinfo_marker, base_url, kept):
    config = {"providers": {"openai": {"api_key": "k", "base_url": base_url.format(pw=userinfo_marker)}}}
    record = raised(lambda: _norvane.Client(json.dumps(config)))
    assert_scrubbed(record, userinfo_marker, "invalid_request", kept)


# (name, variable, value with {pw}, what the message keeps)
PROXY_VALUES = [
    ("scheme", "HTTPS_PROXY", "socks9://alice:{pw}@127.0.0.1:1", "its scheme `socks9` is none of"),
    ("port", "ALL_PROXY", "http://alice:{pw}@127.0.0.1:99999", "its port is not a number"),
    ("no host", "http_proxy", "http://alice:{pw}@:3128", "it names no host"),
    ("unencoded /", "https_proxy", "http://alice:{pw}/x@127.0.0.1:3128", "the `https_proxy` environment variable"),
    ("no scheme", "all_proxy", "alice:{pw}@127.0.0.1:0", "its port is not a number"),
]


@pytest.mark.parametrize("variable, value, kept", [c[1:] for c in PROXY_VALUES], ids=[c[0] for c in PROXY_VALUES])
def test_a_proxy_variable_refused_without_its_user_info(monkeypatch, userinfo_marker, variable, value, kept):
    monkeypatch.setenv(variable, value.format(pw=userinfo_marker))
    record = raised(lambda: _norvane.Client("{}"))
    assert_scrubbed(record, userinfo_marker, "internal_error", kept)


# -- what a request meets ----------------------------------------------------------------------------------------

@pytest.fixture
def marked_client(fake, tmp_path, userinfo_marker):
    """A client whose provider's base_url carries the marker as its password (the fake ignores it)."""
    fake.reset()
    roster = write_roster(tmp_path, f"http://alice:{userinfo_marker}@127.0.0.1:{fake.port}/v1")
    yield _norvane.Client(json.dumps({"specs_path": roster}))
    fake.reset()


def redirect(location, repeat=1):
    return {"status": 307, "headers": [["location", location]], "repeat": repeat}


def upstream_error(status, message, **more):
    body = json.dumps({"error": {"message": message, **more}})
    return json_reply(body, status=status)


def filled(script, values):
    """`script` with {pw}, {port} and {closed} replaced wherever they stand."""
    text = json.dumps(script)
    for name, value in values.items():
        text = text.replace("{" + name + "}", str(value))
    return json.loads(text)


# (name, reply script with {pw}, {port} (the fake's) and {closed} (a port nobody listens on), code, kept)
REQUEST_FAILURES = [
    ("redirect to ftp", redirect("ftp://alice:{pw}@127.0.0.1/x"), "connection_error",
     "cannot follow the redirect to `ftp://127.0.0.1/x`"),
    ("redirect with a space", redirect("http://al ice:{pw}@127.0.0.1/x"), "connection_error",
     "cannot follow the redirect to `"),
    ("redirect to nothing", redirect("http://alice:{pw}@127.0.0.1:{closed}/v1/chat/completions"), "connection_error",
     "Failed to connect to 127.0.0.1 port {closed}"),
    ("scheme-relative redirect", redirect("//alice:{pw}@127.0.0.1:{closed}/v1"), "connection_error",
     "Failed to connect to 127.0.0.1 port {closed}"),
    ("redirect loop", redirect("http://alice:{pw}@127.0.0.1:{port}/v1/chat/completions", repeat=11),
     "connection_error", "too many redirects"),
    ("upstream quoting proxies", upstream_error(500, "proxy http://alice:{pw}@127.0.0.1:3128 refused, then "
                                                     "alice:{pw}@127.0.0.1:3129 too"),
     None, "fake returned HTTP 500: proxy http://127.0.0.1:3128 refused, then 127.0.0.1:3129 too"),
    ("upstream type and code", upstream_error(418, "teapot", type="see `http://alice:{pw}@h.example/t`",
                                              code="alice:{pw}@h.example"),
     "h.example", "fake returned HTTP 418: teapot"),
]


@pytest.mark.parametrize("reply, code, kept", [c[1:] for c in REQUEST_FAILURES], ids=[c[0] for c in REQUEST_FAILURES])
def test_a_request_failure_quotes_no_user_info(marked_client, fake, userinfo_marker, reply, code, kept):
    values = {"pw": userinfo_marker, "port": fake.port, "closed": closed_port()}
    fake.script(PATH, filled(reply, values))
    record = raised(lambda: marked_client.chat_completions(request()))
    assert_scrubbed(record, userinfo_marker, code, kept.format(**values))


def test_the_other_calls_quote_no_user_info(marked_client, fake, userinfo_marker):
    """The awaitable call and a stream's reads raise through their own paths."""
    values = {"pw": userinfo_marker, "port": fake.port, "closed": closed_port()}
    fake.script(PATH, filled(redirect("ftp://alice:{pw}@127.0.0.1/x"), values))
    async def awaited():
        return await marked_client.async_chat_completions(request())

    record = raised(lambda: asyncio.run(awaited()))
    assert_scrubbed(record, userinfo_marker, "connection_error", "cannot follow the redirect to `ftp://127.0.0.1/x`")

    fake.script(PATH, filled({"sse": ["not json, from http://alice:{pw}@127.0.0.1:3128"]}, values))
    stream = marked_client.chat_completions_stream(stream_request())
    record = raised(stream.next)
    assert_scrubbed(record, userinfo_marker, "decode_error", "fake")


def test_texts_that_merely_hold_an_at_sign_are_kept(marked_client, fake):
    message = "ask alice@example.com before 10:30 about fake/claude@20240620 (see https://status.example.com/x)"
    fake.script(PATH, upstream_error(400, message))
    record = raised(lambda: marked_client.chat_completions(request()))
    assert record["error"]["message"] == f"fake returned HTTP 400: {message}"


def test_the_scan_sees_the_errors_the_library_raises(marked_client, fake, scanned_error_texts):
    """The session's scan wraps the type's __init__: instances made in C, blocking or awaited, go through it."""
    before = scanned_error_texts()
    raised(lambda: _norvane.Client("{not json"))
    fake.script(PATH, upstream_error(500, "down"))

    async def awaited():
        return await marked_client.async_chat_completions(request())

    raised(lambda: asyncio.run(awaited()))
    assert scanned_error_texts() - before == 2

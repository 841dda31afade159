"""No secret the client holds in any error text, and nothing else rewritten.

A password (the `userinfo_marker` fixture) is put into every URL a caller or an upstream can hand the library,
each driven through the paths where it fails: a URL the library writes is written without its user-info, and a
password the client holds (a base_url's, a proxy variable's) is redacted wherever an upstream quotes it. Besides
each test's own check, conftest.py fails any test during which an error text held the marker. Then every secret
source the client has, echoed back in every form it travels in, in every place an error shows an upstream's
words; and upstream texts and model names holding `:` and `@` everywhere, which come back byte for byte."""
import asyncio
import html.entities
import json
import os
import subprocess
import sys

import pytest

import _norvane
from support import secrets_scenarios
from support.children import child_environment, run_child
from support.chat import PATH, json_reply, native_error, request, stream_request
from support.secret_echoes import (KEY, KEY_VARIABLE, KEYED_ROSTER, OAUTH_ROSTER, PASSWORD, PROXY_VARIABLES, ROSTER,
                                   USER, basic, closed_port,
                                   every_form, key_in_config, key_in_environment, password_in_config,
                                   password_in_roster, password_of_the_proxy, quoted, without_proxy_variables,
                                   write_roster)


@pytest.fixture(autouse=True)
def no_proxy_of_the_machine(monkeypatch):
    without_proxy_variables(monkeypatch)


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
    ("fragment", "http://alice:{pw}@127.0.0.1:18080/v1#frag", "carries a fragment `#…`"),
    ("query", "http://alice:{pw}@127.0.0.1:18080/v1?k=1", "carries a query string `?k=…`"),
    ("no scheme", "alice:{pw}@127.0.0.1:18080/v1", "base_url `127.0.0.1:18080/v1` has scheme"),
    ("a space in the user name", "http://al ice:{pw}@127.0.0.1:18080/v1", "holds a space"),
    ("a tab in the password", "http://alice:{pw}\t@127.0.0.1:18080/v1",
     'base_url "http://127.0.0.1:18080/v1" holds a tab'),
]


@pytest.mark.parametrize("base_url, kept", [c[1:] for c in ROSTER_BASE_URLS], ids=[c[0] for c in ROSTER_BASE_URLS])
def test_a_roster_base_url_refused_without_its_user_info(tmp_path, userinfo_marker, base_url, kept):
    roster = write_roster(tmp_path, ROSTER, base_url.format(pw=userinfo_marker))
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


# (a base_url that is no URL with user-info, how a roster's refusal quotes it, how a configuration's does): whole,
# less the user-info of a URL it quotes; an `@` elsewhere is kept with what surrounds it.
BASE_URL_TEXTS = [
    ("contact support@example.com", 'base_url "contact support@example.com" holds a space',
     "base_url `contact support@example.com` is not a URL"),
    ("vertex/claude-3-5-sonnet-v2@20241022", "base_url `vertex/claude-3-5-sonnet-v2@20241022` is not a URL",
     "base_url `vertex/claude-3-5-sonnet-v2@20241022` is not a URL"),
    ("model foo@bar not found", 'base_url "model foo@bar not found" holds a space',
     "base_url `model foo@bar not found` is not a URL"),
    ("support@example.com", "base_url `example.com` is not a URL", "base_url `example.com` is not a URL"),
    ("<http://u:{pw}@h/x>", "base_url `<http://h/x>` is not a URL", "base_url `<http://h/x>` is not a URL"),
    ("see alice:{pw}@h/v1 or support@example.com", 'base_url "see h/v1 or support@example.com" holds a space',
     "base_url `see h/v1 or support@example.com` is not a URL"),
]


@pytest.mark.parametrize("base_url, roster_kept, config_kept", BASE_URL_TEXTS, ids=[c[0] for c in BASE_URL_TEXTS])
def test_a_base_url_refusal_quotes_the_text_whole(tmp_path, userinfo_marker, base_url, roster_kept, config_kept):
    base_url = base_url.format(pw=userinfo_marker)
    roster = write_roster(tmp_path, ROSTER, base_url)
    record = raised(lambda: _norvane.Client(json.dumps({"specs_path": roster})))
    assert_scrubbed(record, userinfo_marker, "invalid_roster", roster_kept)
    config = {"providers": {"openai": {"api_key": "k", "base_url": base_url}}}
    record = raised(lambda: _norvane.Client(json.dumps(config)))
    assert_scrubbed(record, userinfo_marker, "invalid_request", f"providers: `openai`: {config_kept}")


# Every shape of a base_url with a user-info, refused by the configuration and the roster alike: the password is
# nowhere, and the text quotes everything else of the base_url. (shape with {pw}, the base_url as quoted)
BASE_URL_SHAPES = [
    ("alice:{pw}@proxy.local:8080/v1", "proxy.local:8080/v1"),
    ("//admin:{pw}@example.com/v1", "//example.com/v1"),
    ("//:{pw}@h", "//h"),
    ("u:{pw}@", ""),
    ("u:{pw}@/", "/"),
    ("a:{pw}@c d http://u:{pw}@h/x", "c d http://h/x"),
    ("http://alice:{pw}@h/v1", "http://h/v1"),
    ("http:/deploybot:{pw}@api.example.com/v1/", "http:/api.example.com/v1/"),
    ("https//deploybot:{pw}@api.example.com/v1/", "https//api.example.com/v1/"),
    ("ftp://alice:{pw}@h/v1?key=sk-live-Q7x9", "ftp://h/v1?key=…"),
    ("ftp://alice:{pw}@h/v1?e=a@b.c", None),  # an `@` in the query too: quoted no further than `ftp://`
    ("sk-live-Q7x9{pw}@api.example.com/v1", "api.example.com/v1"),
]
# Passwords holding what ends a host elsewhere, and ones that look like a word.
SHAPE_PASSWORDS = ["S3cretPassw0rd", "Zm9v/YmFy", "pw#x9", "pw?x=1", "p@ss99", "admin"]


SHAPE_CASES = [pytest.param(shape, quoted_as, password, id=f"{shape}-{password}")
               for shape, quoted_as in BASE_URL_SHAPES for password in SHAPE_PASSWORDS
               # a user name alone ends where a host's name would
               if not (shape.startswith("sk-") and set(password) & set("/?#@"))]


@pytest.mark.parametrize("shape, quoted_as, password", SHAPE_CASES)
def test_every_shape_of_a_refused_base_url_is_quoted_without_its_password(tmp_path, shape, quoted_as, password):
    base_url = shape.replace("{pw}", password)
    roster = write_roster(tmp_path, ROSTER, base_url)
    for config, code in (({"specs_path": roster}, "invalid_roster"),
                         ({"providers": {"openai": {"api_key": "k", "base_url": base_url}}}, "invalid_request")):
        try:
            _norvane.Client(json.dumps(config))
            continue  # a declared base_url is refused only when it cannot be sent to
        except _norvane.NorvaneNativeError as error:
            text = error.args[0]
        record = json.loads(text)
        message = record["error"]["message"]
        assert password not in text, message
        assert record["error"]["code"] == code
        if quoted_as is None:
            assert "base_url `ftp://…`" in message, message
        else:
            assert f"base_url `{quoted_as}`" in message or f"base_url {json.dumps(quoted_as)}" in message, message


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
    roster = write_roster(tmp_path, ROSTER, f"http://alice:{userinfo_marker}@127.0.0.1:{fake.port}/v1")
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
    # The password is the client's own (its base_url's): redacted where the upstream quotes it, the rest kept.
    ("upstream quoting proxies", upstream_error(500, "proxy http://alice:{pw}@127.0.0.1:3128 refused, then "
                                                     "alice:{pw}@127.0.0.1:3129 too"),
     None, "fake returned HTTP 500: proxy http://alice:[REDACTED]@127.0.0.1:3128 refused, then "
           "alice:[REDACTED]@127.0.0.1:3129 too"),
    ("upstream type and code", upstream_error(418, "teapot", type="see `http://alice:{pw}@h.example/t`",
                                              code="alice:{pw}@h.example"),
     "alice:[REDACTED]@h.example", "fake returned HTTP 418: teapot"),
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


def test_the_scan_sees_the_errors_the_library_raises(marked_client, fake, scanned_error_texts):
    """The session's scan wraps the type's __init__: instances made in C, blocking or awaited, go through it."""
    before = scanned_error_texts()
    raised(lambda: _norvane.Client("{not json"))
    fake.script(PATH, upstream_error(500, "down"))

    async def awaited():
        return await marked_client.async_chat_completions(request())

    raised(lambda: asyncio.run(awaited()))
    assert scanned_error_texts() - before == 2


# -- every secret the client holds, echoed back in every form ---------------------------------------------------

# (name, what makes the client, the secret, the user name of a user-info, the form of the header that carries it)
SOURCES = [
    ("config key", key_in_config, KEY, None, f"Bearer {KEY}"),
    ("env key", key_in_environment, KEY, None, f"Bearer {KEY}"),
    ("roster base_url password", password_in_roster, PASSWORD, USER, f"Basic {basic(USER, PASSWORD)}"),
    ("config base_url password", password_in_config, PASSWORD, USER, f"Basic {basic(USER, PASSWORD)}"),
    ("proxy password", password_of_the_proxy, PASSWORD, USER, f"Basic {basic(USER, PASSWORD)}"),
]
# (name, the form of (secret, user, header value)); "echoed" is the header as the upstream received it.
FORMS = [
    ("plain", lambda secret, user, header: secret),
    ("percent", lambda secret, user, header: quoted(secret)),
    ("header", lambda secret, user, header: header),  # the bearer token, or the base64 of user:password
    ("echoed", None),
]


def found_text_reply(text):
    body = {"id": "x", "object": "chat.completion", "created": f"your key is {text}", "model": "m", "choices": []}
    return json_reply(json.dumps(body))


# (name, reply carrying `text`, where the record shows it)
PLACES = [
    ("message", lambda text: upstream_error(400, f"you sent {text}"), lambda r: r["error"]["message"]),
    ("headers", lambda text: json_reply(json.dumps({"error": {"message": "denied"}}), status=401,
                                        headers=[["content-type", "application/json"], ["x-request-id", text]]),
     lambda r: r["headers"]["x-request-id"]),
    ("found text", found_text_reply, lambda r: r["error"]["message"]),
]

SECRET_CASES = [
    pytest.param(source, form, place, id=f"{source[0]}-{form[0]}-{place[0]}")
    for source in SOURCES for form in FORMS for place in PLACES
    if not (form[0] == "echoed" and place[0] == "headers")  # the fake echoes into bodies only
]


@pytest.mark.parametrize("source, form, place", SECRET_CASES)
def test_every_held_secret_is_redacted_in_every_form_and_place(fake, tmp_path, monkeypatch, source, form, place):
    _, make, secret, user, header = source
    form_name, form_of = form
    _, reply_of, shown = place
    fake.reset()
    config, header_name = make(fake, tmp_path, monkeypatch)
    client = _norvane.Client(json.dumps(config))
    if form_of is None:
        reply = {**reply_of("{{header:%s}}" % header_name), "echo": True}
    else:
        reply = reply_of(form_of(secret, user, header))
    fake.script(None, reply)
    record = raised(lambda: client.chat_completions(request()))
    [received] = fake.requests()
    assert [v for n, v in received["headers"] if n.lower() == header_name] == [header], "the secret was sent"
    text = json.dumps(record)
    leaked = [f for f in every_form(secret, user) if f in text]
    assert not leaked, text
    assert "[REDACTED]" in shown(record), shown(record)


# A token source and a credentials file's refresh secrets, in a process of their own: the cloud token source is
# the process's, and keeps the credentials it first finds.
CLIENT_SECRET = "cs-Q7x/9+k=Zq"
REFRESH_TOKEN = "1//rt-Q7x+9=Zq"
TOKEN = "ya29.a0Af/B+c=Zq"
FORM_BODY = f"grant_type=refresh_token&client_id=cid&client_secret={quoted(CLIENT_SECRET)}" \
            f"&refresh_token={quoted(REFRESH_TOKEN)}"

# (name, error_description of the token endpoint's refusal, the secret it quotes)
TOKEN_ENDPOINT_ECHOES = [
    ("client_secret plain", f"bad client_secret {CLIENT_SECRET}", CLIENT_SECRET),
    ("client_secret percent", f"bad client_secret {quoted(CLIENT_SECRET)}", CLIENT_SECRET),
    ("refresh_token plain", f"expired {REFRESH_TOKEN}", REFRESH_TOKEN),
    ("refresh_token percent", f"expired {quoted(REFRESH_TOKEN)}", REFRESH_TOKEN),
    ("the form sent", f"could not read {FORM_BODY}", CLIENT_SECRET),
]

CHILD = r"""
import json, os, sys
if os.environ.get("NORVANE_MODULE_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["NORVANE_MODULE_DIR"]))
import _norvane
client = _norvane.Client(sys.argv[1])
out = []
for _ in range(int(sys.argv[3])):
    try:
        client.chat_completions(sys.argv[2])
        out.append(None)
    except _norvane.NorvaneNativeError as error:
        out.append(json.loads(error.args[0]))
print(json.dumps(out))
"""

TOKEN_CASES = [(f"token {f[0]}-{p[0]}", f, p) for f in FORMS for p in PLACES
               if not (f[0] == "echoed" and p[0] == "headers")]


@pytest.fixture(scope="module")
def oauth_records(fake, tmp_path_factory):
    """The records of the token endpoint's refusals, then of the provider's echoes of the token it granted."""
    fake.reset()
    directory = tmp_path_factory.mktemp("oauth")
    credentials = directory / "credentials.json"
    credentials.write_text(json.dumps({"type": "authorized_user", "client_id": "cid", "client_secret": CLIENT_SECRET,
                                       "refresh_token": REFRESH_TOKEN, "token_uri": fake.url + "/token"}))
    roster = write_roster(directory, OAUTH_ROSTER, fake.url + "/v1")
    for _, description, _ in TOKEN_ENDPOINT_ECHOES:
        fake.script("/token", json_reply(json.dumps({"error": "invalid_grant", "error_description": description}),
                                         status=400))
    fake.script("/token", json_reply(json.dumps({"access_token": TOKEN, "expires_in": 3600})))
    for _, (_, form_of), (_, reply_of, _) in TOKEN_CASES:
        if form_of is None:
            fake.script(PATH, {**reply_of("{{header:authorization}}"), "echo": True})
        else:
            fake.script(PATH, reply_of(form_of(TOKEN, None, f"Bearer {TOKEN}")))
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env["GOOGLE_APPLICATION_CREDENTIALS"] = str(credentials)
    count = len(TOKEN_ENDPOINT_ECHOES) + len(TOKEN_CASES)
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps({"specs_path": roster}), request(), str(count)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    records = json.loads(run.stdout)
    requests = fake.requests()
    fake.reset()
    return records, requests


@pytest.mark.parametrize("index", range(len(TOKEN_ENDPOINT_ECHOES)), ids=[c[0] for c in TOKEN_ENDPOINT_ECHOES])
def test_a_token_endpoint_quoting_the_refresh_secrets_shows_none(oauth_records, index):
    records, requests = oauth_records
    _, description, secret = TOKEN_ENDPOINT_ECHOES[index]
    record = records[index]
    assert record["error"]["code"] == "credential_resolution_failed"
    assert "answered HTTP 400: invalid_grant: " in record["error"]["message"]
    text = json.dumps(record)
    for held in (CLIENT_SECRET, REFRESH_TOKEN):
        assert not [f for f in every_form(held) if f in text], text
    assert "[REDACTED]" in record["error"]["message"]
    assert any(r["path"] == "/token" and quoted(CLIENT_SECRET) in r["body"] for r in requests), "the secret was sent"


@pytest.mark.parametrize("index", range(len(TOKEN_CASES)), ids=[c[0] for c in TOKEN_CASES])
def test_a_token_from_the_token_source_is_redacted_in_every_form_and_place(oauth_records, index):
    records, requests = oauth_records
    record = records[len(TOKEN_ENDPOINT_ECHOES) + index]
    _, _, (_, _, shown) = TOKEN_CASES[index]
    text = json.dumps(record)
    assert not [f for f in every_form(TOKEN) if f in text], text
    assert "[REDACTED]" in shown(record), shown(record)
    sent = [v for r in requests if r["path"] == PATH for n, v in r["headers"] if n.lower() == "authorization"]
    assert sent and set(sent) == {f"Bearer {TOKEN}"}


# -- everything else passes through ------------------------------------------------------------------------------

ORDINARY = [
    "POST https://us-east5-aiplatform.googleapis.com/v1/projects/p/locations/us-east5/publishers/anthropic/models/"
    "claude-3-5-sonnet@20240620:rawPredict returned 404",
    "user:bob@example.com may not set the 'user' field",
    "quota window resets at 10:30@UTC; retry after '10' minutes",
    "write to mailto:ops@example.com",
    "see https://status.example.com/x?q=a@b.c",
    "image img:1.2@sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 not found",
    "the model string https://h/models/claude@20241022:rawPredict is not served",
    '{"k":"a:b@c","b":1}',
    "a:b@c 'a' 'b' `a:b@c` <a:b@c>",
    "ask alice@example.com before 10:30 about fake/claude@20240620 (see https://status.example.com/x)",
    "http://alice:other-password@127.0.0.1:3128 is a password the client does not hold",
]


@pytest.mark.parametrize("text", ORDINARY)
def test_upstream_texts_holding_colons_and_at_signs_pass_through_unchanged(marked_client, fake, text):
    fake.script(PATH, json_reply(json.dumps({"error": {"message": text, "type": text, "code": text}}), status=418,
                                 headers=[["content-type", "application/json"], ["x-request-id", text]]))
    record = raised(lambda: marked_client.chat_completions(request()))
    assert record["error"]["message"] == f"fake returned HTTP 418: {text}"
    assert (record["error"]["type"], record["error"]["code"], record["headers"]["x-request-id"]) == (text, text, text)

    fake.script(PATH, found_text_reply(text))
    record = raised(lambda: marked_client.chat_completions(request()))
    assert f"invalid type: string {json.dumps('your key is ' + text)}" in record["error"]["message"]


MODEL_NAMES = ["fake/a:b@c.d", "fake/ollama:llama3@q4", "fake/claude-3-5-sonnet@20240620",
               "https://h/models/claude@20241022:rawPredict"]


def test_model_names_holding_colons_and_at_signs_are_quoted_whole(marked_client, fake):
    for name in MODEL_NAMES:
        record = raised(lambda: marked_client.chat_completions(request(model=name)))
        assert record["error"]["message"] == f"invalid model string '{name}': no registered model spec"


# -- values that are no secrets, and short ones ------------------------------------------------------------------

# Upstream texts holding the letters of the short and placeholder values below, none standing alone.
ORDINARY_WORDS = [
    "ollama returned HTTP 400: model \"llama3\" not found, try pulling it first",
    "ollama/llama3 is not loaded",
    "Incorrect password provided",
    "compass-large is not a model; did you mean compass-small?",
    "passthrough mode is off: bypass the cache with `no-store`",
    "The latest test run failed: testing is disabled",
    "EMPTY_RESPONSE: the model returned an empty message",
    "none of the tools matched; `tool_choice` was \"none\"",
    "Your request passed 3 messages but the model allows 2",
    "Invalid 'messages[0].content': expected a string, got null",
    "attestation failed for contest-2024",
    "please pass `max_tokens` as an integer",
    "model emptyset-7b is unknown",
    "the field `nonexistent` is unknown",
    "latest model: llama3.1-8b-instruct-q4_K_M",
    "rate limit: 10 requests per minute for tier test-free",
    "the r2d2x model and xr2d2 are unknown",
    "Invalid API key provided: sk-proj-****abcd",
]

# (name, what the client is built with): a placeholder key, or a short base_url password.
SHORT_AND_PLACEHOLDER = [
    ("key ollama", lambda url: {"providers": {"fake": {"api_key": "ollama"}}}),
    ("key test", lambda url: {"providers": {"fake": {"api_key": "test"}}}),
    ("key EMPTY", lambda url: {"providers": {"fake": {"api_key": "EMPTY"}}}),
    ("key none", lambda url: {"providers": {"fake": {"api_key": "none"}}}),
    # A short password: redacted only where it stands alone.
    ("base_url password r2d2", lambda url: {"providers": {"fake": {"base_url": url.replace("//", "//u:r2d2@")}}}),
]


@pytest.mark.parametrize("configure", [c[1] for c in SHORT_AND_PLACEHOLDER], ids=[c[0] for c in SHORT_AND_PLACEHOLDER])
def test_ordinary_words_come_through_whatever_short_values_are_configured(fake, tmp_path, configure):
    """Each text comes back byte for byte, in the client configured with the value and in another that holds
    nothing."""
    fake.reset()
    config = {"specs_path": write_roster(tmp_path, ROSTER, fake.url + "/v1")}
    configured = _norvane.Client(json.dumps({**config, **configure(fake.url + "/v1")}))
    other = _norvane.Client(json.dumps({"specs_path": write_roster(tmp_path, ROSTER, fake.url + "/v1")}))
    damaged = []
    for client in (configured, other):
        for text in ORDINARY_WORDS:
            fake.script(PATH, upstream_error(400, text))
            message = raised(lambda: client.chat_completions(request()))["error"]["message"]
            if message != f"fake returned HTTP 400: {text}":
                damaged.append(message)
    assert not damaged
    fake.reset()


# A password is held whatever it says, in a base_url and in a proxy variable: an upstream's echo of it is redacted
# as the word it is.
WEAK_PASSWORDS = ["admin", "password", "changeme", "secret", "root", "guest", "token", "default", "ollama", "none"]


def weak_in_base_url(fake, tmp_path, monkeypatch, password):
    url = f"http://alice:{password}@127.0.0.1:{fake.port}/v1"
    return {"specs_path": write_roster(tmp_path, ROSTER, fake.url + "/v1"), "providers": {"fake": {"base_url": url}}}


def weak_in_proxy(fake, tmp_path, monkeypatch, password):
    monkeypatch.setenv("http_proxy", f"http://alice:{password}@127.0.0.1:{fake.port}")
    return {"specs_path": write_roster(tmp_path, ROSTER, f"http://127.0.0.1:{closed_port()}/v1")}


@pytest.mark.parametrize("password", WEAK_PASSWORDS)
@pytest.mark.parametrize("configure", [weak_in_base_url, weak_in_proxy], ids=["base_url", "proxy"])
def test_a_password_that_looks_like_a_word_is_held(fake, tmp_path, monkeypatch, configure, password):
    fake.reset()
    client = _norvane.Client(json.dumps(configure(fake, tmp_path, monkeypatch, password)))
    fake.script(None, upstream_error(401, f"alice:{password} refused, {basic('alice', password)}"))
    message = raised(lambda: client.chat_completions(request()))["error"]["message"]
    assert message == "fake returned HTTP 401: alice:[REDACTED] refused, [REDACTED]", message
    fake.reset()


# A key copied with blanks around it (a file, an env file) is held as written and as a server reads it.
KEY_BLANKS = [" ", "\t", "  \t"]


@pytest.mark.parametrize("blank", KEY_BLANKS, ids=["space", "tab", "spaces and tab"])
@pytest.mark.parametrize("where", ["configuration", "environment"])
def test_a_key_with_blanks_around_it_is_held_as_a_server_reads_it(fake, tmp_path, monkeypatch, where, blank):
    fake.reset()
    written = blank + KEY + blank
    if where == "configuration":
        config = {"specs_path": write_roster(tmp_path, KEYED_ROSTER, fake.url + "/v1"),
                  "providers": {"fake": {"api_key": written}}}
    else:
        monkeypatch.setenv(KEY_VARIABLE, written)
        config = {"specs_path": write_roster(tmp_path, KEYED_ROSTER, fake.url + "/v1")}
    client = _norvane.Client(json.dumps(config))
    fake.script(None, {**upstream_error(401, "bad key {{header:authorization}} and " + quoted(KEY)), "echo": True})
    record = raised(lambda: client.chat_completions(request()))
    [received] = fake.requests()
    # Sent as written; the server reads it without the blanks after it.
    assert [v for n, v in received["headers"] if n.lower() == "authorization"] == [("Bearer " + written).rstrip()]
    text = json.dumps(record)
    assert not [f for f in every_form(KEY) if f in text], text
    fake.reset()


# -- many secrets held while clients come and go ----------------------------------------------------------------

def test_error_texts_lose_their_keys_while_clients_come_and_go(fake, tmp_path):
    """In a fresh process: error texts on four threads through a client holding many keys, while a fifth thread
    makes and drops clients, each quoted its own key at once; the table's automaton is rebuilt meanwhile."""
    held, cycles = 2000, 40
    fake.reset()
    path = "/many/v1/chat/completions"
    fake.script(path, {**upstream_error(400, "sent {{header:authorization}} with {{content}}"), "echo": True,
                       "repeat": -1})
    roster = tmp_path / "many.yaml"
    roster.write_text(secrets_scenarios.roster(f"{fake.url}/many/v1", held))
    argv = [sys.executable, secrets_scenarios.__file__, str(roster), str(held), str(cycles)]
    out, err, problems = run_child(argv, child_environment(), 120)
    fake.reset()
    problems += [line for line in out.splitlines() if line.startswith("FAIL")][:3]
    assert not problems, f"{problems}\n{out[-1500:]}\n{err[-3000:]}"
    lines = out.splitlines()
    assert lines[-2:] == [f"errors {secrets_scenarios.THREADS * secrets_scenarios.CALLS_PER_THREAD} cycles {cycles}",
                          "done"]


# -- HTML's character references ----------------------------------------------------------------------------------

def reference_chunks(size=120):
    """Every named reference HTML defines (Python's html.entities.html5 is the standard's table), with and without
    the `;` where HTML reads both, in chunks of `size`: each the names and what they stand for."""
    names = sorted(html.entities.html5)
    return [pytest.param(chunk, "".join(html.entities.html5[n] for n in chunk), id=f"{chunk[0]}..{chunk[-1]}")
            for chunk in (names[i:i + size] for i in range(0, len(names), size))]


@pytest.mark.parametrize("names, decoded", reference_chunks())
def test_a_password_written_in_named_references_is_redacted(fake, tmp_path, names, decoded):
    """A base_url password of every character HTML names, echoed by the upstream with each written by its name."""
    password = f"Zq9{decoded}k7W"
    roster = write_roster(tmp_path, ROSTER, f"http://alice:{quoted(password)}@127.0.0.1:{fake.port}/v1")
    client = _norvane.Client(json.dumps({"specs_path": roster}))
    written = "Zq9" + "".join("&" + name for name in names) + "k7W"
    fake.script(PATH, upstream_error(400, f"you sent {written} here"))
    record = raised(lambda: client.chat_completions(request()))
    assert record["error"]["message"] == "fake returned HTTP 400: you sent [REDACTED] here"

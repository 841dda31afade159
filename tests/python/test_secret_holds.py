"""Who holds a secret, and for how long: every call holds its client's secrets and the tokens it sent until its
last text is made, even when the client is dropped first; texts quoting outside words are redacted before they
are cut; a placeholder key is no secret.

Each echoing upstream sends back what the request carried (or the secret itself, in a form it travels in) in an
error's text; a case counts the texts that show the secret in any decodable form (support/secret_echoes.py)."""
import asyncio
import gc
import json
import os
import subprocess
import sys

import pytest

import _norvane
from support import chat
from support.chat import PATH, json_reply, native_error, reply_body, request, stream_request
from support.secret_echoes import (KEY, KEYED_ROSTER, OAUTH_ROSTER, PASSWORD, PROXY_VARIABLES, USER, basic,
                                   key_in_config, key_in_environment, password_in_config, password_in_roster,
                                   password_of_the_proxy, quoted, shown, without_proxy_variables, write_roster)


@pytest.fixture(autouse=True)
def no_proxy_of_the_machine(monkeypatch):
    without_proxy_variables(monkeypatch)


# (name, what makes the client, the secret, the user name when it is a URL's password)
SOURCES = [
    ("config key", key_in_config, KEY, None),
    ("env key", key_in_environment, KEY, None),
    ("roster base_url password", password_in_roster, PASSWORD, USER),
    ("config base_url password", password_in_config, PASSWORD, USER),
    ("proxy password", password_of_the_proxy, PASSWORD, USER),
]

# What the upstream quotes: the header as it received it, or the secret in a form it travels in.
FORMS = [
    ("echoed header", lambda secret, user, header: "{{header:%s}}" % header),
    ("plain", lambda secret, user, header: secret),
    ("percent", lambda secret, user, header: quoted(secret)),
    ("basic", lambda secret, user, header: basic(user, secret) if user else f"Bearer {secret}"),
]


def error_reply(text):
    return json_reply(json.dumps({"error": {"message": f"you sent {text}"}}), status=400, echo=True)


def late_bad_chunk(text):
    """A stream whose first chunk is good and whose second, a moment later, quotes `text` where it cannot be read."""
    bad = json.dumps({"id": "x", "object": "chat.completion.chunk", "created": f"you sent {text}", "model": "m",
                      "choices": []})
    return {**chat.sse_reply("first", done=False, pieces=[{"sleep": 0.2}, {"text": f"data: {bad}\n\n"}]),
            "echo": True}


def dropped(client):
    """Drops the caller's last reference to `client`: only the calls that hold it keep it."""
    del client[:]
    gc.collect()


def whole(client, text):
    return error_reply(text), lambda: client[0].chat_completions(request())


def awaited(method, request_text):
    """An awaitable call made, then its client dropped before it runs."""
    def make(client, text):
        async def call():
            pending = getattr(client[0], method)(request_text)
            dropped(client)
            return await pending
        return error_reply(text), lambda: asyncio.run(call())
    return make


def stream_read(client, text):
    def call():
        stream = client[0].chat_completions_stream(stream_request())
        stream.next()
        dropped(client)
        return stream.next()
    return late_bad_chunk(text), call


CALLS = [("whole", whole), ("awaitable", awaited("async_chat_completions", request())),
         ("awaitable stream", awaited("async_chat_completions_stream", stream_request())), ("stream read", stream_read)]

CASES = [pytest.param(source, form, call, id=f"{source[0]}-{form[0]}-{call[0]}")
         for source in SOURCES for form in FORMS for call in CALLS]


@pytest.mark.parametrize("source, form, call", CASES)
def test_a_call_holds_its_clients_secrets_until_its_text_is_made(fake, tmp_path, monkeypatch, source, form, call):
    _, make, secret, user = source
    fake.reset()
    config, header = make(fake, tmp_path, monkeypatch)
    client = [_norvane.Client(json.dumps(config))]
    reply, run = call[1](client, form[1](secret, user, header))
    fake.script(None, reply)
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        run()
    record = native_error(excinfo)
    [received] = fake.requests()
    sent = [v for n, v in received["headers"] if n.lower() == header]
    assert sent == [f"Basic {basic(USER, PASSWORD)}" if user else f"Bearer {KEY}"], "the secret was sent"
    text = json.dumps(record)
    assert not shown(text, secret, user), text
    assert "[REDACTED]" in text, text


# -- the request id: two headers read as one text ---------------------------------------------------------------

# (name, x-request-id, request-id, the id shown); {key} stands for the key, {head} and {tail} for its halves.
REQUEST_IDS = [
    ("a key split over the two", "{head}", "{tail}", "[REDACTED]"),
    # Not visible ASCII, the first is passed over; the half of the key shown is no secret alone.
    ("the first unreadable", "{head}\u00e9", "{tail}", "{tail}"),
    ("a key whole in the first", "req-{key}", "req-2", "req-[REDACTED]"),
    ("the second alone", None, "req-{key}", "req-[REDACTED]"),
    ("ordinary ids", "req-1", "req-2", "req-1"),
    ("ordinary ids that together look like nothing held", "sk-live-", "other", "sk-live-"),
]


@pytest.mark.parametrize("x_request_id, request_id, expected", [c[1:] for c in REQUEST_IDS],
                         ids=[c[0] for c in REQUEST_IDS])
def test_a_request_id_is_redacted_as_one_text_with_the_other(fake, tmp_path, monkeypatch, x_request_id, request_id,
                                                            expected):
    head, tail = KEY[:8], KEY[8:]
    fill = lambda t: t.format(key=KEY, head=head, tail=tail)
    fake.reset()
    config, _ = key_in_config(fake, tmp_path, monkeypatch)
    client = _norvane.Client(json.dumps(config))
    headers = [["content-type", "application/json"]]
    if x_request_id is not None:
        headers.append(["x-request-id", fill(x_request_id)])
    headers.append(["request-id", fill(request_id)])
    fake.script(PATH, json_reply(json.dumps({"error": {"message": "denied"}}), status=401, headers=headers))
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    record = native_error(excinfo)
    assert record["headers"]["x-request-id"] == fill(expected)
    assert not shown(json.dumps(record), KEY)


# -- a placeholder key is no secret ------------------------------------------------------------------------------

PLACEHOLDER_TEXT = "ollama and the fake say: EMPTY is none of the test keys; see fake/chat"


@pytest.mark.parametrize("key", ["ollama", "EMPTY", "none", "Test", "fake", "FAKE"])
def test_a_placeholder_key_leaves_texts_whole(fake, tmp_path, monkeypatch, key):
    fake.reset()
    config = {"specs_path": write_roster(tmp_path, KEYED_ROSTER, fake.url + "/v1"),
              "providers": {"fake": {"api_key": key}}}
    client = _norvane.Client(json.dumps(config))
    fake.script(PATH, json_reply(json.dumps({"error": {"message": PLACEHOLDER_TEXT}}), status=400))
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    assert native_error(excinfo)["error"]["message"] == f"fake returned HTTP 400: {PLACEHOLDER_TEXT}"
    [received] = fake.requests()
    assert [v for n, v in received["headers"] if n.lower() == "authorization"] == [f"Bearer {key}"]


# -- tokens and the cloud credentials: a process of their own, as the cloud token source is the process's --------

CLIENT_SECRET = "cs-Q7x/9+k=Zq"
TOKENS = [f"ya29.rotated-{i}-Q7x/9+k" for i in range(4)]

CHILD = r"""
import json, os, sys, threading, time
if os.environ.get("NORVANE_MODULE_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["NORVANE_MODULE_DIR"]))
import _norvane
config, request, later = sys.argv[1], sys.argv[2], int(sys.argv[3])

def record(call):
    try:
        call()
        return None
    except _norvane.NorvaneNativeError as error:
        return json.loads(error.args[0])

client = _norvane.Client(config)
out = {"first": record(lambda: client.chat_completions(request))}
if later:
    waiting = {}
    thread = threading.Thread(target=lambda: waiting.update(record=record(lambda: client.chat_completions(request))))
    thread.start()
    time.sleep(0.5)  # its request is out and waits for its reply
    out["later"] = [record(lambda: client.chat_completions(request)) for _ in range(later)]
    thread.join()
    out["waiting"] = waiting["record"]
print(json.dumps(out))
"""


def run_child(env, roster, later):
    env = {**{k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}, **env}
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps({"specs_path": roster}), request(), str(later)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_a_token_stays_held_while_a_request_that_sent_it_waits(fake, tmp_path):
    """A token endpoint's words too long to quote are redacted before they are cut; then three refreshes come
    while a request sent with the first token waits for the reply that echoes it."""
    fake.reset()
    credentials = tmp_path / "credentials.json"
    credentials.write_text(json.dumps({"type": "authorized_user", "client_id": "cid", "client_secret": CLIENT_SECRET,
                                       "refresh_token": "1//rt-Q7x+9=Zq", "token_uri": fake.url + "/token"}))
    description = "x" * 190 + CLIENT_SECRET + " was refused"  # the 200 bytes quoted end inside the secret
    fake.script("/token", json_reply(json.dumps({"error": "invalid_grant", "error_description": description}),
                                     status=400))
    for token in TOKENS:  # each due for refresh at once
        fake.script("/token", json_reply(json.dumps({"access_token": token, "expires_in": 1})))
    fake.script(PATH, {**error_reply("{{header:authorization}}"), "head_delay": 2.0})
    for _ in TOKENS[1:]:
        fake.script(PATH, json_reply(reply_body("ok")))
    out = run_child({"GOOGLE_APPLICATION_CREDENTIALS": str(credentials)},
                    write_roster(tmp_path, OAUTH_ROSTER, fake.url + "/v1"), later=len(TOKENS) - 1)
    sent = [v for r in fake.requests() if r["path"] == PATH for n, v in r["headers"] if n.lower() == "authorization"]
    assert sent == [f"Bearer {t}" for t in TOKENS], "one token per request, each after a refresh"

    refused = out["first"]["error"]["message"]
    assert not shown(refused, CLIENT_SECRET) and CLIENT_SECRET[:4] not in refused, refused
    assert refused.endswith("answered HTTP 400: invalid_grant: " + "x" * 190 + "[REDACTED]…"), refused
    assert out["later"] == [None] * (len(TOKENS) - 1)
    waited = json.dumps(out["waiting"])
    assert out["waiting"]["error"]["message"] == "fake returned HTTP 400: you sent Bearer [REDACTED]", waited
    assert not any(shown(waited, t) for t in TOKENS), waited


def test_the_metadata_host_is_written_without_its_user_info(fake, tmp_path):
    """The fake as the metadata server: it answers the probe, then refuses the token echoing what it was sent."""
    fake.reset()
    fake.script("/computeMetadata/v1/", {"status": 200, "headers": [["metadata-flavor", "Google"]], "body": "ok"})
    fake.script(None, json_reply(json.dumps({"error": "denied", "error_description": "{{header:authorization}}"}),
                                 status=403, echo=True))
    host = f"{USER}:{quoted(PASSWORD)}@127.0.0.1:{fake.port}"
    home = tmp_path / "home"
    home.mkdir()
    out = run_child({"GCE_METADATA_HOST": host, "HOME": str(home), "PATH": str(home)},
                    write_roster(tmp_path, OAUTH_ROSTER, fake.url + "/v1"), later=0)
    message = out["first"]["error"]["message"]
    assert f"the metadata server at `127.0.0.1:{fake.port}` answered HTTP 403: denied: " in message, message
    assert USER not in message and not shown(message, PASSWORD, USER), message
    token_requests = [r for r in fake.requests() if "/token" in r["path"]]
    assert [v for n, v in token_requests[0]["headers"] if n.lower() == "authorization"] == \
        [f"Basic {basic(USER, PASSWORD)}"], "the password was sent"

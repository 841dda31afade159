"""Requests, scripted replies and checks shared by the Python tests of the client."""
import json
import time

import _norvane

MODEL = "fake/chat"
PATH = "/v1/chat/completions"

# One test provider on the fake, serving whole replies and streams; `url` is the fake's address.
ROSTER = """\
providers:
  fake:
    base_url: {url}/v1
    auth: none
    models:
      fake/chat:
        supported_apis:
          - {{api: openai_compat_chat_completions}}
          - {{api: openai_compat_chat_completions_stream}}
"""


def request(content="hi", **fields):
    return json.dumps({"model": MODEL, "messages": [{"role": "user", "content": content}], **fields})


def stream_request(content="hi"):
    return request(content, stream=True)


def reply_body(content, model="upstream-name"):
    return json.dumps({
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 1735689600,
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
    })


def json_reply(body, status=200, **more):
    return {"status": status, "headers": [["content-type", "application/json"]], "body": body, **more}


def chunk(content, model="upstream-name", finish=None):
    return json.dumps({
        "id": "chatcmpl-s",
        "object": "chat.completion.chunk",
        "created": 1735689600,
        "model": model,
        "choices": [{"index": 0, "delta": {"content": content}, "finish_reason": finish}],
    })


def sse_reply(*contents, done=True, pieces=()):
    events = [chunk(c) for c in contents] + (["[DONE]"] if done else [])
    reply = {"sse": events}
    if pieces:
        reply["pieces"] = list(pieces)
    return reply


def paced(contents, gap):
    """A stream whose first chunk comes with the head and every later one `gap` seconds after the one before."""
    pieces = []
    for content in contents[1:]:
        pieces += [{"sleep": gap}, {"text": f"data: {chunk(content)}\n\n"}]
    pieces.append({"text": "data: [DONE]\n\n"})
    return sse_reply(contents[0], done=False, pieces=pieces)


def native_error(excinfo):
    """The OpenAiError record that a NorvaneNativeError carries."""
    assert type(excinfo.value) is _norvane.NorvaneNativeError
    assert len(excinfo.value.args) == 1
    return json.loads(excinfo.value.args[0])


def wait_for(condition, timeout=10.0):
    """Polls `condition` until it holds; a generous bound, not a timing assertion."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        time.sleep(0.01)

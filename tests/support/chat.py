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


# In a reply scripted with echo, stands for the content of the request's last message.
ECHOED = "{{content}}"


def echo_whole(delay=0.0):
    """A whole reply, served for ever, whose content is the request's own message content."""
    return json_reply(reply_body(ECHOED), head_delay=delay, echo=True, repeat=-1)


def echo_stream(chunks, pause):
    """A stream, served for ever, of `chunks` chunks `pause` seconds apart, the k-th one's content `MARKER#k/N`
    where MARKER is the request's message content and N is `chunks`; then [DONE] at once."""
    pieces = []
    for k in range(1, chunks + 1):
        if k > 1:
            pieces.append({"sleep": pause})
        pieces.append({"text": f"data: {chunk(f'{ECHOED}#{k}/{chunks}')}\n\n"})
    pieces.append({"text": "data: [DONE]\n\n"})
    return {"headers": [["content-type", "text/event-stream"]], "pieces": pieces, "echo": True, "repeat": -1}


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

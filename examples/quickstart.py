#!/usr/bin/env python3
"""norvane in one page: one whole reply and one stream.

    python3 examples/quickstart.py                      # against a local fake provider, no key needed
    python3 examples/quickstart.py openai/gpt-4.1-mini  # against the real provider; its key in the environment
                                                        # (here OPENAI_API_KEY, as the roster names it)

Without arguments it starts the project's fake provider on 127.0.0.1, points a one-provider roster file at it
and scripts one reply and one stream, so everything below runs as it would against a real provider.
"""
import json
import os
import sys
import tempfile

import _norvane

LOCAL_MODEL = "local/echo"

LOCAL_ROSTER = """\
providers:
  local:
    base_url: {url}/v1
    auth: none
    models:
      local/echo:
        supported_apis:
          - {{api: openai_compat_chat_completions}}
          - {{api: openai_compat_chat_completions_stream}}
"""


def start_local_provider():
    """Starts the fake provider and scripts one whole reply and one stream; returns it and a roster path."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from support.fake_provider import FakeProvider

    provider = FakeProvider().start()
    reply = {
        "id": "chatcmpl-local",
        "object": "chat.completion",
        "created": 1735689600,
        "model": "echo",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello from the local provider."},
                     "finish_reason": "stop"}],
    }
    provider.script("/v1/chat/completions", {"headers": [["content-type", "application/json"]],
                                             "body": json.dumps(reply)})
    words = ["Streams ", "arrive ", "chunk ", "by ", "chunk."]
    events = [json.dumps({"id": "chatcmpl-local", "object": "chat.completion.chunk", "created": 1735689600,
                          "model": "echo", "choices": [{"index": 0, "delta": {"content": w},
                                                        "finish_reason": None}]}) for w in words]
    provider.script("/v1/chat/completions", {"sse": events + ["[DONE]"]})
    roster = tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False)
    roster.write(LOCAL_ROSTER.format(url=provider.url))
    roster.close()
    return provider, roster.name


def main():
    provider = roster = None
    if len(sys.argv) > 1:
        model, config = sys.argv[1], {}  # the built-in roster; the key comes from the environment
    else:
        provider, roster = start_local_provider()
        model, config = LOCAL_MODEL, {"specs_path": roster}
    try:
        client = _norvane.Client(json.dumps(config))
        messages = [{"role": "user", "content": "Say hello in five words."}]

        # One whole reply. Every failure is a NorvaneNativeError whose text is an OpenAI-style error record.
        try:
            reply = json.loads(client.chat_completions(json.dumps({"model": model, "messages": messages})))
        except _norvane.NorvaneNativeError as error:
            record = json.loads(str(error))
            sys.exit(f"request failed ({record['status']}): {record['error']['message']}")
        print("reply:", reply["choices"][0]["message"]["content"])

        # One stream: next() gives each chunk as JSON text, then None.
        stream = client.chat_completions_stream(json.dumps({"model": model, "messages": messages, "stream": True}))
        while (chunk := stream.next()) is not None:
            choices = json.loads(chunk)["choices"]
            if choices and choices[0]["delta"].get("content"):
                print("chunk:", repr(choices[0]["delta"]["content"]))
    finally:
        if provider is not None:
            provider.stop()
            os.unlink(roster)


if __name__ == "__main__":
    main()

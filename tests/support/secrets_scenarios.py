"""Error texts made on several threads while clients come and go, with many secrets held, run in a fresh process
by tests/python/test_secrets.py.

    python secrets_scenarios.py ROSTER HELD CYCLES

ROSTER names a roster of HELD + 1 providers, `p0` ... and `churn`, all on the test's loopback upstream, which
answers every request with an error quoting the request's Authorization header and its message's content. One
client holds a key for each `p<i>` (so HELD secrets are held, each in its forms) while four threads make calls on
it, each through a random provider, and a fifth makes and drops CYCLES clients, each with a key of its own, and
makes one call on each. Every error text must have lost the key it quotes, sent as a header and in the content
percent-encoded in mixed-case hex, the first text after its client was made included, and must keep the rest.
A failed check prints `FAIL <what>` and exits with status 1; a run that ends well prints its counts, then `done`.
"""
import json
import os
import random
import re
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.child_program import fail, say  # noqa: E402

THREADS = 4
CALLS_PER_THREAD = 60


def key_of(name):
    return f"sk-{name}-Q7x/9+k=Zq"


def roster(base_url, held):
    text = "providers:\n"
    for name in [f"p{i}" for i in range(held)] + ["churn"]:
        text += (f"  {name}:\n"
                 f"    base_url: {base_url}\n"
                 "    auth: none\n"
                 "    models:\n"
                 f"      {name}/chat:\n"
                 "        supported_apis:\n"
                 "          - {api: openai_compat_chat_completions}\n")
    return text


def mixed_case_quote(text):
    """Every byte but the unreserved ones percent-encoded, the escapes' hex digits in upper and lower case."""
    escapes = iter(range(1 << 30))
    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower() if next(escapes) % 2 else m.group(0),
                  urllib.parse.quote(text, safe=""))


def error_text(client, provider):
    import _norvane
    key = key_of(provider)
    request = json.dumps({"model": f"{provider}/chat",
                          "messages": [{"role": "user", "content": f"key {mixed_case_quote(key)} end"}]})
    try:
        client.chat_completions(request)
    except _norvane.NorvaneNativeError as error:
        text = error.args[0]
    else:
        fail(f"a call through {provider} succeeded")
    if key in text or urllib.parse.quote(key, safe="") in text or "Q7x" in text:
        fail(f"the key of {provider} shows: {text}")
    message = json.loads(text)["error"]["message"]
    if message != f"{provider} returned HTTP 400: sent Bearer [REDACTED] with key [REDACTED] end":
        fail(f"the text through {provider} is not the upstream's with its key redacted: {message}")


def main(roster_path, held, cycles):
    import _norvane
    providers = {f"p{i}": {"api_key": key_of(f"p{i}")} for i in range(held)}
    holder = _norvane.Client(json.dumps({"specs_path": roster_path, "providers": providers}))
    errors = [0] * THREADS

    def caller(index):
        chooser = random.Random(index)
        for _ in range(CALLS_PER_THREAD):
            error_text(holder, f"p{chooser.randrange(held)}")
            errors[index] += 1

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for cycle in range(cycles):
        name = f"churn{cycle}"
        client = _norvane.Client(json.dumps({"specs_path": roster_path,
                                             "providers": {"churn": {"api_key": key_of(name)}}}))
        # The first text after the client was made: its key was held a moment ago.
        key = key_of(name)
        request = json.dumps({"model": "churn/chat", "messages": [{"role": "user", "content": "x"}]})
        try:
            client.chat_completions(request)
            fail("a churn call succeeded")
        except _norvane.NorvaneNativeError as error:
            if key in error.args[0] or "[REDACTED]" not in error.args[0]:
                fail(f"the new client's key shows: {error.args[0]}")
        del client
    for thread in threads:
        thread.join()
    say(f"errors {sum(errors)} cycles {cycles}")
    say("done")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))

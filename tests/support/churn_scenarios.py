"""Many threads making blocking calls on one client, each run in a fresh process by tests/python/test_churn.py.

    python churn_scenarios.py SCENARIO ROSTER RUN

ROSTER names the roster file for this run (roster() below), on the test's loopback provider, which echoes each
request's message content: a whole reply carries it as its content; a stream of model `stream<N>/chat` sends N
chunks STREAM_PAUSE seconds apart, the k-th with the content `MARKER#k/N`. Every thread asks with a marker of its
own and checks that the reply it gets is the one to its request.

Blocking calls run on the calling thread, which is handed what the runtime's workers finish for it; a thread
that ends at once after its call returns must leave nothing behind that a worker is still using.

RUN, the run's index, shifts which thread makes which kind of call. `_norvane` must be importable (PYTHONPATH);
this module does not import it until a scenario runs, so exit_scenarios.py can use the call helpers below
without changing the order of the exit handlers. A failed check prints `FAIL <what>` and exits with status 1; a
scenario that ends well prints `done` last.
"""
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.child_program import client_from, fail, say  # noqa: E402

THREADS = 16
ROUNDS = 200  # of THREADS short-lived threads
CALLS_PER_THREAD = 150  # of each long-lived thread
STREAM_PAUSE = 0.002

WHOLE_MODEL = "whole/chat"
# Streams of 1, 2 and 3 chunks, one provider each, so the reader knows how many to expect.
STREAM_CHUNKS = (1, 2, 3)
# Where the requests of each model arrive, below the run's own prefix.
WHOLE_PATH = "/whole/v1/chat/completions"
STREAM_PATHS = {n: f"/stream{n}/v1/chat/completions" for n in STREAM_CHUNKS}
# The kinds of call, by index: a whole call, then a stream of each length.
KINDS = (0,) + STREAM_CHUNKS


def roster(base_url):
    """The per-run roster text: `base_url` is the loopback provider's address with the run's own prefix."""
    providers = [("whole", WHOLE_MODEL, "openai_compat_chat_completions")]
    providers += [(f"stream{n}", f"stream{n}/chat", "openai_compat_chat_completions_stream") for n in STREAM_CHUNKS]
    text = "providers:\n"
    for name, model, api in providers:
        text += (f"  {name}:\n"
                 f"    base_url: {base_url}/{name}/v1\n"
                 "    auth: none\n"
                 "    models:\n"
                 f"      {model}:\n"
                 "        supported_apis:\n"
                 f"          - {{api: {api}}}\n")
    return text


def call(client, marker, kind):
    """One blocking call of `kind` (0: whole, else a stream of that many chunks read to its end by next()),
    checked against `marker`: fails the program on any other reply, an error included."""
    try:
        if kind == 0:
            request = {"model": WHOLE_MODEL, "messages": [{"role": "user", "content": marker}]}
            reply = json.loads(client.chat_completions(json.dumps(request)))
            got, expected = reply["choices"][0]["message"]["content"], marker
        else:
            request = {"model": f"stream{kind}/chat", "messages": [{"role": "user", "content": marker}],
                       "stream": True}
            stream = client.chat_completions_stream(json.dumps(request))
            got = []
            while (chunk := stream.next()) is not None:
                got.append(json.loads(chunk)["choices"][0]["delta"].get("content"))
            expected = [f"{marker}#{k}/{kind}" for k in range(1, kind + 1)]
    except Exception as error:  # noqa: BLE001 - any error fails the run, with its text
        fail(f"{marker} (kind {kind}): {type(error).__name__}: {error}")
    if got != expected:
        fail(f"{marker} (kind {kind}): expected {expected!r}, got {got!r}")


def kind_of(run, *indices):
    return KINDS[(run + sum(indices)) % len(KINDS)]


def run_together(threads):
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def short_lived_threads(roster_path, run):
    """ROUNDS rounds of THREADS threads on one client, each making one call and ending at once."""
    client = client_from(roster_path)
    for r in range(ROUNDS):
        run_together([threading.Thread(target=call, args=(client, f"s{run}.{r}.{i}", kind_of(run, r, i)))
                      for i in range(THREADS)])
    say(f"calls {ROUNDS * THREADS}")
    say("done")


def long_lived_threads(roster_path, run):
    """THREADS threads on one client, started together, each making CALLS_PER_THREAD calls of mixed kinds."""
    client = client_from(roster_path)
    start = threading.Barrier(THREADS)

    def work(i):
        start.wait()
        for k in range(CALLS_PER_THREAD):
            call(client, f"l{run}.{i}.{k}", kind_of(run, i, k // 2))

    run_together([threading.Thread(target=work, args=(i,)) for i in range(THREADS)])
    say(f"calls {THREADS * CALLS_PER_THREAD}")
    say("done")


SCENARIOS = {f.__name__: f for f in (short_lived_threads, long_lived_threads)}

if __name__ == "__main__":
    name, roster_arg, run_arg = sys.argv[1:4]
    SCENARIOS[name](roster_arg, int(run_arg))

"""Programs that build clients over trust store files, each run in a fresh process by
tests/python/test_trust_files.py (and by hand, for figures).

    python trust_scenarios.py SCENARIO DIR [ARG...]

The program makes its own throw-away CAs (support.tls) in DIR and serves HTTPS on loopback with certificates they
sign (support.fake_provider, replies echoing the request's content). Each scenario prints lines the test checks,
`FAIL <what>` for a failed check (and exits with status 1), and `done` last when it ends well. `_norvane` must be
importable (PYTHONPATH).

  churn COUNT [AT...]  COUNT CA files, each a copy of the system's bundle with the test CA added, each named by
                       SSL_CERT_FILE for one client that makes one call and is dropped, the file then deleted.
                       Prints `before rss_kib=... heap_kib=...` after a first such client, and the same as
                       `after N ...` once N files have been used (each N of AT, and COUNT).
  rewrite ROUNDS GAP   one CA file rewritten in place ROUNDS times, its size kept, alternating between two CAs;
                       each rewrite GAP milliseconds after a client was built over the previous content, and
                       followed at once by a new client calling the server the new CA signed. Prints
                       `round I trusted` or `round I refused` for each, then `missed M of ROUNDS`.
  directory CHANGE     a client built with SSL_CERT_DIR naming the CA's directory, which is then changed
                       (`fifo`: the CA's entry replaced by a FIFO; `emptied`: every entry removed) before the
                       client's first call, made with a timeout of TIMEOUT_SECS. Prints `call trusted` or
                       `call refused`, and the call's duration as `took S`.
  exit FIRST KIND RUN  ends while clients over trust files are built, or were just dropped, in the scenario
                       KIND: `daemons` (daemon threads build and drop clients in a loop, over a few copies of the
                       system's bundle in turn, so that files are parsed and stores freed as the process exits)
                       or `dropped` (50 clients, over as many copies, dropped just before the end). FIRST says who
                       initialises OpenSSL: `python` (the ssl module, before _norvane is imported, which has
                       OpenSSL free its state at exit) or `module`. RUN shifts the moment of the exit. Prints
                       `exiting` last; the exit that follows must neither crash nor hang.
"""
import gc
import itertools
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.bounds_scenarios import heap_in_use_kib, resident_kib  # noqa: E402
from support.chat import ROSTER, echo_whole, request  # noqa: E402
from support.child_program import client_from, fail, say  # noqa: E402
from support.fake_provider import FakeProvider  # noqa: E402
from support.tls import make_authority  # noqa: E402

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# What a call over a CA file that does not vouch for the server fails with (curl's text, then ours).
UNTRUSTED = "SSL certificate problem"


def authority_in(directory):
    os.makedirs(directory)
    return make_authority(directory)


def serving(authority):
    provider = FakeProvider(ssl_context=authority.server_context()).start()
    provider.script(None, echo_whole())
    return provider


def roster_for(directory, name, provider):
    path = os.path.join(directory, f"{name}.yaml")
    with open(path, "w") as out:
        out.write(ROSTER.format(url=provider.url))
    return path


def call(roster, ca_file, marker):
    """`trusted` or `refused`: one call of a client built with SSL_CERT_FILE naming `ca_file`."""
    import _norvane
    os.environ["SSL_CERT_FILE"] = ca_file
    try:
        client = client_from(roster)
    finally:
        del os.environ["SSL_CERT_FILE"]
    try:
        reply = json.loads(client.chat_completions(request(marker)))
    except _norvane.NorvaneNativeError as error:
        text = json.loads(error.args[0])["error"]["message"]
        if UNTRUSTED not in text:
            fail(f"the call failed otherwise: {text}")
        return "refused"
    if reply["choices"][0]["message"]["content"] != marker:
        fail(f"the reply was not the call's own: {reply}")
    return "trusted"


def held():
    gc.collect()
    return f"rss_kib={resident_kib()} heap_kib={heap_in_use_kib()}"


def churn(directory, count, marks):
    authority = authority_in(os.path.join(directory, "ca"))
    bundle = b""
    if os.path.exists(SYSTEM_BUNDLE):
        with open(SYSTEM_BUNDLE, "rb") as system:
            bundle = system.read()
    with open(authority.ca_file, "rb") as ca:
        bundle += ca.read()
    provider = serving(authority)
    roster = roster_for(directory, "roster", provider)
    marks = sorted(set(marks) | {count})

    def use(name):
        path = os.path.join(directory, name)
        with open(path, "wb") as out:
            out.write(bundle)
        if call(roster, path, name) != "trusted":
            fail(f"a client over {name} did not trust the server")
        os.remove(path)

    use("warm-up.pem")
    say(f"before {held()}")
    for i in range(1, count + 1):
        use(f"ca-{i}.pem")
        if i in marks:
            say(f"after {i} {held()}")
    provider.stop()


def rewrite(directory, rounds, gap_ms):
    authorities = [authority_in(os.path.join(directory, name)) for name in ("ca-a", "ca-b")]
    providers = [serving(a) for a in authorities]
    rosters = [roster_for(directory, f"roster-{i}", p) for i, p in enumerate(providers)]
    texts = []
    for authority in authorities:
        with open(authority.ca_file, "rb") as ca:
            texts.append(ca.read())
    # Padded to one size with a comment line, so that a rewrite keeps the size.
    size = max(len(t) for t in texts) + 8
    texts = [t + b"#" + b"x" * (size - len(t) - 2) + b"\n" for t in texts]
    path = os.path.join(directory, "trusted.pem")

    def write_in_place(text):
        with open(path, "r+b" if os.path.exists(path) else "wb") as out:
            out.write(text)
            out.truncate()

    write_in_place(texts[0])
    if call(rosters[0], path, "first") != "trusted":
        fail("the first client did not trust its server")
    missed = 0
    for i in range(1, rounds + 1):
        time.sleep(gap_ms / 1000)
        now = i % 2
        write_in_place(texts[now])
        outcome = call(rosters[now], path, f"round-{i}")
        missed += outcome == "refused"
        say(f"round {i} {outcome}")
    say(f"missed {missed} of {rounds}")
    for p in providers:
        p.stop()


TIMEOUT_SECS = 5


def changed_directory(directory, change):
    import _norvane
    authority = authority_in(os.path.join(directory, "ca"))
    provider = serving(authority)
    roster = roster_for(directory, "roster", provider)
    os.environ.pop("SSL_CERT_FILE", None)
    os.environ["SSL_CERT_DIR"] = authority.ca_dir
    try:
        client = client_from(roster)
    finally:
        del os.environ["SSL_CERT_DIR"]
    hashed = [name for name in os.listdir(authority.ca_dir) if name.endswith(".0")]
    if not hashed:
        fail(f"no hashed entry in {os.listdir(authority.ca_dir)}")
    for name in os.listdir(authority.ca_dir):
        os.remove(os.path.join(authority.ca_dir, name))
    if change == "fifo":
        for name in hashed:
            os.mkfifo(os.path.join(authority.ca_dir, name))
    elif change != "emptied":
        fail(f"no change {change}")
    start = time.monotonic()
    try:
        reply = json.loads(client.chat_completions(request("after", timeout_secs=TIMEOUT_SECS)))
        outcome = "trusted" if reply["choices"][0]["message"]["content"] == "after" else f"answered {reply}"
    except _norvane.NorvaneNativeError as error:
        outcome = "refused: " + json.loads(error.args[0])["error"]["message"]
    say(f"call {outcome}")
    say(f"took {time.monotonic() - start:.3f}")
    provider.stop()


EXIT_DAEMONS = 4
EXIT_FILES = 6  # more than the trust cache keeps, so that files keep being parsed and stores freed
EXIT_DROPPED = 50


def exit_while_building(directory, first, kind, run):
    if first == "python":
        import ssl
        ssl.create_default_context()  # OpenSSL initialised, its exit-time cleanup registered
    elif first != "module":
        fail(f"no first {first}")
    bundle = b""
    if os.path.exists(SYSTEM_BUNDLE):
        with open(SYSTEM_BUNDLE, "rb") as system:
            bundle = system.read()
    else:
        with open(authority_in(os.path.join(directory, "ca")).ca_file, "rb") as ca:
            bundle = ca.read()
    count = EXIT_FILES if kind == "daemons" else EXIT_DROPPED
    paths = [os.path.join(directory, f"ca-{i}.pem") for i in range(count)]
    for path in paths:
        with open(path, "wb") as out:
            out.write(bundle)
    roster_path = os.path.join(directory, "roster.yaml")
    with open(roster_path, "w") as out:
        out.write(ROSTER.format(url="http://127.0.0.1:9"))
    import threading

    import _norvane
    config = json.dumps({"specs_path": roster_path})
    # Set before any thread builds: later values replace it in place, and a build reads whichever it finds.
    os.environ["SSL_CERT_FILE"] = paths[0]

    def build(path):
        os.environ["SSL_CERT_FILE"] = path
        return _norvane.Client(config)

    if kind == "daemons":
        def work(i):
            for k in itertools.count(i):
                client = build(paths[k % len(paths)])
                del client

        for i in range(EXIT_DAEMONS):
            threading.Thread(target=work, args=(i,), daemon=True).start()
        time.sleep(0.05 + 0.01 * (run % 10))
    elif kind == "dropped":
        clients = [build(path) for path in paths]
        del clients
    else:
        fail(f"no kind {kind}")
    say("exiting")


def main():
    scenario, directory, *args = sys.argv[1:]
    os.environ.pop("SSL_CERT_DIR", None)
    if scenario == "churn":
        churn(directory, int(args[0]), [int(a) for a in args[1:]])
    elif scenario == "rewrite":
        rewrite(directory, int(args[0]), float(args[1]))
    elif scenario == "directory":
        changed_directory(directory, args[0])
    elif scenario == "exit":
        exit_while_building(directory, args[0], args[1], int(args[2]))
        return  # `exiting` is the last line: the exit itself is under test
    else:
        fail(f"no scenario {scenario}")
    say("done")


if __name__ == "__main__":
    main()

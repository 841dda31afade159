#!/usr/bin/env python3
"""End-to-end comparison of norvane with the openai SDK and raw HTTP clients, over loopback, in one run.

One nginx on 127.0.0.1, started here with its own temporary configuration, serves a canned chat-completions
reply under /whole/v1 and a canned SSE stream of --stream-events chunks under /stream/v1 (POST is turned into
the static file through `error_page 405 =200`). Every round measures, with the contenders in rotated order:

  blocking  time per call: norvane `Client.chat_completions`, the SDK's `OpenAI(...).chat.completions.create`,
            and a floor of raw pycurl posting the same body over one reused handle;
  async     throughput of --concurrency callers: norvane `async_chat_completions`, `AsyncOpenAI`, raw aiohttp;
  stream    time per chunk: norvane `ChatStream.next` (also with each chunk json-decoded, for information),
            the SDK's stream iteration.

Each round's ratios are paired in time, so the table shows the median ratio over the rounds with its range: the
machine is shared and noisy, and a slow moment then weighs on both sides of a ratio alike. Last, two fresh
processes that import only _norvane make --memory-calls calls (blocking, then awaitable) and report their
resident memory after --memory-baseline calls and at the end.

What it needs is installed when missing: nginx from Debian (apt-get), and openai, pycurl and aiohttp from PyPI
(bench/e2e_requirements.txt) into a venv under a temporary directory, removed afterwards (--no-venv installs
them into this interpreter instead). `_norvane` is the installed module, or the one in NORVANE_MODULE_DIR /
--module-dir (a CMake build tree configured with -DNORVANE_PYTHON=ON, best with -DCMAKE_BUILD_TYPE=Release).

    python3 bench/e2e.py --quick      # small counts, about a minute
    python3 bench/e2e.py              # the full run
"""
import argparse
import asyncio
import gc
import importlib.util
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REQUIREMENTS = os.path.join(HERE, "e2e_requirements.txt")
PEERS = ("openai", "pycurl", "aiohttp")
IN_VENV = "NORVANE_E2E_IN_VENV"

UPSTREAM_MODEL = "chat"
WHOLE_MODEL = "whole/chat"
STREAM_MODEL = "stream/chat"
MESSAGES = [{"role": "user", "content": "Say something short."}]
REPLY_TEXT = "Here is a short reply from the canned server."

ROSTER = """\
providers:
  whole:
    base_url: {url}/whole/v1
    auth: none
    models:
      whole/chat:
        model: chat
        supported_apis:
          - {{api: openai_compat_chat_completions}}
  stream:
    base_url: {url}/stream/v1
    auth: none
    models:
      stream/chat:
        model: chat
        supported_apis:
          - {{api: openai_compat_chat_completions_stream}}
"""

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes {workers};
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/client_body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 300s;
    keepalive_requests 100000000;
    open_file_cache max=16 inactive=300s;
    types {{ }}
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {www};
        # A POST to a static file is answered 405; turn that into the file itself.
        error_page 405 =200 $uri;
        location /whole/ {{ default_type application/json; }}
        location /stream/ {{ default_type text/event-stream; }}
    }}
}}
"""


# --------------------------------------------------------------------------------------------- installing


def log(message):
    print(message, file=sys.stderr, flush=True)


def find_nginx():
    for candidate in (shutil.which("nginx"), "/usr/sbin/nginx"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def ensure_nginx():
    found = find_nginx()
    if found:
        return found
    prefix = [] if os.geteuid() == 0 else (["sudo", "-n"] if shutil.which("sudo") else None)
    if prefix is None:
        raise SystemExit("nginx is missing and this is not root: install the Debian package nginx first")
    log("installing nginx from Debian (apt-get)")
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    subprocess.run(prefix + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(prefix + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "nginx"],
                   check=True, env=env)
    found = find_nginx()
    if not found:
        raise SystemExit("apt-get installed nginx but no nginx binary was found")
    return found


def missing_peers():
    return [name for name in PEERS if importlib.util.find_spec(name) is None]


def pip_install(python):
    subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "--root-user-action=ignore", "-r", REQUIREMENTS], check=True)


def rerun_in_venv():
    """Creates a venv that still sees this interpreter's packages (so `_norvane`), installs the peers into it
    and runs this script there; the venv is removed afterwards. Returns the child's exit status."""
    venv = tempfile.mkdtemp(prefix="norvane-e2e-venv-")
    try:
        log(f"installing {', '.join(missing_peers())} from PyPI into a temporary venv ({venv})")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        pip_install(python)
        child = subprocess.Popen([python, os.path.abspath(__file__), *sys.argv[1:]],
                                 env={**os.environ, IN_VENV: "1"})
        try:
            return child.wait()
        finally:
            if child.poll() is None:  # we were interrupted: pass it on and let the child clean up
                child.send_signal(signal.SIGINT)
                try:
                    child.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
    finally:
        shutil.rmtree(venv, ignore_errors=True)


# ----------------------------------------------------------------------------------------- canned server


def reply_body():
    return json.dumps({
        "id": "chatcmpl-bench",
        "object": "chat.completion",
        "created": 1735689600,
        "model": UPSTREAM_MODEL,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": REPLY_TEXT},
                     "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 12, "completion_tokens": 10, "total_tokens": 22},
    }).encode()


def chunk_event(index, delta, finish):
    chunk = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1735689600,
             "model": UPSTREAM_MODEL, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return f"data: {json.dumps(chunk)}\n\n"


def stream_body(events):
    parts = [chunk_event(0, {"role": "assistant", "content": ""}, None)]
    parts += [chunk_event(i, {"content": f"word{i} "}, None) for i in range(1, events - 1)]
    parts.append(chunk_event(events - 1, {}, "stop"))
    parts.append("data: [DONE]\n\n")
    return "".join(parts).encode()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """nginx in the foreground as our child, in its own process group, with everything under `tmp`."""

    def __init__(self, binary, tmp, stream_events, workers):
        self.binary, self.tmp, self.stream_events, self.workers = binary, tmp, stream_events, workers
        self.process = None
        self.port = None

    def start(self):
        www = os.path.join(self.tmp, "www")
        for prefix, body in (("whole", reply_body()), ("stream", stream_body(self.stream_events))):
            directory = os.path.join(www, prefix, "v1", "chat")
            os.makedirs(directory)
            with open(os.path.join(directory, "completions"), "wb") as out:
                out.write(body)
        # The workers drop root; they must still reach the files.
        for root, dirs, files in os.walk(self.tmp):
            os.chmod(root, 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        self.port = free_port()
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, "w") as out:
            out.write(NGINX_CONF.format(workers=self.workers, tmp=self.tmp, port=self.port, www=www))
        self.process = subprocess.Popen(
            [self.binary, "-p", self.tmp, "-c", conf, "-e", os.path.join(self.tmp, "error.log")],
            stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"nginx exited with {self.process.returncode}: {self.error_log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"nginx did not listen on 127.0.0.1:{self.port}: {self.error_log()}")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def error_log(self):
        try:
            with open(os.path.join(self.tmp, "error.log")) as text:
                return text.read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        group = self.process.pid  # its own session: the group holds the master and its workers
        try:
            os.killpg(group, signal.SIGTERM)
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(group, signal.SIGKILL)
            self.process.wait()
        except ProcessLookupError:
            pass
        try:  # workers that outlived their master
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass


# ------------------------------------------------------------------------------------------ contenders


class Contenders:
    def __init__(self, args, url, roster):
        import _norvane
        import openai
        import pycurl

        self.args = args
        self.url = url
        self.norvane = _norvane.Client(json.dumps({"specs_path": roster}))
        self.whole_request = json.dumps({"model": WHOLE_MODEL, "messages": MESSAGES})
        self.stream_request = json.dumps({"model": STREAM_MODEL, "messages": MESSAGES, "stream": True})
        # The floor posts what the SDK and norvane send upstream: the upstream model's name.
        self.upstream_body = json.dumps({"model": UPSTREAM_MODEL, "messages": MESSAGES}).encode()
        self.sdk = openai.OpenAI(base_url=f"{url}/whole/v1", api_key="unused", max_retries=0)
        self.sdk_stream = openai.OpenAI(base_url=f"{url}/stream/v1", api_key="unused", max_retries=0)
        self.curl = pycurl.Curl()
        self.curl.setopt(pycurl.URL, f"{url}/whole/v1/chat/completions")
        self.curl.setopt(pycurl.NOSIGNAL, 1)
        self.curl.setopt(pycurl.HTTPHEADER, ["Content-Type: application/json", "Accept: application/json",
                                             "Expect:"])
        self.curl.setopt(pycurl.POSTFIELDS, self.upstream_body)
        self.pycurl = pycurl
        self.loop = asyncio.new_event_loop()
        self.async_sdk = None
        self.aiohttp_session = None
        self.loop.run_until_complete(self._open_async())

    async def _open_async(self):
        import aiohttp
        import openai

        self.async_sdk = openai.AsyncOpenAI(base_url=f"{self.url}/whole/v1", api_key="unused", max_retries=0)
        self.aiohttp_session = aiohttp.ClientSession(
            connector=aiohttp.TCPConnector(limit=self.args.concurrency))

    def close(self):
        async def shut():
            if self.async_sdk is not None:
                await self.async_sdk.close()
            if self.aiohttp_session is not None:
                await self.aiohttp_session.close()
        try:
            self.loop.run_until_complete(shut())
        finally:
            self.loop.close()
            self.sdk.close()
            self.sdk_stream.close()
            self.curl.close()

    # One call of each, checked: a contender that fails or answers wrongly must not be timed.
    def check(self):
        reply = json.loads(self.norvane.chat_completions(self.whole_request))
        assert reply["choices"][0]["message"]["content"] == REPLY_TEXT, reply
        sdk_reply = self.sdk.chat.completions.create(model=UPSTREAM_MODEL, messages=MESSAGES)
        assert sdk_reply.choices[0].message.content == REPLY_TEXT, sdk_reply
        body = self.curl_post()
        assert self.curl.getinfo(self.pycurl.RESPONSE_CODE) == 200
        assert json.loads(body)["choices"][0]["message"]["content"] == REPLY_TEXT

        async def one_each():
            mine = json.loads(await self.norvane.async_chat_completions(self.whole_request))
            theirs = await self.async_sdk.chat.completions.create(model=UPSTREAM_MODEL, messages=MESSAGES)
            raw = json.loads(await self.aiohttp_post())
            return mine, theirs, raw
        mine, theirs, raw = self.loop.run_until_complete(one_each())
        assert mine["choices"][0]["message"]["content"] == REPLY_TEXT
        assert theirs.choices[0].message.content == REPLY_TEXT
        assert raw["choices"][0]["message"]["content"] == REPLY_TEXT

        stream = self.norvane.chat_completions_stream(self.stream_request)
        texts = []
        while (chunk := stream.next()) is not None:
            texts.append(json.loads(chunk)["choices"][0]["delta"].get("content") or "")
        sdk_texts = [c.choices[0].delta.content or "" for c in
                     self.sdk_stream.chat.completions.create(model=UPSTREAM_MODEL, messages=MESSAGES,
                                                             stream=True)]
        assert len(texts) == len(sdk_texts) == self.args.stream_events, (len(texts), len(sdk_texts))
        assert texts == sdk_texts

    def curl_post(self):
        from io import BytesIO
        buffer = BytesIO()
        self.curl.setopt(self.pycurl.WRITEDATA, buffer)
        self.curl.perform()
        return buffer.getvalue()

    async def aiohttp_post(self):
        async with self.aiohttp_session.post(f"{self.url}/whole/v1/chat/completions", data=self.upstream_body,
                                             headers={"Content-Type": "application/json"}) as response:
            body = await response.read()
            if response.status != 200:
                raise RuntimeError(f"aiohttp: status {response.status}")
            return body

    # Blocking: seconds per call.
    def blocking(self, name, calls):
        if name == "norvane":
            call, request = self.norvane.chat_completions, self.whole_request
            start = time.perf_counter()
            for _ in range(calls):
                call(request)
        elif name == "openai":
            create = self.sdk.chat.completions.create
            start = time.perf_counter()
            for _ in range(calls):
                create(model=UPSTREAM_MODEL, messages=MESSAGES)
        else:
            post = self.curl_post
            start = time.perf_counter()
            for _ in range(calls):
                post()
        return (time.perf_counter() - start) / calls

    # Async: calls per second with `concurrency` callers each making its share in turn.
    def concurrent(self, name, calls):
        each = max(1, calls // self.args.concurrency)
        if name == "norvane":
            call, request = self.norvane.async_chat_completions, self.whole_request

            async def caller():
                for _ in range(each):
                    await call(request)
        elif name == "openai":
            create = self.async_sdk.chat.completions.create

            async def caller():
                for _ in range(each):
                    await create(model=UPSTREAM_MODEL, messages=MESSAGES)
        else:
            post = self.aiohttp_post

            async def caller():
                for _ in range(each):
                    await post()

        async def run():
            start = time.perf_counter()
            await asyncio.gather(*(caller() for _ in range(self.args.concurrency)))
            return time.perf_counter() - start
        return each * self.args.concurrency / self.loop.run_until_complete(run())

    # Stream: seconds per chunk, opening included, over whole streams.
    def streaming(self, name, streams):
        chunks = 0
        start = time.perf_counter()
        for _ in range(streams):
            if name == "openai":
                for _ in self.sdk_stream.chat.completions.create(model=UPSTREAM_MODEL, messages=MESSAGES,
                                                                 stream=True):
                    chunks += 1
            else:
                stream = self.norvane.chat_completions_stream(self.stream_request)
                read = stream.next
                if name == "norvane":
                    while read() is not None:
                        chunks += 1
                else:
                    loads = json.loads
                    while (text := read()) is not None:
                        loads(text)
                        chunks += 1
        elapsed = time.perf_counter() - start
        if chunks != streams * self.args.stream_events:
            raise RuntimeError(f"{name}: {chunks} chunks, expected {streams * self.args.stream_events}")
        return elapsed / chunks


# -------------------------------------------------------------------------------------------- memory


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def memory_child(mode, roster, baseline, total):
    """Runs in a fresh process that imports only _norvane: prints the RSS checkpoints as JSON."""
    import _norvane

    client = _norvane.Client(json.dumps({"specs_path": roster}))
    request = json.dumps({"model": WHOLE_MODEL, "messages": MESSAGES})
    marks = sorted({baseline, *(total * k // 4 for k in (1, 2, 3)), total} - {0})
    marks = [m for m in marks if m >= baseline]
    points = {}
    done = 0
    if mode == "blocking":
        call = client.chat_completions
        for mark in marks:
            for _ in range(mark - done):
                call(request)
            done = mark
            gc.collect()
            points[mark] = rss_bytes()
    else:
        call = client.async_chat_completions
        width = 256

        async def run():
            nonlocal done
            for mark in marks:
                while done < mark:
                    n = min(width, mark - done)
                    await asyncio.gather(*(call(request) for _ in range(n)))
                    done += n
                gc.collect()
                points[mark] = rss_bytes()
        asyncio.run(run())
    print(json.dumps(points))


def measure_memory(mode, roster, baseline, total):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", mode, roster,
                          str(baseline), str(total)], check=True, capture_output=True, text=True)
    return {int(k): v for k, v in json.loads(out.stdout.strip().splitlines()[-1]).items()}


# -------------------------------------------------------------------------------------------- report


def rotated(names, by):
    by %= len(names)
    return names[by:] + names[:by]


def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt_time(seconds):
    return f"{seconds * 1e6:9.1f} µs" if seconds < 1e-3 else f"{seconds * 1e3:9.2f} ms"


def run(args):
    import _norvane

    log(f"_norvane {_norvane.version()} from {_norvane.__file__}")
    nginx_binary = ensure_nginx()
    tmp = tempfile.mkdtemp(prefix="norvane-e2e-")
    nginx = Nginx(nginx_binary, tmp, args.stream_events, args.nginx_workers)
    contenders = None
    try:
        nginx.start()
        log(f"nginx on {nginx.url}")
        roster = os.path.join(tmp, "roster.yaml")
        with open(roster, "w") as out:
            out.write(ROSTER.format(url=nginx.url))
        os.chmod(roster, 0o644)
        contenders = Contenders(args, nginx.url, roster)
        contenders.check()
        # Warm every path once at a small size: connections, imports, first-call caches.
        for name in ("norvane", "openai", "pycurl"):
            contenders.blocking(name, 50)
        for name in ("norvane", "openai", "aiohttp"):
            contenders.concurrent(name, args.concurrency)

        blocking = {n: [] for n in ("norvane", "openai", "pycurl")}
        concurrent = {n: [] for n in ("norvane", "openai", "aiohttp")}
        stream = {n: [] for n in ("norvane", "norvane+loads", "openai")}
        for r in range(args.rounds):
            for name in rotated(list(blocking), r):
                blocking[name].append(contenders.blocking(name, args.blocking_calls))
            for name in rotated(list(concurrent), r):
                concurrent[name].append(contenders.concurrent(name, args.async_calls))
            for name in rotated(list(stream), r):
                stream[name].append(contenders.streaming(name, args.streams))
            log(f"round {r + 1}/{args.rounds}: blocking norvane {fmt_time(blocking['norvane'][-1]).strip()}, "
                f"async norvane {concurrent['norvane'][-1]:,.0f}/s, "
                f"stream norvane {fmt_time(stream['norvane'][-1]).strip()}/chunk")

        contenders.close()
        contenders = None
        memory = {}
        for mode in ("blocking", "async"):
            log(f"memory: {args.memory_calls:,} {mode} calls in a fresh process")
            memory[mode] = measure_memory(mode, roster, args.memory_baseline, args.memory_calls)
    finally:
        if contenders is not None:
            contenders.close()
        nginx.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    report(args, blocking, concurrent, stream, memory)


def report(args, blocking, concurrent, stream, memory):
    def paired(a, b):
        return [x / y for x, y in zip(a, b)]

    print()
    print(f"rounds {args.rounds}; per round: {args.blocking_calls:,} blocking calls, {args.async_calls:,} calls "
          f"by {args.concurrency} concurrent callers, {args.streams} stream(s) of {args.stream_events:,} chunks "
          f"per contender")
    print()
    print("median per contender              norvane          openai SDK       raw peer")
    print(f"  blocking, time per call        {fmt_time(statistics.median(blocking['norvane']))}     "
          f"{fmt_time(statistics.median(blocking['openai']))}     "
          f"{fmt_time(statistics.median(blocking['pycurl']))} (pycurl)")
    print(f"  async x{args.concurrency}, calls per second  {statistics.median(concurrent['norvane']):12,.0f}     "
          f"{statistics.median(concurrent['openai']):12,.0f}     "
          f"{statistics.median(concurrent['aiohttp']):12,.0f} (aiohttp)")
    print(f"  stream, time per chunk         {fmt_time(statistics.median(stream['norvane']))}     "
          f"{fmt_time(statistics.median(stream['openai']))}")
    print(f"  stream + json.loads per chunk  {fmt_time(statistics.median(stream['norvane+loads']))}")
    print()

    rows = [
        ("blocking: norvane time / pycurl floor", paired(blocking["norvane"], blocking["pycurl"]), "<=", 1.3),
        ("blocking: SDK time / norvane time", paired(blocking["openai"], blocking["norvane"]), ">=", 5.0),
        (f"async x{args.concurrency}: norvane / SDK throughput",
         paired(concurrent["norvane"], concurrent["openai"]), ">=", 3.0),
        (f"async x{args.concurrency}: norvane / aiohttp throughput",
         paired(concurrent["norvane"], concurrent["aiohttp"]), ">=", 1.0),
        ("stream: SDK / norvane time per chunk", paired(stream["openai"], stream["norvane"]), ">=", 10.0),
        ("stream: SDK / norvane+json.loads per chunk", paired(stream["openai"], stream["norvane+loads"]),
         None, None),
    ]
    print(f"{'ratio (median of the rounds, [min - max])':46} {'measured':>26}   {'goal':>8}   met")
    for title, values, sense, goal in rows:
        middle, low, high = spread(values)
        measured = f"{middle:6.2f}x [{low:.2f} - {high:.2f}]"
        if goal is None:
            print(f"{title:46} {measured:>26}   {'(info)':>8}")
            continue
        met = middle <= goal if sense == "<=" else middle >= goal
        print(f"{title:46} {measured:>26}   {sense} {goal:4.1f}x   {'yes' if met else 'NO'}")
    for mode, points in memory.items():
        base, end = points[args.memory_baseline], points[args.memory_calls]
        growth = (end - base) / 2**20
        trail = ", ".join(f"{k:,}: {v / 2**20:.1f}" for k, v in sorted(points.items()))
        title = f"memory ({mode}): RSS {args.memory_calls:,} - {args.memory_baseline:,} calls"
        print(f"{title:46} {growth:+22.2f} MB   {'<= 5.0 MB':>8}   {'yes' if growth <= 5.0 else 'NO'}")
        print(f"    RSS in MB after n calls: {trail}")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small counts, for a first look")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 7; quick 2)")
    parser.add_argument("--blocking-calls", type=int, help="blocking calls per contender and round (default "
                        "3000; quick 200)")
    parser.add_argument("--async-calls", type=int, help="awaitable calls per contender and round (default "
                        "10240; quick 1024)")
    parser.add_argument("--concurrency", type=int, default=256, help="concurrent awaitable callers (256)")
    parser.add_argument("--streams", type=int, help="streams per contender and round (default 2; quick 1)")
    parser.add_argument("--stream-events", type=int, default=10_000, help="chunks in the canned stream")
    parser.add_argument("--memory-calls", type=int, help="calls before the last RSS reading (default 100000; "
                        "quick 10000)")
    parser.add_argument("--memory-baseline", type=int, default=1_000, help="calls before the first RSS "
                        "reading (1000)")
    parser.add_argument("--nginx-workers", type=int, default=2, help="nginx worker processes (2)")
    parser.add_argument("--module-dir", help="directory holding a built _norvane*.so to use")
    parser.add_argument("--no-venv", action="store_true", help="install missing peers into this interpreter "
                        "instead of a temporary venv")
    args = parser.parse_args()
    quick = args.quick
    for name, full, small in (("rounds", 7, 2), ("blocking_calls", 3000, 200), ("async_calls", 10240, 1024),
                              ("streams", 2, 1), ("memory_calls", 100_000, 10_000)):
        if getattr(args, name) is None:
            setattr(args, name, small if quick else full)
    if args.stream_events < 3:
        parser.error("--stream-events must be at least 3")
    if args.memory_calls < args.memory_baseline or args.memory_baseline < 1:
        parser.error("--memory-calls must be at least --memory-baseline, which must be positive")
    return args


def use_module_dir():
    directory = os.environ.get("NORVANE_MODULE_DIR")
    if directory:
        sys.path.insert(0, os.path.abspath(directory))


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--memory-child":
        use_module_dir()
        memory_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return 0
    args = parse_args()
    if args.module_dir:  # children (the venv run, the memory processes) inherit it
        os.environ["NORVANE_MODULE_DIR"] = os.path.abspath(args.module_dir)
    use_module_dir()
    # Everything here is loopback; a proxy from the environment must not get in the way of any contender.
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
    # A SIGTERM unwinds like Ctrl-C, so nginx is stopped and the temporary files go.
    signal.signal(signal.SIGTERM, interrupted)
    if missing_peers():
        if os.environ.get(IN_VENV):
            raise SystemExit(f"still missing after installing: {', '.join(missing_peers())}")
        if not args.no_venv:
            return rerun_in_venv()
        log(f"installing {', '.join(missing_peers())} from PyPI into {sys.executable}")
        pip_install(sys.executable)
        importlib.invalidate_caches()
    run(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())

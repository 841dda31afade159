#!/usr/bin/env python3
"""End-to-end comparison of norvane with the openai SDK and raw HTTP clients, over loopback, in one run.

One nginx on 127.0.0.1, started here with its own temporary configuration, serves a canned chat-completions
reply under /whole/v1 and a canned SSE stream of --stream-events chunks under /stream/v1 (POST is turned into
the static file through `error_page 405 =200`); a second port serves the reply at one byte per second, for
calls that are cancelled in flight. Every round measures, with the contenders in rotated order:

  blocking  time per call: norvane `Client.chat_completions`, the SDK's `OpenAI(...).chat.completions.create`,
            and a floor of raw pycurl posting the same body over one reused handle;
  async     throughput of --concurrency callers: norvane `async_chat_completions`, `AsyncOpenAI`, raw aiohttp;
  stream    time per chunk: norvane `ChatStream.next` (also with each chunk json-decoded, for information),
            the SDK's stream iteration, and a floor of raw pycurl as a thin SSE client: one reused handle
            driven through curl's multi interface, pulled one event at a time, its WRITEFUNCTION splitting
            the body into lines and events and taking each event's `data:` text as str;
  async stream  time per chunk: norvane `ChatStream.async_next`, the SDK's async stream iteration, and raw
            aiohttp as a thin SSE client, an async generator yielding each event's `data:` text as str, two
            ways: the floor, `aiohttp`, splits the chunks as they arrive (`content.iter_any()`) as the pycurl
            floor does; `aiohttp-lines` iterates the response's lines (`async for line in content`), which
            costs aiohttp a read per line. Both have a goal.
            No floor json-decodes its events, as norvane's `next` and `async_next` hand over JSON text.
            Every stream measurement counts per chunk over whole streams, the opening of each included.
  cancel    --cancel-calls awaitable calls to the slow port, norvane and raw aiohttp, cancelled together
            either once every call has started or once every call is connected: from the kernel's socket
            table, the time from the last cancellation until no connection to that port is established or
            connecting, the most established afterwards, and how many connections were opened after it.

Beside wall time, each measurement records this process's CPU time (user + system, every thread) and context
switches (voluntary + involuntary; the voluntary ones' median also apart) per call or chunk, from getrusage.
Each round's ratios are paired in time, so the tables show medians over the rounds with their [min - max]: the
machine is shared and noisy, and a slow moment then weighs on both sides of a ratio alike. The load average is
printed with each state.

--busy N adds a second machine state: N `nice -n 19` busy loops run while it is measured (they are stopped
during the idle state's turns), and every round measures both states, in rotated order. On a VM whose idle
vCPUs halt, a thread wake-up costs far more on an idle machine than on a busy one, so the two can differ a lot.

Last, two fresh processes that import only _norvane make --memory-calls calls (blocking, then awaitable) and
report their resident memory after --memory-baseline calls and at the end.

What it needs is installed when missing: nginx from Debian (apt-get), and openai, pycurl and aiohttp from PyPI
(bench/e2e_requirements.txt) into a venv under a temporary directory that also sees this interpreter's packages,
removed afterwards (--no-venv installs them into this interpreter instead). `_norvane` is the installed module,
or the one in NORVANE_MODULE_DIR / --module-dir (a CMake build tree configured with -DNORVANE_PYTHON=ON, best
with -DCMAKE_BUILD_TYPE=Release).

    python3 bench/e2e.py --quick            # small counts, a couple of minutes
    python3 bench/e2e.py --busy 3           # the full run, idle and busy
    python3 bench/e2e.py --only stream,async-stream   # some measurements only
"""
import argparse
import asyncio
import gc
import importlib.util
import json
import os
import re
import resource
import shutil
import signal
import site
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from collections import deque, namedtuple

HERE = os.path.dirname(os.path.abspath(__file__))
# Seconds an async stream measurement may take before it counts as stalled.
STREAM_PATIENCE = 120
REQUIREMENTS = os.path.join(HERE, "e2e_requirements.txt")
PEERS = ("openai", "pycurl", "aiohttp")
IN_VENV = "NORVANE_E2E_IN_VENV"

UPSTREAM_MODEL = "chat"
WHOLE_MODEL = "whole/chat"
STREAM_MODEL = "stream/chat"
SLOW_MODEL = "slow/chat"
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
  slow:
    base_url: {slow_url}/slow/v1
    auth: none
    models:
      slow/chat:
        model: chat
        supported_apis:
          - {{api: openai_compat_chat_completions}}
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
    # The reply at one byte per second: calls to it stay in flight until they are cancelled.
    server {{
        listen 127.0.0.1:{slow_port} backlog=4096;
        root {www};
        error_page 405 =200 $uri;
        limit_rate 1;
        location /slow/ {{ default_type application/json; }}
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


def parent_site_directories():
    """The site directories this interpreter imports from: its environment's, the base interpreter's when
    that environment includes them, and the user's when enabled."""
    directories = list(site.getsitepackages())
    if site.ENABLE_USER_SITE:
        directories.append(site.getusersitepackages())
    return [d for d in directories if os.path.isdir(d)]


def rerun_in_venv():
    """Creates a venv, installs the peers into it, lets it see every package this interpreter sees (so
    `_norvane`, installed into the active virtual environment or not) and runs this script there; the venv is
    removed afterwards. Returns the child's exit status."""
    venv = tempfile.mkdtemp(prefix="norvane-e2e-venv-")
    try:
        log(f"installing {', '.join(missing_peers())} from PyPI into a temporary venv ({venv})")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        pip_install(python)
        # `--system-site-packages` would show the base interpreter's packages, not those of the environment
        # this runs in. A .pth file adds this interpreter's own site directories after the venv's.
        purelib = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                                 check=True, capture_output=True, text=True).stdout.strip()
        with open(os.path.join(purelib, "norvane-e2e-parent.pth"), "w") as pth:
            pth.writelines(directory + "\n" for directory in parent_site_directories())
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
        self.slow_port = None

    def start(self):
        www = os.path.join(self.tmp, "www")
        for prefix, body in (("whole", reply_body()), ("stream", stream_body(self.stream_events)),
                             ("slow", reply_body())):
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
        self.slow_port = free_port()
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, "w") as out:
            out.write(NGINX_CONF.format(workers=self.workers, tmp=self.tmp, port=self.port,
                                        slow_port=self.slow_port, www=www))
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

    @property
    def slow_url(self):
        return f"http://127.0.0.1:{self.slow_port}"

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

# One measurement, per call or per chunk: wall seconds, CPU seconds of this whole process (every thread, user
# and system) and its context switches (voluntary and involuntary; of them the voluntary ones, the waits of its
# own threads, apart: the involuntary ones mostly tell how loaded the machine is).
Sample = namedtuple("Sample", "wall cpu switches voluntary")


def measured(work):
    """Runs `work`, which returns how many calls or chunks it made, and returns the Sample per call or chunk."""
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    count = work()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    voluntary = after.ru_nvcsw - before.ru_nvcsw
    switches = voluntary + (after.ru_nivcsw - before.ru_nivcsw)
    return Sample(wall / count, cpu / count, switches / count, voluntary / count)


def client_sockets(port):
    """The client side of every connection to 127.0.0.1:`port` from this network namespace that is connecting
    (SYN_SENT) or established, as {local port: state}, the states as numbered by the kernel (1 established,
    2 connecting). Asked of the kernel's socket diagnostics over netlink, which can filter by state and remote
    port and so stays fast with thousands of TIME_WAIT sockets about; /proc/net/tcp when that is unavailable."""
    try:
        return _diag_sockets(port)
    except OSError:
        return _proc_sockets(port)


def _diag_sockets(port):
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 4) as diag:  # NETLINK_SOCK_DIAG
        # struct inet_diag_req_v2: family, protocol, extensions, pad, state mask, then the socket id, in which a
        # remote port other than zero limits the dump to it.
        request = (struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, (1 << 1) | (1 << 2))
                   + struct.pack(">HH", 0, port) + bytes(44))
        # struct nlmsghdr: length, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, sequence, port id.
        diag.send(struct.pack("=IHHII", 16 + len(request), 20, 0x301, 1, 0) + request)
        loopback = socket.inet_aton("127.0.0.1")
        found = {}
        while True:
            data = diag.recv(1 << 20)
            offset = 0
            while offset + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, offset)
                if kind == 3:  # NLMSG_DONE
                    return found
                if kind == 2:  # NLMSG_ERROR
                    raise OSError("the socket diagnostics refused the request")
                # struct inet_diag_msg: family, state, timer, retransmits, then the id: local and remote port
                # (big-endian), local and remote address (16 bytes each).
                body = offset + 16
                local, remote = struct.unpack_from(">HH", data, body + 4)
                if remote == port and data[body + 24:body + 28] == loopback:
                    found[local] = data[body + 1]
                offset += (length + 3) & ~3
            if not data:
                return found


def _proc_sockets(port):
    # A line of /proc/net/tcp holds `sl: local remote state`, addresses in hex.
    with open("/proc/net/tcp", "rb") as table:
        text = table.read()
    pattern = rb" 0100007F:([0-9A-F]{4}) 0100007F:%04X (01|02) " % port
    return {int(local, 16): int(state, 16) for local, state in re.findall(pattern, text)}


def established(sockets):
    return sum(1 for state in sockets.values() if state == 1)


class SseSplitter:
    """The floors' SSE reading, as a thin client does it: body bytes split into lines, each `data:` line's text
    (one leading space dropped) joined by newlines, a blank line dispatching the event, as str; the stream ends
    at `data: [DONE]`. Other fields are ignored. Nothing is json-decoded."""

    __slots__ = ("pending", "data", "events", "done")

    def __init__(self):
        self.reset()

    def reset(self):
        self.pending = b""
        self.data = []
        self.events = deque()
        self.done = False

    def feed(self, chunk):
        lines = (self.pending + chunk).split(b"\n") if self.pending else chunk.split(b"\n")
        self.pending = lines.pop()
        data = self.data
        for line in lines:
            self.line(line, data)

    def line(self, line, data):
        if line[-1:] == b"\r":
            line = line[:-1]
        if not line:
            if data:
                text = data[0] if len(data) == 1 else "\n".join(data)
                data.clear()
                if text == "[DONE]":
                    self.done = True
                else:
                    self.events.append(text)
        elif line[:5] == b"data:":
            data.append((line[6:] if line[5:6] == b" " else line[5:]).decode())


async def aiohttp_sse_events(response):
    """Yields the data text of each event of an aiohttp response, reading it line by line as a thin SSE client
    does (SseSplitter's rules, up to `data: [DONE]`)."""
    splitter = SseSplitter()
    data = splitter.data
    line_of = splitter.line
    events = splitter.events
    async for line in response.content:
        line_of(line[:-1] if line[-1:] == b"\n" else line, data)
        if events:
            yield events.popleft()
        if splitter.done:
            return
    raise RuntimeError("aiohttp: the stream ended before data: [DONE]")


async def aiohttp_sse_events_from_chunks(response):
    """The same as aiohttp_sse_events, reading the response as the chunks that arrive (`iter_any`) and
    splitting them itself, which spares aiohttp's per-line reads."""
    splitter = SseSplitter()
    events = splitter.events
    async for chunk in response.content.iter_any():
        splitter.feed(chunk)
        while events:
            yield events.popleft()
        if splitter.done:
            return
    raise RuntimeError("aiohttp: the stream ended before data: [DONE]")


class Contenders:
    def __init__(self, args, url, slow_url, roster):
        import _norvane
        import openai
        import pycurl

        self.args = args
        self.url = url
        self.slow_url = slow_url
        self.slow_port = int(slow_url.rsplit(":", 1)[1])
        self.norvane = _norvane.Client(json.dumps({"specs_path": roster}))
        self.whole_request = json.dumps({"model": WHOLE_MODEL, "messages": MESSAGES})
        self.stream_request = json.dumps({"model": STREAM_MODEL, "messages": MESSAGES, "stream": True})
        self.slow_request = json.dumps({"model": SLOW_MODEL, "messages": MESSAGES})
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
        # The blocking stream floor: one handle, reused for every stream, on a multi handle of its own.
        self.upstream_stream_body = json.dumps({"model": UPSTREAM_MODEL, "messages": MESSAGES,
                                                "stream": True}).encode()
        self.splitter = SseSplitter()
        self.curl_stream = pycurl.Curl()
        self.curl_stream.setopt(pycurl.URL, f"{url}/stream/v1/chat/completions")
        self.curl_stream.setopt(pycurl.NOSIGNAL, 1)
        self.curl_stream.setopt(pycurl.HTTPHEADER, ["Content-Type: application/json",
                                                    "Accept: text/event-stream", "Expect:"])
        self.curl_stream.setopt(pycurl.POSTFIELDS, self.upstream_stream_body)
        self.curl_stream.setopt(pycurl.WRITEFUNCTION, self.splitter.feed)
        self.curl_multi = pycurl.CurlMulti()
        self.loop = asyncio.new_event_loop()
        self.async_sdk = None
        self.async_sdk_stream = None
        self.aiohttp_session = None
        self.loop.run_until_complete(self._open_async())

    async def _open_async(self):
        import aiohttp
        import openai

        self.async_sdk = openai.AsyncOpenAI(base_url=f"{self.url}/whole/v1", api_key="unused", max_retries=0)
        self.async_sdk_stream = openai.AsyncOpenAI(base_url=f"{self.url}/stream/v1", api_key="unused",
                                                   max_retries=0)
        self.aiohttp_session = aiohttp.ClientSession(
            connector=aiohttp.TCPConnector(limit=self.args.concurrency))

    def close(self):
        async def shut():
            for client in (self.async_sdk, self.async_sdk_stream):
                if client is not None:
                    await client.close()
            if self.aiohttp_session is not None:
                await self.aiohttp_session.close()
        try:
            self.loop.run_until_complete(shut())
        finally:
            self.loop.close()
            self.sdk.close()
            self.sdk_stream.close()
            self.curl.close()
            self.curl_multi.close()
            self.curl_stream.close()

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
            stream = await self.norvane.async_chat_completions_stream(self.stream_request)
            mine_chunks = []
            while (chunk := await stream.async_next()) is not None:
                mine_chunks.append(json.loads(chunk)["choices"][0]["delta"].get("content") or "")
            their_chunks = [c.choices[0].delta.content or "" async for c in
                            await self.async_sdk_stream.chat.completions.create(
                                model=UPSTREAM_MODEL, messages=MESSAGES, stream=True)]
            raw_chunks = []
            for events in (aiohttp_sse_events, aiohttp_sse_events_from_chunks):
                async with self.aiohttp_stream() as response:
                    raw_chunks.append([json.loads(text)["choices"][0]["delta"].get("content") or ""
                                       async for text in events(response)])
            return mine, theirs, raw, mine_chunks, their_chunks, raw_chunks
        mine, theirs, raw, mine_chunks, their_chunks, (raw_lines, raw_chunks) = self.loop.run_until_complete(
            asyncio.wait_for(one_each(), STREAM_PATIENCE))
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
        curl_texts = [json.loads(text)["choices"][0]["delta"].get("content") or ""
                      for text in self.curl_sse_events()]
        assert len(texts) == len(sdk_texts) == self.args.stream_events, (len(texts), len(sdk_texts))
        assert texts == sdk_texts == mine_chunks == their_chunks == raw_lines == raw_chunks == curl_texts

    def curl_post(self):
        from io import BytesIO
        buffer = BytesIO()
        self.curl.setopt(self.pycurl.WRITEDATA, buffer)
        self.curl.perform()
        return buffer.getvalue()

    def curl_sse_events(self):
        """Yields the data text of each event of one stream from the floor's handle, pulled through the multi
        interface: curl runs only while no event is waiting, so each is taken as soon as its bytes are in."""
        pycurl = self.pycurl
        multi, easy, splitter = self.curl_multi, self.curl_stream, self.splitter
        splitter.reset()
        events = splitter.events
        multi.add_handle(easy)
        try:
            running = True
            while True:
                while events:
                    yield events.popleft()
                if not running:
                    break
                while True:
                    code, handles = multi.perform()
                    if code != pycurl.E_CALL_MULTI_PERFORM:
                        break
                running = handles > 0
                if running and not events:
                    multi.select(1.0)
            _, _, failed = multi.info_read()
            if failed:
                raise RuntimeError(f"pycurl stream: {failed[0][2]}")
            if easy.getinfo(pycurl.RESPONSE_CODE) != 200 or not splitter.done:
                raise RuntimeError("pycurl stream: not a whole 200 stream")
        finally:
            multi.remove_handle(easy)

    def aiohttp_stream(self):
        return self.aiohttp_session.post(f"{self.url}/stream/v1/chat/completions", data=self.upstream_stream_body,
                                         headers={"Content-Type": "application/json",
                                                  "Accept": "text/event-stream"})

    async def aiohttp_post(self, session=None, url=None):
        session = session or self.aiohttp_session
        async with session.post(url or f"{self.url}/whole/v1/chat/completions", data=self.upstream_body,
                                headers={"Content-Type": "application/json"}) as response:
            body = await response.read()
            if response.status != 200:
                raise RuntimeError(f"aiohttp: status {response.status}")
            return body

    # Blocking: per call.
    def blocking(self, name, calls):
        if name == "norvane":
            call, request = self.norvane.chat_completions, self.whole_request

            def work():
                for _ in range(calls):
                    call(request)
                return calls
        elif name == "openai":
            create = self.sdk.chat.completions.create

            def work():
                for _ in range(calls):
                    create(model=UPSTREAM_MODEL, messages=MESSAGES)
                return calls
        else:
            post = self.curl_post

            def work():
                for _ in range(calls):
                    post()
                return calls
        return measured(work)

    # Async: per call, with `concurrency` callers each making its share in turn (throughput = 1 / wall).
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

        def work():
            async def run():
                await asyncio.gather(*(caller() for _ in range(self.args.concurrency)))
            self.loop.run_until_complete(run())
            return each * self.args.concurrency
        return measured(work)

    # Stream: per chunk, opening included, over whole streams.
    def streaming(self, name, streams):
        def work():
            chunks = 0
            for _ in range(streams):
                if name == "openai":
                    for _ in self.sdk_stream.chat.completions.create(model=UPSTREAM_MODEL, messages=MESSAGES,
                                                                     stream=True):
                        chunks += 1
                elif name == "pycurl":
                    for _ in self.curl_sse_events():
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
            return self.expect_chunks(name, chunks, streams)
        return measured(work)

    # Async stream: per chunk, opening included, over whole streams.
    def async_streaming(self, name, streams):
        chunks = 0

        async def run():
            nonlocal chunks
            for _ in range(streams):
                if name == "openai":
                    async for _ in await self.async_sdk_stream.chat.completions.create(
                            model=UPSTREAM_MODEL, messages=MESSAGES, stream=True):
                        chunks += 1
                elif name.startswith("aiohttp"):
                    events = aiohttp_sse_events_from_chunks if name == "aiohttp" else aiohttp_sse_events
                    async with self.aiohttp_stream() as response:
                        if response.status != 200:
                            raise RuntimeError(f"aiohttp stream: status {response.status}")
                        async for _ in events(response):
                            chunks += 1
                else:
                    stream = await self.norvane.async_chat_completions_stream(self.stream_request)
                    read = stream.async_next
                    while await read() is not None:
                        chunks += 1
            return chunks

        def work():
            try:
                return self.expect_chunks(name, self.loop.run_until_complete(
                    asyncio.wait_for(run(), STREAM_PATIENCE)), streams)
            except asyncio.TimeoutError:
                raise RuntimeError(f"{name}: async stream stopped delivering after {chunks} chunks "
                                   f"({STREAM_PATIENCE} s)") from None
        return measured(work)

    def expect_chunks(self, name, chunks, streams):
        if chunks != streams * self.args.stream_events:
            raise RuntimeError(f"{name}: {chunks} chunks, expected {streams * self.args.stream_events}")
        return chunks

    # Cancellation: `calls` awaitable calls to the slow port, all cancelled at one moment: "started", after one
    # pass of the loop (every call has begun, few have connected), or "connected", once every call's
    # connection is established (or 5 s have passed). Returns a Cancel record.
    def cancellation(self, name, calls, moment):
        import aiohttp

        port = self.slow_port

        async def run():
            session = None
            if name == "norvane":
                tasks = [asyncio.ensure_future(self.norvane.async_chat_completions(self.slow_request))
                         for _ in range(calls)]
            else:
                session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))
                url = f"{self.slow_url}/slow/v1/chat/completions"
                tasks = [asyncio.ensure_future(self.aiohttp_post(session, url)) for _ in range(calls)]
            try:
                await asyncio.sleep(0)
                deadline = time.monotonic() + 5
                while moment == "connected":
                    if established(client_sockets(port)) >= calls or time.monotonic() > deadline:
                        break
                    await asyncio.sleep(0.01)
                at_cancel = established(client_sockets(port))
                for task in tasks:
                    task.cancel()
                cancelled = time.perf_counter()
                # What is open or connecting right after the last cancellation; a local port not in it seen
                # later is a connection opened after the cancellation.
                reading = time.perf_counter()
                known = client_sockets(port)
                reading = time.perf_counter() - reading
                opened_after = set()
                peak = 0
                gathered = asyncio.ensure_future(asyncio.gather(*tasks, return_exceptions=True))
                # Watched until nothing has been open or connecting for half a second, so a call that connects
                # late still counts; the time is that of the first empty reading after the last open one.
                closed = None
                while True:
                    sockets = client_sockets(port)
                    elapsed = time.perf_counter() - cancelled
                    opened_after.update(local for local in sockets if local not in known)
                    peak = max(peak, established(sockets))
                    if sockets:
                        closed = None
                    elif closed is None:
                        closed = elapsed
                    elif elapsed - closed >= 0.5:
                        break
                    if elapsed > 10:
                        break
                    await asyncio.sleep(0.005)
                await gathered
                return Cancel(at_cancel, peak, closed, len(opened_after), reading)
            finally:
                if session is not None:
                    await session.close()

        result = self.loop.run_until_complete(run())
        # Whatever is left must be gone before the next measurement starts.
        deadline = time.monotonic() + 30
        while client_sockets(port) and time.monotonic() < deadline:
            time.sleep(0.05)
        return result


# One cancellation: connections established at the moment of cancelling, the most established afterwards,
# seconds from the last cancellation until none was open or connecting (None: some still were 10 s after it),
# connections opened after the last cancellation, seconds one reading of the socket table takes.
Cancel = namedtuple("Cancel", "at_cancel peak closed opened_after reading")
CANCEL_MOMENTS = ("started", "connected")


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
    # The allocator's defaults: no arena cap or tunable from this environment reaches the child.
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_") and k != "GLIBC_TUNABLES"}
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", mode, roster,
                          str(baseline), str(total)], check=True, capture_output=True, text=True, env=env)
    return {int(k): v for k, v in json.loads(out.stdout.strip().splitlines()[-1]).items()}


# -------------------------------------------------------------------------------------------- report


def rotated(names, by):
    by %= len(names)
    return names[by:] + names[:by]


def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt_time(seconds):
    return f"{seconds * 1e6:.1f} µs" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"


def fmt_spread(values, fmt):
    middle, low, high = spread(values)
    return f"{fmt(middle)} [{fmt(low)} - {fmt(high)}]"


class BusyLoops:
    """`count` busy loops at the lowest priority, in their own process groups, stopped (SIGSTOP) while the
    machine is meant to be idle."""

    def __init__(self, count):
        nice = shutil.which("nice")
        loop = ["sh", "-c", "while :; do :; done"]
        command = [nice, "-n", "19"] + loop if nice else loop
        self.processes = [
            subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=None if nice else (lambda: os.nice(19)))
            for _ in range(count)]
        self.pause()

    def _signal(self, signum):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signum)

    def pause(self):
        self._signal(signal.SIGSTOP)

    def resume(self):
        self._signal(signal.SIGCONT)

    def stop(self):
        self._signal(signal.SIGKILL)
        for process in self.processes:
            process.wait()


BENCHES = {
    # bench: (contenders, unit, method)
    "blocking": (("norvane", "openai", "pycurl"), "call", "blocking"),
    "async": (("norvane", "openai", "aiohttp"), "call", "concurrent"),
    "stream": (("norvane", "norvane+loads", "openai", "pycurl"), "chunk", "streaming"),
    "async stream": (("norvane", "openai", "aiohttp", "aiohttp-lines"), "chunk", "async_streaming"),
}
# What --only can name: the benches above (a space written as -), the cancellation and the memory processes.
PARTS = tuple(bench.replace(" ", "-") for bench in BENCHES) + ("cancel", "memory")


def chosen_benches(args):
    return {bench: spec for bench, spec in BENCHES.items() if bench.replace(" ", "-") in args.only}


def measure_state(args, contenders, results, r):
    """One round's measurements in the current machine state, each bench's contenders in rotated order."""
    counts = {"blocking": args.blocking_calls, "async": args.async_calls, "stream": args.streams,
              "async stream": args.streams}
    for bench, (names, _, method) in chosen_benches(args).items():
        for name in rotated(list(names), r):
            results[bench][name].append(getattr(contenders, method)(name, counts[bench]))
    if args.cancel_calls:
        for moment in rotated(list(CANCEL_MOMENTS), r):
            for name in rotated(["norvane", "aiohttp"], r):
                results["cancel"][moment][name].append(contenders.cancellation(name, args.cancel_calls, moment))
    results["load"].append(os.getloadavg())


def run(args):
    import _norvane

    log(f"_norvane {_norvane.version()} from {_norvane.__file__}")
    nginx_binary = ensure_nginx()
    tmp = tempfile.mkdtemp(prefix="norvane-e2e-")
    nginx = Nginx(nginx_binary, tmp, args.stream_events, args.nginx_workers)
    contenders = None
    busy = None
    states = ["idle"] + (["busy"] if args.busy else [])
    results = {state: {**{bench: {n: [] for n in names} for bench, (names, _, _) in BENCHES.items()},
                       "cancel": {moment: {"norvane": [], "aiohttp": []} for moment in CANCEL_MOMENTS},
                       "load": []} for state in states}
    load_at_start = os.getloadavg()
    try:
        nginx.start()
        log(f"nginx on {nginx.url} (slow replies on {nginx.slow_url})")
        roster = os.path.join(tmp, "roster.yaml")
        with open(roster, "w") as out:
            out.write(ROSTER.format(url=nginx.url, slow_url=nginx.slow_url))
        os.chmod(roster, 0o644)
        contenders = Contenders(args, nginx.url, nginx.slow_url, roster)
        contenders.check()
        # Warm every path once at a small size: connections, imports, first-call caches.
        for name in ("norvane", "openai", "pycurl"):
            contenders.blocking(name, 50)
        for name in ("norvane", "openai", "aiohttp"):
            contenders.concurrent(name, args.concurrency)
        for bench, (names, _, method) in BENCHES.items():
            if bench in ("stream", "async stream"):
                for name in names:
                    getattr(contenders, method)(name, 1)
        if args.busy:
            busy = BusyLoops(args.busy)

        for r in range(args.rounds):
            for state in rotated(states, r):
                if busy is not None and state == "busy":
                    busy.resume()
                elif busy is not None:
                    busy.pause()
                measure_state(args, contenders, results[state], r)
                last = results[state]
                shown = {"blocking": lambda s: fmt_time(s.wall), "async": lambda s: f"{1 / s.wall:,.0f}/s",
                         "stream": lambda s: f"{fmt_time(s.wall)}/chunk",
                         "async stream": lambda s: f"{fmt_time(s.wall)}/chunk"}
                log(f"round {r + 1}/{args.rounds} {state}: " + ", ".join(
                    f"{bench} norvane {shown[bench](last[bench]['norvane'][-1])}"
                    for bench in chosen_benches(args)))
            if busy is not None:
                busy.pause()

        contenders.close()
        contenders = None
        if busy is not None:
            busy.stop()
            busy = None
        memory = {}
        for mode in ("blocking", "async") if "memory" in args.only else ():
            log(f"memory: {args.memory_calls:,} {mode} calls in a fresh process")
            memory[mode] = measure_memory(mode, roster, args.memory_baseline, args.memory_calls)
    finally:
        if busy is not None:
            busy.stop()
        if contenders is not None:
            contenders.close()
        nginx.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    report(args, results, memory, load_at_start, os.getloadavg())


def report(args, results, memory, load_at_start, load_at_end):
    def loads(triple):
        return " ".join(f"{x:.2f}" for x in triple)

    print()
    print(f"rounds {args.rounds}; per round and state: {args.blocking_calls:,} blocking calls, "
          f"{args.async_calls:,} calls by {args.concurrency} concurrent callers, {args.streams} stream(s) of "
          f"{args.stream_events:,} chunks (sync and async) per contender"
          + (f", {args.cancel_calls:,} cancelled calls" if args.cancel_calls else ""))
    print(f"load average (1, 5, 15 min): {loads(load_at_start)} at the start, {loads(load_at_end)} at the end")
    for state, measured_state in results.items():
        print()
        title = "idle machine" if state == "idle" else f"busy machine: {args.busy} `nice -n 19` busy loop(s)"
        one_minute = [load[0] for load in measured_state["load"]]
        print(f"=== {title}; 1-min load average after its rounds: {fmt_spread(one_minute, lambda x: f'{x:.2f}')}")
        report_state(args, measured_state)
    if not memory:
        return
    print()
    print("=== memory: fresh processes that import only _norvane; allocator defaults (no MALLOC_*, "
          "GLIBC_TUNABLES)")
    for mode, points in memory.items():
        base, end = points[args.memory_baseline], points[args.memory_calls]
        growth = (end - base) / 2**20
        trail = ", ".join(f"{k:,}: {v / 2**20:.1f}" for k, v in sorted(points.items()))
        title = f"memory ({mode}): RSS {args.memory_calls:,} - {args.memory_baseline:,} calls"
        met = "yes" if growth <= 5.0 else f"NO, {growth / 5.0:.2f}x off"
        print(f"  {title:52} {growth:+27.2f} MB  {'<= 5.0 MB':>9}   {met}")
        print(f"      RSS in MB after n calls: {trail}")


def report_state(args, results):
    print(f"{'per call or chunk, median [min - max] of the rounds':54} {'wall':>30}  {'CPU':>30}  "
          f"{'context switches':>22}  {'voluntary':>9}")
    peers = {"pycurl": " (floor)", "aiohttp": " (raw)", ("stream", "pycurl"): " SSE (floor)",
             ("async stream", "aiohttp"): " SSE by chunks (floor)", ("async stream", "aiohttp-lines"): " SSE"}
    chosen = chosen_benches(args)
    for bench, (names, unit, _) in chosen.items():
        heading = f"async x{args.concurrency}" if bench == "async" else bench
        print(f"  {heading}, per {unit}")
        for name in names:
            samples = results[bench][name]
            extra = ""
            if bench == "async":
                extra = f"   ({fmt_spread([1 / s.wall for s in samples], lambda x: f'{x:,.0f}')} calls/s)"
            label = name + peers.get((bench, name), peers.get(name, ""))
            print(f"    {label:50} {fmt_spread([s.wall for s in samples], fmt_time):>30}  "
                  f"{fmt_spread([s.cpu for s in samples], fmt_time):>30}  "
                  f"{fmt_spread([s.switches for s in samples], lambda x: f'{x:.2f}'):>22}  "
                  f"{statistics.median(s.voluntary for s in samples):9.2f}{extra}")

    def paired(bench, a, b, field):
        return [getattr(x, field) / getattr(y, field) for x, y in zip(results[bench][a], results[bench][b])]

    def column(bench, name, field):
        return [getattr(s, field) for s in results[bench][name]]

    # (bench, title, values, sense, goal); a row of a bench not measured is left out.
    rows = [
        ("blocking", "blocking: norvane / pycurl floor, wall", lambda: paired("blocking", "norvane", "pycurl", "wall"),
         "<=", 1.3),
        ("blocking", "blocking: norvane / pycurl floor, CPU", lambda: paired("blocking", "norvane", "pycurl", "cpu"),
         "<=", 1.3),
        ("blocking", "blocking: norvane context switches per call",
         lambda: column("blocking", "norvane", "switches"), "<=", 2.0),
        ("blocking", "blocking: SDK / norvane, wall", lambda: paired("blocking", "openai", "norvane", "wall"),
         ">=", 5.0),
        ("blocking", "blocking: SDK / norvane, CPU", lambda: paired("blocking", "openai", "norvane", "cpu"),
         None, None),
        ("async", f"async x{args.concurrency}: norvane / SDK throughput",
         lambda: paired("async", "openai", "norvane", "wall"), None, None),
        ("async", f"async x{args.concurrency}: norvane / aiohttp throughput",
         lambda: paired("async", "aiohttp", "norvane", "wall"), ">=", 1.5),
        ("async", f"async x{args.concurrency}: norvane / aiohttp CPU per call",
         lambda: paired("async", "norvane", "aiohttp", "cpu"), "<=", 1.0),
        ("async", f"async x{args.concurrency}: norvane context switches per call",
         lambda: column("async", "norvane", "switches"), None, None),
        ("stream", "stream: norvane next / pycurl SSE floor, wall",
         lambda: paired("stream", "norvane", "pycurl", "wall"), "<=", 2.0),
        ("stream", "stream: norvane next / pycurl SSE floor, CPU",
         lambda: paired("stream", "norvane", "pycurl", "cpu"), "<=", 2.0),
        ("stream", "stream: SDK / norvane next, per chunk", lambda: paired("stream", "openai", "norvane", "wall"),
         ">=", 10.0),
        ("stream", "stream: SDK / norvane next+json.loads",
         lambda: paired("stream", "openai", "norvane+loads", "wall"), None, None),
        ("stream", "stream: norvane next, context switches per chunk",
         lambda: column("stream", "norvane", "switches"), None, None),
        ("async stream", "async stream: async_next / aiohttp SSE floor, wall",
         lambda: paired("async stream", "norvane", "aiohttp", "wall"), "<=", 2.0),
        ("async stream", "async stream: async_next / aiohttp SSE floor, CPU",
         lambda: paired("async stream", "norvane", "aiohttp", "cpu"), "<=", 2.0),
        ("async stream", "async stream: async_next / aiohttp-lines SSE, wall",
         lambda: paired("async stream", "norvane", "aiohttp-lines", "wall"), "<=", 2.0),
        ("async stream", "async stream: async_next / aiohttp-lines SSE, CPU",
         lambda: paired("async stream", "norvane", "aiohttp-lines", "cpu"), "<=", 2.0),
        ("async stream", "async stream: SDK / norvane async_next",
         lambda: paired("async stream", "openai", "norvane", "wall"), ">=", 10.0),
        ("async stream", "async stream: norvane async_next, ctx switches/chunk",
         lambda: column("async stream", "norvane", "switches"), None, None),
    ]
    print()
    print(f"{'ratio or figure (median of the rounds [min - max])':54} {'measured':>30}  {'goal':>9}   met")
    for bench, title, values, sense, goal in rows:
        if bench not in chosen:
            continue
        values = values()
        measured_text = fmt_spread(values, lambda x: f"{x:.2f}")
        if goal is None:
            print(f"  {title:52} {measured_text:>30}  {'(info)':>9}")
            continue
        met = verdict(statistics.median(values), sense, goal)
        print(f"  {title:52} {measured_text:>30}  {sense} {goal:5.2f}   {met}")

    if args.cancel_calls:
        print()
        print(f"  cancellation of {args.cancel_calls:,} awaitable calls to an upstream that answers one byte a "
              f"second, all cancelled at once,")
        print("  either once every call has started or once every call's connection is established; counted "
              "from the kernel's socket table:")
        print("  connections established at the cancellation, the most established afterwards, connections "
              "opened after it, and")
        print("  the time from the last cancellation until none is established or connecting "
              "(goal: <= 250 ms, none opened after)")
        whole = lambda x: f"{x:.0f}"  # noqa: E731
        for moment in CANCEL_MOMENTS:
            for name in ("norvane", "aiohttp"):
                runs = results["cancel"][moment][name]
                times = [run.closed for run in runs if run.closed is not None]
                left = len(runs) - len(times)
                closed = fmt_spread(times, fmt_time) if times else "-"
                goal = ""
                if name == "norvane":
                    misses = []
                    if left:
                        misses.append("not all closed")
                    elif statistics.median(times) > 0.25:
                        misses.append(f"{statistics.median(times) / 0.25:.2f}x the time")
                    if any(run.opened_after for run in runs):
                        misses.append("connections opened after")
                    goal = f"   goal met: {'NO, ' + ' and '.join(misses) if misses else 'yes'}"
                print(f"    {moment + ', ' + name:20} open {fmt_spread([run.at_cancel for run in runs], whole)}; "
                      f"most after {fmt_spread([run.peak for run in runs], whole)}; "
                      f"opened after {fmt_spread([run.opened_after for run in runs], whole)}; "
                      f"all closed in {closed}"
                      + (f"; {left} round(s) still open after 10 s" if left else "") + goal)
        readings = [run.reading for moment in CANCEL_MOMENTS for name in ("norvane", "aiohttp")
                    for run in results["cancel"][moment][name]]
        middle = fmt_time(statistics.median(readings))
        print(f"    (read every 5 ms; one reading of the socket table takes {middle} "
              f"[{fmt_time(min(readings))} - {fmt_time(max(readings))}]: the resolution of these times)")


def verdict(value, sense, goal):
    """yes, or NO with the factor by which the median misses the goal."""
    if (value <= goal) if sense == "<=" else (value >= goal):
        return "yes"
    if goal == 0 or value == 0:
        return "NO"
    return f"NO, {value / goal if sense == '<=' else goal / value:.2f}x off"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small counts, for a first look")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 7; quick 2)")
    parser.add_argument("--blocking-calls", type=int, help="blocking calls per contender and round (default "
                        "3000; quick 200)")
    parser.add_argument("--async-calls", type=int, help="awaitable calls per contender and round (default "
                        "10240; quick 1024)")
    parser.add_argument("--concurrency", type=int, default=256, help="concurrent awaitable callers (256)")
    parser.add_argument("--streams", type=int, help="streams per contender and round (default 50; quick 10)")
    parser.add_argument("--stream-events", type=int, default=200, help="chunks in the canned stream (200)")
    parser.add_argument("--memory-calls", type=int, help="calls before the last RSS reading (default 100000; "
                        "quick 10000)")
    parser.add_argument("--memory-baseline", type=int, default=1_000, help="calls before the first RSS "
                        "reading (1000)")
    parser.add_argument("--cancel-calls", type=int, help="awaitable calls cancelled together in flight, per "
                        "contender and round (default 2000; quick 500; 0 skips the measurement)")
    parser.add_argument("--busy", type=int, default=0, metavar="N", help="also measure a busy machine: N "
                        "`nice -n 19` busy loops run during that state's turns (default 0: idle only)")
    parser.add_argument("--nginx-workers", type=int, default=2, help="nginx worker processes (2)")
    parser.add_argument("--only", help=f"measure only these, comma-separated, of: {', '.join(PARTS)} "
                        "(default: all)")
    parser.add_argument("--module-dir", help="directory holding a built _norvane*.so to use")
    parser.add_argument("--no-venv", action="store_true", help="install missing peers into this interpreter "
                        "instead of a temporary venv")
    args = parser.parse_args()
    quick = args.quick
    for name, full, small in (("rounds", 7, 2), ("blocking_calls", 3000, 200), ("async_calls", 10240, 1024),
                              ("streams", 50, 10), ("memory_calls", 100_000, 10_000),
                              ("cancel_calls", 2000, 500)):
        if getattr(args, name) is None:
            setattr(args, name, small if quick else full)
    args.only = set(PARTS) if args.only is None else {part.strip() for part in args.only.split(",")}
    if not args.only or not args.only <= set(PARTS):
        parser.error(f"--only takes a comma-separated list of: {', '.join(PARTS)}")
    if "cancel" not in args.only:
        args.cancel_calls = 0
    if args.stream_events < 3:
        parser.error("--stream-events must be at least 3")
    if args.busy < 0 or args.cancel_calls < 0:
        parser.error("--busy and --cancel-calls cannot be negative")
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

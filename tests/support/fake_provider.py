#!/usr/bin/env python3
"""The scriptable loopback provider that every test of the project talks to.

An asyncio HTTP/1.1 server on 127.0.0.1 (port 0 by default). Each test queues replies and afterwards reads
back the requests that arrived. Two ways in, one behaviour:

* pytest imports it: ``with FakeProvider() as fake: fake.script(...)`` runs the server on a thread of its own.
* C++ tests start it as a subprocess: ``python3 fake_provider.py`` prints the port on its first stdout line and
  serves until stdin closes or it gets SIGTERM. They script it over the control endpoints below.

A reply script is a JSON object (every key optional):

  status     int, default 200
  reason     text after the status code
  headers    [[name, value], ...] sent as given
  interim    [code, ...] informational heads (1xx) sent before the final one
  head_delay seconds to wait before the head
  abort      "close" or "reset": after head_delay, end the connection instead of replying
  body       text, the whole body (UTF-8)
  echo       true: in `body`, each {{header:NAME}} stands for the request's first NAME header (any case) as
             received, empty when absent; for upstreams that quote the request back in their replies. Also
             {{content}}: the content of the last message of a chat request, escaped as inside a JSON
             string (empty when there is none), and {{connection}}: the number of the connection the request
             came on (1 for the first the server accepted), to tell replies and connections apart. The text
             pieces below are echoed the same way, so every part of a slow stream can carry them
  body_hex   the whole body as hex, for bytes that are not UTF-8
  sse        [event, ...]: each a data text, or {"data": ..., "event": ..., "id": ..., "comment": ...}; the body
             is the events in server-sent-events form, content-type text/event-stream unless headers give one
  pieces     [piece, ...], sent in order after `body`/`sse`:
               {"text": str} | {"hex": str} | {"fill": n} (n bytes of "x") | {"sleep": secs}
               (a text or hex piece with "times": n is sent n times over)
               | {"stall": true} (send nothing more until the client goes away)
               | {"close": true} (close the connection now) | {"reset": true} (abort it with a TCP reset)
  framing    "length" (content-length of everything scripted), "chunked" or "close" (end marked by closing);
             default "length", or "chunked" when pieces are given
  repeat     serve this reply to this many requests (default 1); -1 serves it for ever
  mark       a file path, made (empty) as a request takes this reply: another process, which cannot ask a busy
             server quickly, sees by it that a request of its own has arrived

Replies are queued per path (``script(path, reply)``); a request takes the first reply queued for its exact
path (query included), else the first queued for any path (path null), else it gets 404 with a JSON error.

Each request received is recorded as {"method", "path", "headers": [[name, value], ...], "body" (text,
invalid UTF-8 replaced), "body_hex", "outcome"}; outcome is "pending" while the reply is being written, then
"complete", or "client_closed" when the client went away before the reply was complete.

The pytest side also counts connections: ``open_connections()`` (open now) and ``accepted_connections()`` (ever
accepted), for tests of how many connections a client keeps and whether it still connects.

Control endpoints (never recorded):
  POST /__control/script?path=P   body: one reply or a list of replies; queued for path P (absent: any path)
  POST /__control/reset           drops queued replies and recorded requests
  GET  /__control/requests        all recorded requests as a JSON list
  GET  /__control/requests/I/F    field F of request I as plain text: method, path, body, outcome, count
                                  (I ignored), header/NAME (first value; 404 when absent)
     ?wait=SECS                   waits until request I exists and, for outcome, is no longer "pending"
"""

from __future__ import annotations

import argparse
import asyncio
import binascii
import json
import os
import re
import signal
import socket
import struct
import sys
import threading
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

CONTROL = "/__control"


class _Closed(Exception):
    """The client went away while a reply was being written."""


class _Connection(asyncio.Protocol):
    def __init__(self, server: "_Server") -> None:
        self.server = server
        self.buffer = bytearray()
        self.data_ready = asyncio.Event()
        self.closed = asyncio.Event()
        self.can_write = asyncio.Event()
        self.can_write.set()
        self.transport: asyncio.Transport | None = None
        self.task: asyncio.Task | None = None

    # -- protocol callbacks
    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]
        self.task = asyncio.get_running_loop().create_task(self.serve())
        self.server.connections.add(self)
        self.server.accepted += 1
        self.number = self.server.accepted

    def data_received(self, data: bytes) -> None:
        self.buffer += data
        self.data_ready.set()

    def eof_received(self) -> bool:
        self.closed.set()
        self.data_ready.set()
        return False

    def connection_lost(self, exc: Exception | None) -> None:
        self.closed.set()
        self.data_ready.set()
        self.can_write.set()
        self.server.connections.discard(self)

    def pause_writing(self) -> None:
        self.can_write.clear()

    def resume_writing(self) -> None:
        self.can_write.set()

    # -- reading
    async def _fill(self) -> bool:
        if self.closed.is_set() and not self.buffer:
            return False
        self.data_ready.clear()
        if self.closed.is_set():
            return False
        await self.data_ready.wait()
        return True

    async def read_until(self, marker: bytes, limit: int = 1 << 20) -> bytes | None:
        while True:
            at = self.buffer.find(marker)
            if at >= 0:
                out = bytes(self.buffer[: at + len(marker)])
                del self.buffer[: at + len(marker)]
                return out
            if len(self.buffer) > limit or not await self._fill():
                return None

    async def read_exact(self, n: int) -> bytes | None:
        while len(self.buffer) < n:
            if not await self._fill():
                return None
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    # -- writing
    async def write(self, data: bytes) -> None:
        if self.closed.is_set() or self.transport is None or self.transport.is_closing():
            raise _Closed()
        self.transport.write(data)
        await self.can_write.wait()
        if self.closed.is_set():
            raise _Closed()

    async def pause(self, seconds: float | None) -> None:
        """Waits `seconds` (None: for ever), ending early with _Closed when the client goes away."""
        try:
            await asyncio.wait_for(self.closed.wait(), seconds)
        except asyncio.TimeoutError:
            return
        raise _Closed()

    # -- one connection
    async def serve(self) -> None:
        try:
            while True:
                request = await self._read_request()
                if request is None:
                    break
                keep_alive = await self.server.handle(self, request)
                if not keep_alive:
                    break
        except _Closed:
            pass
        finally:
            if self.transport is not None and not self.transport.is_closing():
                self.transport.close()

    async def _read_request(self) -> dict | None:
        head = await self.read_until(b"\r\n\r\n")
        if head is None:
            return None
        lines = head.decode("latin-1").split("\r\n")
        method, target, _version = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            headers.append([name.strip(), value.strip()])
        lower = {n.lower(): v for n, v in reversed(headers)}
        body = b""
        if "chunked" in lower.get("transfer-encoding", "").lower():
            while True:
                size_line = await self.read_until(b"\r\n")
                if size_line is None:
                    return None
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                chunk = await self.read_exact(size + 2)
                if chunk is None:
                    return None
                body += chunk[:size]
                if size == 0:
                    break
        elif "content-length" in lower:
            data = await self.read_exact(int(lower["content-length"]))
            if data is None:
                return None
            body = data
        return {"method": method, "path": target, "headers": headers, "body_bytes": body,
                "close": lower.get("connection", "").lower() == "close"}


_ECHO = re.compile(r"\{\{(?:header:([^}]*)|(content|connection))\}\}")


def _last_content(body: bytes) -> str:
    try:
        content = json.loads(body)["messages"][-1]["content"]
    except (ValueError, KeyError, IndexError, TypeError):
        return ""
    return json.dumps(content)[1:-1] if isinstance(content, str) else ""


def _first_header(headers: list, name: str) -> str:
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return ""


def _sse_bytes(events: list) -> bytes:
    out = []
    for event in events:
        if isinstance(event, str):
            event = {"data": event}
        if "comment" in event:
            out.append(f":{event['comment']}\n")
        if "event" in event:
            out.append(f"event: {event['event']}\n")
        if "id" in event:
            out.append(f"id: {event['id']}\n")
        if "data" in event:
            for line in str(event["data"]).split("\n"):
                out.append(f"data: {line}\n")
        out.append("\n")
    return "".join(out).encode()


class _Server:
    def __init__(self) -> None:
        self.queues: list[tuple[str | None, dict]] = []
        self.requests: list[dict] = []
        self.changed = asyncio.Condition()
        self.connections: set[_Connection] = set()
        self.accepted = 0
        self.marked: set[str] = set()
        self.port = 0
        self._servers: list[asyncio.AbstractServer] = []

    async def start(self, port: int = 0, backlog: int = 100, ssl_context=None, listeners: int = 1) -> int:
        """Listens on `port` (0: any free one). Several `listeners` share the port (SO_REUSEPORT), each with an
        accept queue of its own, as the kernel holds each queue to net.core.somaxconn whatever `backlog` asks."""
        loop = asyncio.get_running_loop()
        for _ in range(listeners):
            server = await loop.create_server(lambda: _Connection(self), "127.0.0.1", port or self.port,
                                              backlog=backlog, ssl=ssl_context, reuse_port=listeners > 1 or None)
            self._servers.append(server)
            self.port = server.sockets[0].getsockname()[1]
        return self.port

    async def stop(self) -> None:
        for server in self._servers:
            server.close()
        for conn in list(self.connections):
            if conn.transport is not None:
                conn.transport.abort()
            if conn.task is not None:
                conn.task.cancel()
        for server in self._servers:
            await server.wait_closed()

    # -- the scripting interface shared by both ways in
    def script(self, path: str | None, replies: list[dict]) -> None:
        for reply in replies:
            self.queues.append((path, dict(reply)))

    async def reset(self) -> None:
        self.queues.clear()
        self.requests.clear()
        async with self.changed:
            self.changed.notify_all()

    def public_requests(self) -> list[dict]:
        return [{k: v for k, v in r.items() if k not in ("body_bytes", "close")} for r in self.requests]

    async def _changed(self) -> None:
        async with self.changed:
            self.changed.notify_all()

    def _take_reply(self, path: str) -> dict | None:
        for wanted in (path, None):
            for i, (p, reply) in enumerate(self.queues):
                if p == wanted:
                    remaining = reply.get("repeat", 1)
                    if remaining == 1:
                        del self.queues[i]
                    elif remaining > 1:
                        reply["repeat"] = remaining - 1
                    return reply
        return None

    # -- requests
    async def handle(self, conn: _Connection, request: dict) -> bool:
        if request["path"].startswith(CONTROL):
            return await self._control(conn, request)
        body = request["body_bytes"]
        record = {
            "method": request["method"],
            "path": request["path"],
            "headers": request["headers"],
            "body": body.decode("utf-8", "replace"),
            "body_hex": body.hex(),
            "body_bytes": body,
            "outcome": "pending",
        }
        self.requests.append(record)
        await self._changed()
        reply = self._take_reply(request["path"])
        if reply is not None and reply.get("mark") and reply["mark"] not in self.marked:
            open(reply["mark"], "a").close()
            self.marked.add(reply["mark"])
        if reply is None:
            reply = {"status": 404, "headers": [["content-type", "application/json"]],
                     "body": json.dumps({"error": {"message": "no scripted reply for " + request["path"]}})}
        try:
            keep_alive = await self._send_reply(conn, reply, request["headers"], body)
            record["outcome"] = "complete"
        except _Closed:
            record["outcome"] = "client_closed"
            keep_alive = False
        await self._changed()
        return keep_alive and not request["close"]

    async def _send_reply(self, conn: _Connection, reply: dict, request_headers: list | None = None,
                          request_body: bytes = b"") -> bool:
        if reply.get("head_delay"):
            await conn.pause(float(reply["head_delay"]))
        if reply.get("abort"):
            self._end(conn, reply["abort"] == "reset")
            return False
        for code in reply.get("interim", []):
            await conn.write(f"HTTP/1.1 {code} Continue\r\n\r\n".encode())
        def echoed(m: re.Match) -> str:
            if m.group(2) == "content":
                return _last_content(request_body)
            if m.group(2) == "connection":
                return str(conn.number)
            return _first_header(request_headers or [], m.group(1))

        def text_of(text: Any) -> str:
            return _ECHO.sub(echoed, str(text)) if reply.get("echo") else str(text)

        fixed = b""
        headers = [list(h) for h in reply.get("headers", [])]
        if "body" in reply:
            fixed += text_of(reply["body"]).encode()
        if "body_hex" in reply:
            fixed += binascii.unhexlify(reply["body_hex"])
        if "sse" in reply:
            fixed += _sse_bytes(reply["sse"])
            if not any(n.lower() == "content-type" for n, _ in headers):
                headers.append(["content-type", "text/event-stream"])
        # Text pieces echoed before the length is counted.
        pieces = [{**p, "text": text_of(p["text"])} if "text" in p else p for p in reply.get("pieces", [])]
        framing = reply.get("framing", "chunked" if pieces else "length")
        status = int(reply.get("status", 200))
        reason = reply.get("reason", "OK" if status == 200 else "Scripted")
        if framing == "length":
            total = len(fixed) + sum(
                (len(p.get("text", "").encode()) + len(p.get("hex", "")) // 2) * int(p.get("times", 1))
                + int(p.get("fill", 0)) for p in pieces)
            headers.append(["content-length", str(total)])
        elif framing == "chunked":
            headers.append(["transfer-encoding", "chunked"])
        else:
            headers.append(["connection", "close"])
        head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        await conn.write(head.encode("latin-1"))

        async def send(data: bytes) -> None:
            if not data:
                return
            if framing == "chunked":
                await conn.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
            else:
                await conn.write(data)

        await send(fixed)
        for piece in pieces:
            if "text" in piece or "hex" in piece:
                data = piece["text"].encode() if "text" in piece else binascii.unhexlify(piece["hex"])
                for _ in range(int(piece.get("times", 1))):
                    await send(data)
            elif "fill" in piece:
                left = int(piece["fill"])
                block = b"x" * (1 << 16)
                while left > 0:
                    await send(block[: min(left, len(block))])
                    left -= len(block)
            elif "sleep" in piece:
                await conn.pause(float(piece["sleep"]))
            elif piece.get("stall"):
                await conn.pause(None)
            elif piece.get("close") or piece.get("reset"):
                self._end(conn, bool(piece.get("reset")))
                return False
        if framing == "chunked":
            await conn.write(b"0\r\n\r\n")
        elif framing == "close":
            conn.transport.close()
            return False
        return True

    @staticmethod
    def _end(conn: _Connection, reset: bool) -> None:
        if reset:
            sock = conn.transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.transport.abort()
        else:
            conn.transport.close()

    # -- control
    async def _control(self, conn: _Connection, request: dict) -> bool:
        url = urlsplit(request["path"])
        query = parse_qs(url.query)
        parts = [unquote(p) for p in url.path[len(CONTROL):].split("/") if p]
        status, body, ctype = 200, "", "text/plain"
        if request["method"] == "POST" and parts == ["script"]:
            replies = json.loads(request["body_bytes"] or b"[]")
            self.script(query["path"][0] if "path" in query else None,
                        replies if isinstance(replies, list) else [replies])
            body = "ok"
        elif request["method"] == "POST" and parts == ["reset"]:
            await self.reset()
            body = "ok"
        elif parts == ["requests"]:
            body, ctype = json.dumps(self.public_requests()), "application/json"
        elif len(parts) >= 3 and parts[0] == "requests":
            wait = float(query.get("wait", ["0"])[0])
            status, body = await self._field(int(parts[1]), parts[2:], wait)
        else:
            status, body = 404, "unknown control request"
        data = body.encode()
        head = f"HTTP/1.1 {status} X\r\ncontent-type: {ctype}\r\ncontent-length: {len(data)}\r\n\r\n"
        await conn.write(head.encode() + data)
        return True

    async def _field(self, index: int, field: list[str], wait: float) -> tuple[int, str]:
        def ready() -> bool:
            if field == ["count"]:
                return True
            if index >= len(self.requests):
                return False
            return field != ["outcome"] or self.requests[index]["outcome"] != "pending"

        async with self.changed:
            try:
                await asyncio.wait_for(self.changed.wait_for(ready), wait)
            except asyncio.TimeoutError:
                pass
        if field == ["count"]:
            return 200, str(len(self.requests))
        if index >= len(self.requests):
            return 404, "no such request"
        r = self.requests[index]
        if field[0] == "header" and len(field) == 2:
            for name, value in r["headers"]:
                if name.lower() == field[1].lower():
                    return 200, value
            return 404, "no such header"
        if field[0] in ("method", "path", "body", "outcome") and len(field) == 1:
            return 200, r[field[0]]
        return 404, "unknown field"


class FakeProvider:
    """The fake provider for pytest: started on a thread of its own, scripted by direct calls. `backlog` is the
    listening socket's, for tests that open many connections at once (and `listeners` how many such sockets share
    the port, for more than the kernel queues on one); with an `ssl_context` (a server-side
    ssl.SSLContext) it serves HTTPS."""

    def __init__(self, backlog: int = 100, ssl_context=None, listeners: int = 1) -> None:
        self._backlog = backlog
        self._listeners = listeners
        self._ssl_context = ssl_context
        self._loop = asyncio.new_event_loop()
        self._server: _Server | None = None
        self._thread = threading.Thread(target=self._loop.run_forever, name="fake-provider", daemon=True)
        self.port = 0

    def start(self) -> "FakeProvider":
        self._thread.start()
        self._server = self._call(self._make)
        self.port = self._server.port
        return self

    async def _make(self) -> _Server:
        server = _Server()
        await server.start(backlog=self._backlog, ssl_context=self._ssl_context, listeners=self._listeners)
        return server

    def stop(self) -> None:
        if self._server is not None:
            self._call(self._server.stop)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()

    def __enter__(self) -> "FakeProvider":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def _call(self, coroutine_fn, *args):
        return asyncio.run_coroutine_threadsafe(coroutine_fn(*args), self._loop).result()

    @property
    def url(self) -> str:
        return f"{'https' if self._ssl_context else 'http'}://127.0.0.1:{self.port}"

    def script(self, path: str | None, *replies: dict) -> None:
        """Queues replies for requests to `path` (None: any path)."""
        async def go() -> None:
            self._server.script(path, list(replies))
        self._call(go)

    def reset(self) -> None:
        self._call(self._server.reset)

    def requests(self) -> list[dict]:
        async def go() -> list[dict]:
            return self._server.public_requests()
        return self._call(go)

    def open_connections(self) -> int:
        """How many client connections are open now."""
        async def go() -> int:
            return len(self._server.connections)
        return self._call(go)

    def accepted_connections(self) -> int:
        """How many client connections were ever accepted (reset() leaves this count alone)."""
        async def go() -> int:
            return self._server.accepted
        return self._call(go)

    def wait_outcome(self, index: int, timeout: float = 10.0) -> str:
        """The outcome of request `index` once it is no longer pending (or "pending" after `timeout`)."""
        async def go() -> str:
            return (await self._server._field(index, ["outcome"], timeout))[1]
        return self._call(go)


async def _main(port: int) -> None:
    server = _Server()
    actual = await server.start(port)
    print(actual, flush=True)
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    # The parent closing our stdin (or dying) also ends the server, so no test leaves one behind.
    loop.add_reader(sys.stdin.fileno(), lambda: done.set() if not os.read(sys.stdin.fileno(), 4096) else None)
    await done.wait()
    await server.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    asyncio.run(_main(parser.parse_args().port))

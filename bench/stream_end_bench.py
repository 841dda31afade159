#!/usr/bin/env python3
"""How long a stream's end takes to reach its reader after its last chunk, when the server holds the connection
open past `[DONE]`: uncoded, gzip whose member ends with `[DONE]`, and gzip whose member's end is never sent.

Each contender is a directory holding a `_norvane*.so` (a CMake build tree configured with -DNORVANE_PYTHON=ON).
The contenders run side by side: in every round each runs --streams streams of every case in a process of its own,
in an order rotated from round to round, against one fake provider on loopback. Printed per case and contender:
the median time from the last chunk to the end, with [min-max] over all streams, and the CPU time and context
switches of the reading process per stream; then the load average.

    python3 bench/stream_end_bench.py /work/base-module build --rounds 5
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from support.chat import PATH, ROSTER, chunk, stream_request  # noqa: E402
from support.fake_provider import FakeProvider, _sse_bytes  # noqa: E402

# Reads `streams` streams; prints, as JSON, each one's time from its last chunk to its end (ms), and this
# process's CPU time (s) and context switches over all of them.
READER = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[1])
import _norvane
client = _norvane.Client(json.dumps({"specs_path": sys.argv[2]}))
before = resource.getrusage(resource.RUSAGE_SELF)
ends = []
for _ in range(int(sys.argv[3])):
    stream = client.chat_completions_stream(sys.argv[4])
    last = time.monotonic()
    while stream.next() is not None:
        last = time.monotonic()
    ends.append((time.monotonic() - last) * 1000)
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"ends": ends, "cpu": after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime,
                  "switches": after.ru_nvcsw + after.ru_nivcsw - before.ru_nvcsw - before.ru_nivcsw}))
"""


def cases():
    events = _sse_bytes([chunk(f"part {i} " * 20) for i in range(20)] + ["[DONE]"])
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    flushed = compressor.compress(events) + compressor.flush(zlib.Z_SYNC_FLUSH)
    whole = flushed + compressor.flush()
    held = {"stall": True}
    return {
        "uncoded": (None, [{"hex": events.hex()}, held]),
        "gzip, member ends with [DONE]": ("gzip", [{"hex": whole.hex()}, held]),
        "gzip, member's end never sent": ("gzip", [{"hex": flushed.hex()}, held]),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("contenders", nargs="+", help="directories holding a _norvane*.so")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--streams", type=int, default=3, help="streams of each case per contender and round")
    args = parser.parse_args()
    contenders = [os.path.abspath(c) for c in args.contenders]
    results = {}  # (case, contender) -> {"ends": [...], "cpu": [...], "switches": [...]}
    with FakeProvider() as fake, tempfile.TemporaryDirectory() as directory:
        roster = os.path.join(directory, "roster.yaml")
        with open(roster, "w") as f:
            f.write(ROSTER.format(url=fake.url))
        for r in range(args.rounds):
            order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
            for name, (coding, pieces) in cases().items():
                headers = [["content-type", "text/event-stream"]] + ([["content-encoding", coding]] if coding else [])
                for contender in order:
                    fake.reset()
                    fake.script(PATH, {"headers": headers, "pieces": pieces, "repeat": -1})
                    out = subprocess.run([sys.executable, "-c", READER, contender, roster, str(args.streams),
                                          stream_request()], capture_output=True, text=True, check=True)
                    got = json.loads(out.stdout)
                    slot = results.setdefault((name, contender), {"ends": [], "cpu": [], "switches": []})
                    slot["ends"] += got["ends"]
                    slot["cpu"].append(got["cpu"] / args.streams)
                    slot["switches"].append(got["switches"] / args.streams)
    print(f"{args.rounds} rounds x {args.streams} streams per case and contender; contenders in rotated order")
    print(f"{'case':32} {'contender':28} {'last chunk to end, ms':>28} {'CPU ms/stream':>14} {'switches/stream':>16}")
    for name in cases():
        for contender in contenders:
            s = results[(name, contender)]
            ends = s["ends"]
            print(f"{name:32} {contender[-28:]:28} {statistics.median(ends):>9.2f} [{min(ends):.2f}-{max(ends):.2f}]"
                  f"{'':>4} {statistics.median(s['cpu']) * 1000:>14.1f} {statistics.median(s['switches']):>16.0f}")
    print("load average: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()

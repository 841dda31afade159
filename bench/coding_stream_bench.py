#!/usr/bin/env python3
"""Reading a long compressed stream to its end, per content coding: decoded MiB per second of wall time and
of this process's CPU time, over --rounds rounds (median).

The stream is --mib MiB of chat-completion chunks of --content bytes each (large, so that decoding rather than
the reader's per-chunk work is what is measured), served on loopback by the tests' fake provider, compressed
ahead of time in gzip, deflate, br and zstd (identity for reference). Runs the `_norvane` in NORVANE_MODULE_DIR
(a CMake build tree configured with -DNORVANE_PYTHON=ON), else the installed one.

    NORVANE_MODULE_DIR=build python3 bench/coding_stream_bench.py --mib 96
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
if os.environ.get("NORVANE_MODULE_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["NORVANE_MODULE_DIR"]))

import _norvane  # noqa: E402
from support.chat import PATH, ROSTER, stream_request  # noqa: E402
from support.fake_provider import FakeProvider  # noqa: E402
from test_compressed_streams import event_block, script_stream  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=96, help="decoded size of the stream")
    parser.add_argument("--content", type=int, default=16000, help="content bytes of each chunk")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    blocks = max(1, (args.mib << 20) // len(event_block(args.content)))
    size = blocks * len(event_block(args.content))
    with FakeProvider() as fake, tempfile.TemporaryDirectory() as directory:
        roster = os.path.join(directory, "roster.yaml")
        with open(roster, "w") as f:
            f.write(ROSTER.format(url=fake.url))
        client = _norvane.Client(json.dumps({"specs_path": roster}))
        print(f"{size / (1 << 20):.0f} MiB decoded per stream, chunks of {args.content} content bytes")
        print(f"{'coding':10} {'MiB/s wall':>12} {'MiB/s CPU':>12}  outcome")
        for coding in ("identity", "gzip", "deflate", "br", "zstd"):
            walls, cpus, outcome = [], [], "every chunk"
            for _ in range(args.rounds):
                fake.reset()
                script_stream(fake, coding, args.content, blocks)
                wall, cpu = time.perf_counter(), time.process_time()
                stream = client.chat_completions_stream(stream_request())
                try:
                    while stream.next() is not None:
                        pass
                except _norvane.NorvaneNativeError as e:
                    outcome = json.loads(e.args[0])["error"]["message"]
                    break
                walls.append(size / (1 << 20) / (time.perf_counter() - wall))
                cpus.append(size / (1 << 20) / (time.process_time() - cpu))
            if walls:
                print(f"{coding:10} {statistics.median(walls):12.0f} {statistics.median(cpus):12.0f}  {outcome}")
            else:
                print(f"{coding:10} {'-':>12} {'-':>12}  {outcome}")


if __name__ == "__main__":
    main()

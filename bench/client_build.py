#!/usr/bin/env python3
"""Building a `Client` with many descriptors open: milliseconds per `Client(...)`, median [min - max] over
--rounds rounds, each round a fresh process per module and count that builds --builds clients, the first one
not counted.

Before the builds the process opens /dev/null until it holds the count of descriptors (close-on-exec; a count
below what is open already opens none, so the smallest, 0, is "as it starts"), and closes every 97th of them
again, so that new descriptors land in holes. Each --module-dir (a CMake build tree configured with
-DNORVANE_PYTHON=ON; several compare modules, in rotated order within each round) is measured at each --counts.

    python3 bench/client_build.py --module-dir /work/before --module-dir build --counts 0,2500,10000
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, resource, sys, time
sys.path.insert(0, sys.argv[1])
import _norvane
count, builds, roster = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
opened = [os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC) for _ in range(count - len(os.listdir("/proc/self/fd")) + 1)]
for fd in opened[::97]:
    os.close(fd)
config = json.dumps({"specs_path": roster})
_norvane.Client(config)
times = []
for _ in range(builds):
    start = time.perf_counter()
    client = _norvane.Client(config)
    times.append(time.perf_counter() - start)
    del client
print(json.dumps({"open": len(os.listdir("/proc/self/fd")) - 1, "times": times}))
"""

ROSTER = """providers:
  local:
    base_url: http://127.0.0.1:9/v1
    auth: none
    models:
      local/chat:
        supported_apis:
          - {api: openai_compat_chat_completions}
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", action="append", help="repeat to compare (default: build)")
    parser.add_argument("--counts", default="0,2500,10000", help="descriptors open while clients are built")
    parser.add_argument("--builds", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    modules = [os.path.abspath(m) for m in (args.module_dir or ["build"])]
    counts = [int(c) for c in args.counts.split(",")]
    results = {(m, c): [] for m in modules for c in counts}
    opened = {}
    with tempfile.TemporaryDirectory() as directory:
        roster = os.path.join(directory, "roster.yaml")
        with open(roster, "w") as f:
            f.write(ROSTER)
        for r in range(args.rounds):
            for count in counts:
                for k in range(len(modules)):
                    module = modules[(k + r) % len(modules)]
                    out = subprocess.run([sys.executable, "-c", CHILD, module, str(count), str(args.builds), roster],
                                         capture_output=True, text=True, check=True).stdout
                    got = json.loads(out)
                    opened[(module, count)] = got["open"]
                    results[(module, count)].append(statistics.median(got["times"]))
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}; {args.rounds} rounds of {args.builds} builds")
    print(f"{'open':>7}  {'module':40} {'ms per Client()':>26}")
    for count in counts:
        for module in modules:
            values = sorted(v * 1e3 for v in results[(module, count)])
            print(f"{opened[(module, count)]:>7}  {module[-40:]:40} "
                  f"{statistics.median(values):>9.3f} [{values[0]:.3f} - {values[-1]:.3f}]")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Building a `Client`: milliseconds per `Client(...)`, median [min - max] over --rounds rounds, each round a
fresh process per module and setting that builds --builds clients, each dropped before the next, the first one
not counted. Beside the wall time, each row gives the CPU time (user and system) and the context switches
(voluntary and not) of the process per build, medians over the rounds.

The settings:
  --counts   descriptors open while clients are built: before the builds the process opens /dev/null until it
             holds the count (close-on-exec; a count below what is open already opens none, so the smallest, 0,
             is "as it starts"), and closes every 97th of them again, so that new descriptors land in holes;
  --trust    none (neither variable set, whatever the environment had), file (SSL_CERT_FILE names the system's
             bundle) or dir (SSL_CERT_DIR names the system's certificate directory);
  --alive    no, or yes: another client over the same settings is kept alive while the others are built and
             dropped (what a client per request costs beside one that lives).

--distinct N,... adds, per module, the memory a process holds after N clients each over a distinct trust file
(a copy of the system's bundle, deleted once its client is dropped; SSL_CERT_DIR unset): resident set size (VmRSS) after a first
such client and after N, in MiB.

Each --module-dir (a CMake build tree configured with -DNORVANE_PYTHON=ON, or a directory holding the module; several
compare modules, in rotated order within each round) is measured at each setting.

    python3 bench/client_build.py --module-dir /work/before --module-dir build --counts 0 --trust file,dir \\
        --alive no,yes --distinct 300,1000
"""
import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_DIR = "/etc/ssl/certs"

CHILD = r"""
import json, os, resource, sys, time
sys.path.insert(0, sys.argv[1])
import _norvane
count, builds, roster, trust, alive = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
opened = [os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC) for _ in range(count - len(os.listdir("/proc/self/fd")) + 1)]
for fd in opened[::97]:
    os.close(fd)
os.environ.pop("SSL_CERT_FILE", None)
os.environ.pop("SSL_CERT_DIR", None)
if trust == "file":
    os.environ["SSL_CERT_FILE"] = sys.argv[7]
elif trust == "dir":
    os.environ["SSL_CERT_DIR"] = sys.argv[7]
config = json.dumps({"specs_path": roster})
kept = _norvane.Client(config) if alive == "yes" else None  # alive until the process ends
first = _norvane.Client(config)
del first
times = []
before = resource.getrusage(resource.RUSAGE_SELF)
for _ in range(builds):
    start = time.perf_counter()
    client = _norvane.Client(config)
    times.append(time.perf_counter() - start)
    del client
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
switches = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw)
print(json.dumps({"open": len(os.listdir("/proc/self/fd")) - 1, "times": times,
                  "cpu": cpu / builds, "switches": switches / builds}))
"""

DISTINCT_CHILD = r"""
import json, os, shutil, sys
sys.path.insert(0, sys.argv[1])
import _norvane
count, roster, bundle, directory = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
config = json.dumps({"specs_path": roster})
os.environ.pop("SSL_CERT_DIR", None)

def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

def use(i):
    path = os.path.join(directory, f"ca-{i}.pem")
    shutil.copyfile(bundle, path)
    os.environ["SSL_CERT_FILE"] = path
    client = _norvane.Client(config)
    del client
    os.remove(path)

use(0)
first = rss_mib()
for i in range(1, count + 1):
    use(i)
print(json.dumps({"first": first, "after": rss_mib()}))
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


def run(argv):
    return json.loads(subprocess.run([sys.executable, "-c", *argv], capture_output=True, text=True,
                                     check=True).stdout)


def spread(values, scale=1.0, digits=3):
    values = sorted(v * scale for v in values)
    return f"{statistics.median(values):.{digits}f} [{values[0]:.{digits}f} - {values[-1]:.{digits}f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", action="append", help="repeat to compare (default: build)")
    parser.add_argument("--counts", default="0,2500,10000", help="descriptors open while clients are built")
    parser.add_argument("--trust", default="none", help="none, file, dir: the trust store variables set")
    parser.add_argument("--alive", default="no", help="no, yes: another client kept alive meanwhile")
    parser.add_argument("--distinct", default="", help="counts of distinct trust files for the memory rows")
    parser.add_argument("--builds", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    modules = [os.path.abspath(m) for m in (args.module_dir or ["build"])]
    settings = list(itertools.product([int(c) for c in args.counts.split(",")], args.trust.split(","),
                                      args.alive.split(",")))
    distinct = [int(n) for n in args.distinct.split(",") if n]
    results = {(m, s): [] for m in modules for s in settings}
    memory = {(m, n): [] for m in modules for n in distinct}
    opened = {}
    with tempfile.TemporaryDirectory() as directory:
        roster = os.path.join(directory, "roster.yaml")
        with open(roster, "w") as f:
            f.write(ROSTER)
        for r in range(args.rounds):
            for setting in settings:
                count, trust, alive = setting
                where = {"file": SYSTEM_BUNDLE, "dir": SYSTEM_DIR}.get(trust, "")
                for k in range(len(modules)):
                    module = modules[(k + r) % len(modules)]
                    got = run([CHILD, module, str(count), str(args.builds), roster, trust, alive, where])
                    opened[(module, setting)] = got["open"]
                    results[(module, setting)].append(got)
            for n in distinct:
                for k in range(len(modules)):
                    module = modules[(k + r) % len(modules)]
                    memory[(module, n)].append(run([DISTINCT_CHILD, module, str(n), roster, SYSTEM_BUNDLE,
                                                    directory]))
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}; {args.rounds} rounds of {args.builds} "
          "builds; medians [min - max] over the rounds")
    print(f"{'open':>6} {'trust':>5} {'alive':>5}  {'module':36} {'ms per Client()':>26} "
          f"{'CPU ms per build':>26} {'switches per build':>22}")
    for setting in settings:
        count, trust, alive = setting
        for module in modules:
            rows = results[(module, setting)]
            print(f"{opened[(module, setting)]:>6} {trust:>5} {alive:>5}  {module[-36:]:36} "
                  f"{spread([statistics.median(g['times']) for g in rows], 1e3):>26} "
                  f"{spread([g['cpu'] for g in rows], 1e3):>26} "
                  f"{spread([g['switches'] for g in rows], 1, 1):>22}")
    if distinct:
        print(f"\n{'files':>6}  {'module':36} {'RSS MiB after the first':>28} {'after N':>28} {'growth':>28}")
        for n in distinct:
            for module in modules:
                rows = memory[(module, n)]
                print(f"{n:>6}  {module[-36:]:36} {spread([g['first'] for g in rows], 1, 1):>28} "
                      f"{spread([g['after'] for g in rows], 1, 1):>28} "
                      f"{spread([g['after'] - g['first'] for g in rows], 1, 1):>28}")


if __name__ == "__main__":
    main()

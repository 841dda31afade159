#!/usr/bin/env python3
"""The held secrets at scale, from Python: os.fork() while clients are made and dropped, and the process's
resident memory, for each --module-dir side by side (a fresh process per module and round, the modules' order
rotated from round to round).

In each process: --held clients are made, each holding a base_url password; then a thread makes and drops a
client without pause while the main thread forks --forks times (the child exits at once) and times each
os.fork() call, with the CPU time and context switches of the process beside it; the same number of forks
before the thread starts shows what a fork of that process costs without clients coming and going. Resident
memory is read before the clients, with them held (after a second of error texts, as the table is rebuilt), and
once they are all dropped (likewise).

    python3 bench/secrets_fork.py --module-dir /work/base-module --module-dir build --held 10000
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, os, resource, sys, threading, time
sys.path.insert(0, sys.argv[1])
import _norvane
held, forks = int(sys.argv[2]), int(sys.argv[3])

def resident_mib():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith("VmRSS")) / 1024

def config(i):
    return json.dumps({"providers": {"openai": {"api_key": "k",
                                                 "base_url": f"http://alice:Pw7q-{i}-Zx9kQ@127.0.0.1:9/v1"}}})

def error_text():
    try:
        _norvane.Client('{"providers": {"openai": {"api_key": "k", "base_url": "ftp://h/v1"}}}')
    except _norvane.NorvaneNativeError as e:
        return str(e)

def settle():
    for _ in range(20):
        error_text()
        time.sleep(0.05)

settle()
before = resident_mib()
clients = [_norvane.Client(config(i)) for i in range(held)]
settle()
at = resident_mib()

def fork_times():
    took = []
    for _ in range(forks):
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        took.append((time.perf_counter() - start) * 1e3)
        os.waitpid(pid, 0)
        time.sleep(0.01)
    return took

quiet = fork_times()  # no client made or dropped meanwhile: what a fork of this process costs anyway
stop = False
def churn():
    i = held
    while not stop:
        client = _norvane.Client(config(i))
        error_text()
        del client
        i += 1
thread = threading.Thread(target=churn)
thread.start()
time.sleep(0.2)
usage = resource.getrusage(resource.RUSAGE_SELF)
took = fork_times()
after_usage = resource.getrusage(resource.RUSAGE_SELF)
stop = True
thread.join()
del clients
settle()
after = resident_mib()
print(json.dumps({"fork_ms": took, "quiet_fork_ms": quiet, "before": before, "at": at, "after": after,
                  "cpu_s": after_usage.ru_utime + after_usage.ru_stime - usage.ru_utime - usage.ru_stime,
                  "switches": after_usage.ru_nvcsw + after_usage.ru_nivcsw - usage.ru_nvcsw - usage.ru_nivcsw}))
"""


def spread(values):
    return f"{statistics.median(values):8.2f} [{min(values):.2f}-{max(values):.2f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", action="append", help="repeat to compare (default: build)")
    parser.add_argument("--held", type=int, default=10000)
    parser.add_argument("--forks", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    modules = args.module_dir or ["build"]
    print(f"load average before: {os.getloadavg()}")
    results = {m: [] for m in modules}
    for round_ in range(args.rounds):
        for m in modules[round_ % len(modules):] + modules[:round_ % len(modules)]:
            out = subprocess.run([sys.executable, "-c", CHILD, m, str(args.held), str(args.forks)],
                                 check=True, capture_output=True, text=True).stdout
            results[m].append(json.loads(out))
    print(f"load average after: {os.getloadavg()}")
    print(f"{args.held} held, {args.forks} forks a round, {args.rounds} rounds: median [min-max]")
    for m, runs in results.items():
        forks = [t for r in runs for t in r["fork_ms"]]
        p99 = sorted(forks)[min(len(forks) - 1, len(forks) * 99 // 100)]
        quiet = [t for r in runs for t in r["quiet_fork_ms"]]
        print(f"{m}\n  os.fork() ms     {spread(forks)}  p99 {p99:.2f}\n"
              f"  without churn    {spread(quiet)}\n"
              f"  round CPU s      {spread([r['cpu_s'] for r in runs])}\n"
              f"  round switches   {spread([r['switches'] for r in runs])}\n"
              f"  RSS MiB before   {spread([r['before'] for r in runs])}\n"
              f"  RSS MiB held     {spread([r['at'] for r in runs])}\n"
              f"  RSS MiB after    {spread([r['after'] for r in runs])}")


if __name__ == "__main__":
    main()

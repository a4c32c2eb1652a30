#!/usr/bin/env python3
"""Run control under load, beside its anchors in the same run.

1. Flood: CLIENTS (200) keep-alive clients send REQUESTS (5,000) POSTs in
   all to a background hook running `sleep 1` with max-concurrent-runs: 4.
   Every 0.25 s kestrum's RSS, open descriptors, threads, running `sleep`
   children and zombie children are sampled, until the queue has drained.
   Every request must be answered, 200 (accepted) or 503 (queue full).
2. Rate: a synchronous hook running /bin/true, driven by wrk with 2
   connections, without limits and with -max-concurrent-runs 2, rounds
   interleaved (median of ROUNDS); beside a raw posix_spawn loop of 2
   threads (bench/spawn_loop.c, compiled here).

Bounded in time; everything started here is stopped on exit. Needs wrk and
a C compiler (scripts/install-deps --bench). Python 3 standard library.
"""
import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from ports import free_port, wait_port

KESTRUM = os.environ.get("KESTRUM", "build/kestrum")
CLIENTS = int(os.environ.get("CLIENTS", "200"))
REQUESTS = int(os.environ.get("REQUESTS", "5000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
DURATION = int(os.environ.get("DURATION", "5"))
HERE = os.path.dirname(os.path.abspath(__file__))


class Kestrum:
    def __init__(self, work, hooks, args=()):
        self.port = free_port()
        path = os.path.join(work, f"hooks-{self.port}.yaml")
        with open(path, "w") as f:
            f.write(hooks)
        self.proc = subprocess.Popen(
            [KESTRUM, "-ip", "127.0.0.1", "-port", str(self.port), "-hooks",
             path, *args, *os.environ.get("KESTRUM_ARGS", "").split()],
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(work, f"kestrum-{self.port}.log"), "w"))
        wait_port(self.port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def children(pid):
    """(state, command) of each child process of `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append((fields[0], name))
    return out


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    kids = children(pid)
    return {
        "rss_kib": int(status["VmRSS"].split()[0]),
        "threads": int(status["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "running": sum(1 for state, name in kids if name == "sleep" and state != "Z"),
        "zombies": sum(1 for state, _ in kids if state == "Z"),
    }


def flood(work):
    k = Kestrum(work, """- id: sleep
  execute-command: /bin/sleep
  pass-arguments-to-command: [{source: string, name: "1"}]
  max-concurrent-runs: 4
""")
    samples = [sample(k.proc.pid)]
    codes = {}
    lock = threading.Lock()
    per_client = [REQUESTS // CLIENTS + (1 if i < REQUESTS % CLIENTS else 0)
                  for i in range(CLIENTS)]

    def client(n):
        conn = None
        for _ in range(n):
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", k.port, timeout=30)
                conn.request("POST", "/hooks/sleep")
                resp = conn.getresponse()
                resp.read()
                code = resp.status
            except OSError as e:
                code = type(e).__name__
                conn = None
            with lock:
                codes[code] = codes.get(code, 0) + 1

    done = threading.Event()

    def sampler():
        while not done.is_set():
            samples.append(sample(k.proc.pid))
            time.sleep(0.25)

    s = threading.Thread(target=sampler)
    s.start()
    start = time.time()
    threads = [threading.Thread(target=client, args=(n,)) for n in per_client]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sent = time.time() - start
    # The queue drains at four runs a second.
    deadline = time.time() + 120
    while time.time() < deadline and (samples[-1]["running"] > 0 or time.time() - start < sent + 2):
        time.sleep(0.25)
    time.sleep(1.5)
    done.set()
    s.join()
    k.stop()
    first, last = samples[0], samples[-1]

    def peak(key):
        return max(x[key] for x in samples)

    print(f"flood: {REQUESTS} requests from {CLIENTS} clients in {sent:.1f} s, "
          f"answers {dict(sorted(codes.items(), key=str))}")
    print(f"  RSS KiB   idle {first['rss_kib']}, peak {peak('rss_kib')}, after {last['rss_kib']}")
    print(f"  fds       idle {first['fds']}, peak {peak('fds')}, after {last['fds']}")
    print(f"  threads   idle {first['threads']}, peak {peak('threads')}, after {last['threads']}")
    print(f"  sleeps running at once: peak {peak('running')} (limit 4); zombies: peak {peak('zombies')}")
    answered = sum(v for key, v in codes.items() if key in (200, 503))
    ok = (answered == REQUESTS and peak("running") <= 4 and peak("zombies") <= 4
          and last["zombies"] == 0)
    return ok


def spawn_anchor(work):
    exe = os.path.join(work, "spawn_loop")
    subprocess.run(["cc", "-O2", "-pthread", "-o", exe,
                    os.path.join(HERE, "spawn_loop.c")], check=True)
    return float(subprocess.run([exe, "2", str(DURATION)], capture_output=True,
                                text=True, check=True).stdout)


def wrk_rps(port):
    out = subprocess.run(["wrk", "-t2", "-c2", f"-d{DURATION}s",
                          f"http://127.0.0.1:{port}/hooks/true"],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return 0.0


def rate(work):
    hooks = """- id: true
  execute-command: /bin/true
  include-command-output-in-response: true
"""
    plain = Kestrum(work, hooks)
    limited = Kestrum(work, hooks, ["-max-concurrent-runs", "2"])
    a, b, anchor = [], [], []
    try:
        for _ in range(ROUNDS):
            anchor.append(spawn_anchor(work))
            a.append(wrk_rps(plain.port))
            b.append(wrk_rps(limited.port))
    finally:
        plain.stop()
        limited.stop()
    ma, mb, mn = statistics.median(a), statistics.median(b), statistics.median(anchor)
    print(f"rate: synchronous /bin/true hook, 2 clients, median of {ROUNDS}")
    print(f"  raw posix_spawn loop, 2 threads : {mn:8.0f} runs/s")
    print(f"  kestrum, no limits              : {ma:8.0f} req/s ({ma / mn:.2f}x the loop)")
    print(f"  kestrum, -max-concurrent-runs 2 : {mb:8.0f} req/s ({mb / ma:.3f}x no limits)")
    return mb >= 0.95 * ma


def main():
    work = tempfile.mkdtemp()
    try:
        ok = flood(work)
        ok = rate(work) and ok
    finally:
        if os.environ.get("KEEP"): print("kept", work)
        else: shutil.rmtree(work, ignore_errors=True)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

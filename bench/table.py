#!/usr/bin/env python3
"""The speed table: every row beside its anchor, in one run.

Starts nginx and kestrum (KESTRUM, default build/kestrum; with KESTRUM_OLD a
second build measured in the same rounds), measures each row's kestrum cell
beside its anchor cell, ROUNDS (3) alternating rounds of DURATION (5) seconds
a cell, and prints the medians as a table: requests (or runs) per second of
both, their ratio, CPU microseconds per request of both, the target and
whether the median meets it. ONLY=key,key runs a subset (keys below).

HTTP rows: wrk -t1 -cCONNS (50) against nginx, which reads every body into
memory before it answers (a mirror subrequest makes it read; the static
module then refuses the POST, which error_page turns into 200 "ok").

  get        GET / (kestrum's health answer) vs nginx GET / (return 200)
  getrule    GET /hooks/<id> whose value rule fails vs the same nginx GET
  json       signed 25 KB push (bench/data) as JSON: the HMAC-SHA256 holds,
             a value rule fails, no command runs; vs nginx POST, same bytes
  text       the same body as text/plain
  form       the same push as a 29 KB form body (signed, value rule fails)
  xml        the same push as 27 KB of XML (signed, value rule fails)
  multipart  a multipart form with a 1 MiB file part (a value rule on a
             form field fails)
  https      the signed JSON push over HTTPS, keep-alive, vs nginx HTTPS
  expect     the signed JSON push with "Expect: 100-continue" vs the same
             push without it, both from bench/post_loop.c (-cCONNS), which
             waits for 100 Continue before it sends the body (wrk cannot);
             the anchor is kestrum itself. The target is read literally:
             the ratio lies within 0.90..1.10 (a faster Expect path shows
             as "no (faster)").
  verbose    GET / on an instance started with -verbose, its log going to
             a file (truncated before each cell), vs an instance of the same
             binary without it
  jsonlog    GET / on an instance started with -verbose -log-format json
             (one JSON object per access line), vs the -verbose instance of
             the verbose row (text lines); both logs go to files truncated
             before each cell. Started only when the row is selected, so a
             KESTRUM_OLD build without -log-format needs ONLY without it.
  metrics    GET / on an instance started with -metrics-listen (every answer
             counted), vs an instance of the same binary without it; the
             target is a difference under 2 %
  metricsjs  the signed JSON push (value rule fails: a request and a rule
             outcome counted) with -metrics-listen vs without it

Command rows, against bench/spawn_loop.c (compiled here), 2 threads each
starting the command with posix_spawn and waiting for it:

  sync       a synchronous /bin/true hook, wrk -t2 -c2
  background a background /bin/true hook (answers at once). Answers say
             nothing about runs, so what is measured is runs completed per
             second: on an instance started with -max-concurrent-runs 2 (the
             loop's two threads), one connection pipelines N POSTs (N = the
             loop's rate in the same round times DURATION), all queued, then
             one POST to a synchronous /bin/true hook, which waits in the
             same FIFO queue behind them; its answer marks the end. Rate =
             (N + 1) / (time of that answer - time of the first byte sent).
             At most one of the N can still be running then.
  output     a synchronous hook whose command `cat`s a 1 MiB file into the
             answer (include-command-output-in-response), wrk -t2 -c2, vs
             the loop running the same `cat` with its standard output read
             to the end through a pipe (spawn_loop -o). Each cell lasts LONG
             (20) seconds, as successive WINDOW (10) second runs; the rate of
             each window and the ratio of the last to the first are printed
             for both, to show whether the rate stays flat (LONG=60 for the
             60 s run).

CPU time per request (or per run) is utime + stime of the server's processes
(nginx: master and workers) plus cutime + cstime, i.e. with the children
they have waited for: the commands, for the command rows, counted once
reaped; for the loop, the same through getrusage(RUSAGE_CHILDREN) of this
script, which covers the loop and the commands it waited for. The clients
(wrk, post_loop, the pipelining socket) are not counted.

STRACE=1 adds, from a short run under `strace -f -c`, the reads (recvfrom,
recvmsg, read) each kestrum makes per request of the JSON and multipart rows.

Bounded in time; everything started here is stopped on exit, also on ^C or
TERM. Exits 0 when a target is missed (it is a report). Needs wrk, nginx,
openssl, a C compiler, and strace for STRACE=1 (scripts/install-deps
--bench). Python 3 standard library only.
"""
import hashlib
import hmac
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from ports import free_port, wait_port

KESTRUM = os.environ.get("KESTRUM", "build/kestrum")
KESTRUM_OLD = os.environ.get("KESTRUM_OLD", "")
DURATION = int(os.environ.get("DURATION", "5"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CONNS = int(os.environ.get("CONNS", "50"))
LONG = int(os.environ.get("LONG", "20"))
WINDOW = min(int(os.environ.get("WINDOW", "10")), LONG)
ONLY = [k for k in os.environ.get("ONLY", "").split(",") if k]
STRACE = os.environ.get("STRACE", "") not in ("", "0")
HERE = os.path.dirname(os.path.abspath(__file__))
SECRET = "bench-secret"
CLK_TCK = os.sysconf("SC_CLK_TCK")
QUEUE = 100000  # -max-queued-runs of the background instance

# Each hook's rule fails on a value that is present and differs, behind an
# HMAC that holds, so that the whole body is verified and decoded and no
# command runs.
SIGNED = """  trigger-rule:
    and:
      - match:
          type: payload-hmac-sha256
          secret: {secret}
          parameter: {{source: header, name: X-Hub-Signature-256}}
      - match:
          type: value
          value: refs/heads/release
          parameter: {{source: payload, name: {name}}}
"""
HOOKS = "".join(
    f"- id: {hook}\n  execute-command: /bin/true\n" + SIGNED.format(secret=SECRET, name=name)
    for hook, name in (("push", "ref"), ("form", "payload"), ("xml", "push.ref"))) + """\
- id: upload
  execute-command: /bin/true
  trigger-rule:
    match:
      type: value
      value: refs/heads/release
      parameter: {source: payload, name: ref}
- id: true
  execute-command: /bin/true
  include-command-output-in-response: true
- id: background
  execute-command: /bin/true
- id: cat
  execute-command: /bin/cat
  pass-arguments-to-command: [{source: string, name: "@MIB@"}]
  include-command-output-in-response: true
"""


class Measure:
    """One cell: a rate, CPU µs per request, and for windowed runs the
    rate of each window."""

    def __init__(self, rate, cpu, windows=None):
        self.rate, self.cpu, self.windows = rate, cpu, windows


def family(pid):
    """`pid` and its child processes (nginx's workers)."""
    out = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return out


def cpu_ticks(pids):
    """utime + stime + cutime + cstime of `pids`."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])
        except OSError:
            pass
    return total


def per_request_us(ticks, count):
    return ticks / CLK_TCK * 1e6 / max(count, 1)


class Server:
    def __init__(self, name, argv, port, tls=False, stderr=None):
        self.name, self.port, self.tls = name, port, tls
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                     stderr=stderr or subprocess.DEVNULL)
        wait_port(port)
        time.sleep(0.2)
        self.pids = family(self.proc.pid)

    @classmethod
    def alias(cls, other, port, tls):
        """The same processes reached on another port."""
        s = cls.__new__(cls)
        s.name, s.port, s.tls = other.name, port, tls
        s.proc, s.pids = other.proc, other.pids
        return s

    def url(self, path):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def lua(work, name, body_path, headers):
    """A wrk script that POSTs the file at `body_path` with `headers`."""
    path = os.path.join(work, f"{name}.lua")
    lines = ['wrk.method = "POST"',
             f'local f = io.open("{body_path}", "rb")',
             "wrk.body = f:read(\"*a\")", "f:close()"]
    for key, value in headers.items():
        lines.append(f'wrk.headers["{key}"] = "{value}"')
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def run_wrk(server, path, script, threads, conns, seconds):
    """(requests, seconds measured) of one wrk run."""
    argv = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s"]
    if script:
        argv += ["-s", script]
    out = subprocess.run(argv + [server.url(path)], capture_output=True,
                         text=True, timeout=seconds + 60).stdout
    total = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m|h)", out)
    if total is None:
        sys.exit(f"wrk failed against {server.url(path)}:\n{out}")
    unit = {"us": 1e-6, "ms": 1e-3, "s": 1, "m": 60, "h": 3600}[total.group(3)]
    took = float(total.group(2)) * unit
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        print(f"  ({server.name} {path}: {bad.group(1)} answers not 2xx/3xx)")
    return int(total.group(1)), took


def wrk(server, path, script=None, threads=1, conns=None):
    before = cpu_ticks(server.pids)
    count, took = run_wrk(server, path, script, threads, conns or CONNS, DURATION)
    return Measure(count / took, per_request_us(cpu_ticks(server.pids) - before, count))


def wrk_windows(server, path):
    """wrk -t2 -c2 for LONG seconds, as successive WINDOW-second runs."""
    before = cpu_ticks(server.pids)
    runs = [run_wrk(server, path, None, 2, 2, WINDOW) for _ in range(LONG // WINDOW)]
    count = sum(n for n, _ in runs)
    return Measure(count / sum(t for _, t in runs),
                   per_request_us(cpu_ticks(server.pids) - before, count),
                   [n / t for n, t in runs])


def post_loop(exe, server, body_path, headers, expect):
    argv = [exe, str(server.port), "/hooks/push", body_path, "application/json",
            str(CONNS), str(DURATION)] + (["expect"] if expect else [])
    argv += [f"{k}: {v}" for k, v in headers.items()]
    before = cpu_ticks(server.pids)
    out = subprocess.run(argv, capture_output=True, text=True,
                         timeout=DURATION + 60).stdout
    answered = int(re.search(r"(\d+) answered", out).group(1))
    if not re.search(r"\(2xx (\d+), 4xx 0, 5xx 0\)", out):
        print(f"  ({server.name} post_loop: {out.strip()})")
    return Measure(float(out.split()[0]),
                   per_request_us(cpu_ticks(server.pids) - before, answered))


def spawn_loop(exe, seconds, *args):
    """The raw loop, 2 threads; CPU of the loop and the commands it reaped."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([exe, "2", str(seconds), *args], capture_output=True,
                         text=True, check=True, timeout=seconds + 60).stdout.split()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    rate = float(out[0])
    cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return Measure(rate, cpu * 1e6 / max(rate * seconds, 1),
                   [float(x) for x in out[1:]] or None)


def background_burst(server, count):
    """Runs completed per second of `count` background runs queued at once,
    ended by a synchronous run queued behind them (see the docstring)."""
    head = b"POST /hooks/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
    requests = head % b"background" * count + head % b"true"
    before = cpu_ticks(server.pids)
    deadline = time.monotonic() + count / 20 + 60
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        start = time.monotonic()
        s.sendall(requests)
        seen, ok, tail = 0, 0, b""
        while seen < count + 1:
            s.settimeout(max(deadline - time.monotonic(), 0.1))
            try:
                data = s.recv(1 << 16)
            except TimeoutError:
                break
            if not data:
                break
            # Counted over chunk borders: the answers carry no bodies that
            # could hold a status line.
            joined = tail + data
            seen += joined.count(b"HTTP/1.1 ") - tail.count(b"HTTP/1.1 ")
            ok += joined.count(b"HTTP/1.1 200 ") - tail.count(b"HTTP/1.1 200 ")
            tail = joined[-16:]
        took = time.monotonic() - start
    if seen < count + 1 or ok < seen:
        print(f"  ({server.name} background: {seen} of {count + 1} answered, {ok} with 200)")
    return Measure((count + 1) / took,
                   per_request_us(cpu_ticks(server.pids) - before, count + 1))


def reads_per_request(server, path, script):
    """recvfrom + recvmsg + read calls of the server per request, over a
    short wrk run under strace."""
    log = os.path.join(tempfile.gettempdir(), f"strace-{server.port}.txt")
    attach = [a for pid in family(server.proc.pid) for a in ("-p", str(pid))]
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", log, "-e",
                               "trace=recvfrom,recvmsg,read", *attach],
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        out = subprocess.run(["wrk", "-t1", "-c8", "-d2s", "-s", script,
                              server.url(path)], capture_output=True, text=True,
                             timeout=60).stdout
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(10)
    total = int(re.search(r"(\d+) requests in", out).group(1))
    calls = 0
    with open(log) as f:
        for line in f:
            parts = line.split()
            if parts and parts[-1] in ("recvfrom", "recvmsg", "read"):
                calls += int(parts[3])
    os.unlink(log)
    return calls / max(total, 1)


class Row:
    """A row of the table. `anchor(build)` and `subject(build)` measure one
    cell each; a row whose anchor is kestrum itself (`self_anchored`)
    measures its anchor once per build, the others once per round."""

    def __init__(self, key, label, target, anchor, subject, self_anchored=False):
        self.key, self.label, self.target = key, label, target
        self.anchor, self.subject, self.self_anchored = anchor, subject, self_anchored

    def target_text(self):
        kind, value = self.target
        return {"min": f">= {value}", "info": f"{value} (info)",
                "within": f"within {value:.0%}"}[kind]

    def met(self, ratio):
        kind, value = self.target
        if kind == "within":
            if abs(ratio - 1) <= value:
                return "yes"
            return "no (faster)" if ratio > 1 else "no"
        return "yes" if ratio >= value else "no"


class Bench:
    """Everything a run starts: its scratch directory, nginx, and per build
    the kestrum instances (plain, HTTPS, -verbose, -metrics-listen,
    commands, commands under -max-concurrent-runs 2)."""

    def __init__(self, builds):
        self.work = tempfile.mkdtemp(prefix="kestrum-table-")
        # nginx's workers, not root, read the files of its POST location.
        os.chmod(self.work, 0o755)
        self.servers = []
        self.builds = builds
        self.spawn_rate = 0.0  # of the loop, last measured; sizes the burst

    def path(self, name):
        return os.path.join(self.work, name)

    def start(self):
        self.write_bodies()
        self.compile()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", self.path("key.pem"), "-out", self.path("cert.pem"),
                        "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        with open(self.path("hooks.yaml"), "w") as f:
            f.write(HOOKS.replace("@MIB@", self.path("mib.bin")))
        self.start_nginx()
        self.plain, self.secure, self.verbose, self.runs, self.limited = {}, {}, {}, {}, {}
        self.json_log = {}
        self.metrics = {}
        for build, binary in self.builds:
            self.start_kestrums(build, binary)

    def write_bodies(self):
        self.bodies, self.scripts = {}, {}
        for fmt, ctype in (("json", "application/json"),
                           ("form", "application/x-www-form-urlencoded"),
                           ("xml", "application/xml")):
            path = os.path.join(HERE, "data", f"push_event.{fmt}")
            with open(path, "rb") as f:
                body = f.read()
            sig = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
            self.bodies[fmt] = (path, sig)
            headers = {"Content-Type": ctype, "X-Hub-Signature-256": sig,
                       "X-GitHub-Event": "push"}
            self.scripts[fmt] = lua(self.work, fmt, path, headers)
            if fmt == "json":
                self.scripts["text"] = lua(self.work, "text", path,
                                           dict(headers, **{"Content-Type": "text/plain"}))
        boundary = "bench0boundary1a2b3c"
        blob = bytes((i * 131 + 7) & 0xff for i in range(1 << 20))
        with open(self.path("mib.bin"), "wb") as f:
            f.write(blob)
        multipart = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"ref\""
                     f"\r\n\r\nrefs/heads/main\r\n--{boundary}\r\nContent-Disposition:"
                     f" form-data; name=\"file\"; filename=\"blob.bin\"\r\n"
                     f"Content-Type: application/octet-stream\r\n\r\n").encode() + \
            blob + f"\r\n--{boundary}--\r\n".encode()
        with open(self.path("multipart.bin"), "wb") as f:
            f.write(multipart)
        self.scripts["multipart"] = lua(
            self.work, "multipart", self.path("multipart.bin"),
            {"Content-Type": f"multipart/form-data; boundary={boundary}"})

    def compile(self):
        self.post_loop, self.spawn_loop = self.path("post_loop"), self.path("spawn_loop")
        subprocess.run(["cc", "-O2", "-o", self.post_loop,
                        os.path.join(HERE, "post_loop.c")], check=True)
        subprocess.run(["cc", "-O2", "-pthread", "-o", self.spawn_loop,
                        os.path.join(HERE, "spawn_loop.c")], check=True)

    def start_nginx(self):
        work = self.work
        os.makedirs(f"{work}/www/hooks")
        for name in ("push", "form", "xml", "upload"):
            with open(f"{work}/www/hooks/{name}", "w") as f:
                f.write("ok")
        port, tls_port = free_port(), free_port()
        with open(f"{work}/nginx.conf", "w") as f:
            f.write(f"""worker_processes auto;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path {work}/nginx-body;
  client_max_body_size 64m;
  client_body_buffer_size 2m;
  client_body_in_single_buffer on;
  ssl_certificate {work}/cert.pem;
  ssl_certificate_key {work}/key.pem;
  server {{
    listen 127.0.0.1:{port};
    listen 127.0.0.1:{tls_port} ssl;
    location = / {{ return 200 "OK"; }}
    # The mirror subrequest has the body read into memory first.
    location /hooks/ {{
      root {work}/www;
      mirror /mirror;
      mirror_request_body on;
      error_page 405 =200 @ok;
    }}
    location = /mirror {{ internal; return 204; }}
    location @ok {{ return 200 "ok"; }}
  }}
}}
""")
        self.nginx = Server("nginx", ["nginx", "-c", f"{work}/nginx.conf", "-g",
                                      "daemon off;"], port)
        self.servers.append(self.nginx)
        self.nginx_tls = Server.alias(self.nginx, tls_port, True)

    def start_kestrums(self, build, binary):
        def start(group, *args, tls=False, stderr=None):
            port = free_port()
            group[build] = Server(build, [binary, "-ip", "127.0.0.1", "-port", str(port),
                                          "-hooks", self.path("hooks.yaml"), *args],
                                  port, tls=tls, stderr=stderr)
            self.servers.append(group[build])

        start(self.plain)
        start(self.secure, "-secure", "-cert", self.path("cert.pem"),
              "-key", self.path("key.pem"), tls=True)
        # Appending, so that truncating the file from here starts it over.
        log = open(self.path(f"verbose-{build}.log"), "ab")
        start(self.verbose, "-verbose", stderr=log)
        log.close()
        if not ONLY or "jsonlog" in ONLY:
            log = open(self.path(f"json-{build}.log"), "ab")
            start(self.json_log, "-verbose", "-log-format", "json", stderr=log)
            log.close()
        start(self.metrics, "-metrics-listen", f"127.0.0.1:{free_port()}")
        start(self.runs)
        start(self.limited, "-max-concurrent-runs", "2", "-max-queued-runs", str(QUEUE))

    def stop(self):
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    # The cells.

    def loop_true(self, _build=None):
        m = spawn_loop(self.spawn_loop, DURATION)
        self.spawn_rate = m.rate
        return m

    def loop_cat(self, _build=None):
        return spawn_loop(self.spawn_loop, LONG, "-o", "-w", str(WINDOW),
                          "/bin/cat", self.path("mib.bin"))

    def burst(self, build):
        count = min(max(int(self.spawn_rate * DURATION), 100), QUEUE - 10)
        return background_burst(self.limited[build], count)

    def verbose_get(self, build):
        os.truncate(self.path(f"verbose-{build}.log"), 0)
        return wrk(self.verbose[build], "/")

    def json_log_get(self, build):
        os.truncate(self.path(f"json-{build}.log"), 0)
        return wrk(self.json_log[build], "/")

    def rows(self):
        nginx, tls, s = self.nginx, self.nginx_tls, self.scripts
        json_path, json_sig = self.bodies["json"]
        signed = {"X-Hub-Signature-256": json_sig}

        def post(fmt, hook):
            return lambda b: wrk(self.plain[b] if b else nginx, f"/hooks/{hook}", s[fmt])

        return [
            Row("get", "GET / | nginx GET / (return 200)", ("info", 0.9),
                lambda _: wrk(nginx, "/"), lambda b: wrk(self.plain[b], "/")),
            Row("getrule", "GET /hooks/<id>, rule fails | nginx GET /", ("info", 0.9),
                lambda _: wrk(nginx, "/"), lambda b: wrk(self.plain[b], "/hooks/upload")),
            Row("json", "signed 25 KB JSON POST | nginx POST", ("min", 0.5),
                post("json", "push"), post("json", "push")),
            Row("text", "same body as text/plain | nginx POST", ("min", 0.85),
                post("text", "push"), post("text", "push")),
            Row("form", "signed 29 KB form POST | nginx POST", ("min", 0.3),
                post("form", "form"), post("form", "form")),
            Row("xml", "signed 27 KB XML POST | nginx POST", ("min", 0.25),
                post("xml", "xml"), post("xml", "xml")),
            Row("multipart", "multipart, 1 MiB file part | nginx POST", ("min", 1.0),
                post("multipart", "upload"), post("multipart", "upload")),
            Row("https", "HTTPS keep-alive JSON POST | nginx HTTPS", ("min", 0.45),
                lambda _: wrk(tls, "/hooks/push", s["json"]),
                lambda b: wrk(self.secure[b], "/hooks/push", s["json"])),
            Row("expect", "Expect: 100-continue POST | plain POST", ("within", 0.10),
                lambda b: post_loop(self.post_loop, self.plain[b], json_path, signed, False),
                lambda b: post_loop(self.post_loop, self.plain[b], json_path, signed, True),
                self_anchored=True),
            Row("sync", "sync /bin/true hook | raw spawn loop", ("min", 0.9),
                self.loop_true, lambda b: wrk(self.runs[b], "/hooks/true", threads=2, conns=2)),
            Row("background", "background /bin/true, runs | raw loop", ("min", 0.9),
                self.loop_true, self.burst),
            Row("output", "sync hook printing 1 MiB | raw loop + cat", ("min", 0.85),
                self.loop_cat, lambda b: wrk_windows(self.runs[b], "/hooks/cat")),
            Row("verbose", "-verbose GET / | same binary without", ("min", 0.8),
                lambda b: wrk(self.plain[b], "/"), self.verbose_get, self_anchored=True),
            Row("jsonlog", "-verbose -log-format json GET / | -verbose", ("min", 0.95),
                self.verbose_get, self.json_log_get, self_anchored=True),
            Row("metrics", "-metrics-listen GET / | same without", ("min", 0.98),
                lambda b: wrk(self.plain[b], "/"),
                lambda b: wrk(self.metrics[b], "/"), self_anchored=True),
            Row("metricsjs", "-metrics-listen JSON POST | same without", ("min", 0.98),
                lambda b: wrk(self.plain[b], "/hooks/push", s["json"]),
                lambda b: wrk(self.metrics[b], "/hooks/push", s["json"]),
                self_anchored=True),
        ]


def median(measures, attr):
    return statistics.median(getattr(m, attr) for m in measures)


def report(rows, builds, anchors, subjects):
    head = (f"{'key':10} {'row | anchor':44} {'build':5} {'kestrum/s':>10} "
            f"{'anchor/s':>10} {'ratio':>6} {'CPU µs k / anchor':>19}  {'target':13} met")
    print(head)
    print("-" * len(head))
    for row in rows:
        for build, _ in builds:
            a = anchors[(row.key, build if row.self_anchored else None)]
            k = subjects[(row.key, build)]
            rate, anchor = median(k, "rate"), median(a, "rate")
            ratio = rate / anchor if anchor else 0.0
            cpu = f"{median(k, 'cpu'):.1f} / {median(a, 'cpu'):.1f}"
            print(f"{row.key:10} {row.label:44} {build:5} {rate:10,.0f} {anchor:10,.0f} "
                  f"{ratio:6.2f} {cpu:>19}  {row.target_text():13} {row.met(ratio)}")


def report_windows(builds, anchors, subjects):
    print()
    print(f"output row, rate per {WINDOW} s window of each {LONG} s cell "
          f"(last / first window; flat when >= 0.90):")
    cells = [("loop", anchors[("output", None)])]
    cells += [(build, subjects[("output", build)]) for build, _ in builds]
    for name, measures in cells:
        drifts = []
        for i, m in enumerate(measures, 1):
            drift = m.windows[-1] / m.windows[0] if m.windows and m.windows[0] else 0.0
            drifts.append(drift)
            print(f"  {name:5} round {i}: " + " ".join(f"{w:7.1f}" for w in m.windows or [])
                  + f"   last/first {drift:.2f}")
        d = statistics.median(drifts)
        print(f"  {name:5} median last/first {d:.2f}: {'flat' if d >= 0.9 else 'NOT flat'}")


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    builds = [("new", KESTRUM)] + ([("old", KESTRUM_OLD)] if KESTRUM_OLD else [])
    bench = Bench(builds)
    try:
        bench.start()
        rows = [r for r in bench.rows() if not ONLY or r.key in ONLY]
        unknown = set(ONLY) - {r.key for r in bench.rows()}
        if unknown:
            sys.exit(f"unknown row keys: {', '.join(sorted(unknown))}")
        print(f"machine: {len(os.sched_getaffinity(0))} cores (nproc), load "
              f"{' '.join(open('/proc/loadavg').read().split()[:3])}; "
              f"{ROUNDS} alternating rounds, medians")
        print(f"HTTP rows: wrk -t1 -c{CONNS} -d{DURATION}s [-s <row>.lua] <url>; "
              f"expect: post_loop <port> /hooks/push <body> application/json "
              f"{CONNS} {DURATION} [expect]")
        print(f"command rows: wrk -t2 -c2 -d{DURATION}s <url> (output: "
              f"{LONG // WINDOW} runs of -d{WINDOW}s) beside spawn_loop 2 "
              f"{DURATION} (output: spawn_loop 2 {LONG} -o -w {WINDOW} /bin/cat <1 MiB>)")
        print(f"kestrum: {' '.join(f'{b}={p}' for b, p in builds)}")
        anchors, subjects = {}, {}
        for rnd in range(1, ROUNDS + 1):
            print(f"round {rnd}: ", end="", flush=True)
            for row in rows:
                print(row.key, end=" ", flush=True)
                if not row.self_anchored:
                    anchors.setdefault((row.key, None), []).append(row.anchor(None))
                for build, _ in builds:
                    if row.self_anchored:
                        anchors.setdefault((row.key, build), []).append(row.anchor(build))
                    subjects.setdefault((row.key, build), []).append(row.subject(build))
            print(flush=True)
        print()
        report(rows, builds, anchors, subjects)
        if any(r.key == "output" for r in rows):
            report_windows(builds, anchors, subjects)
        if STRACE:
            print()
            print("reads (recvfrom + recvmsg + read) per request, short run under strace -f:")
            for key, hook in (("json", "push"), ("multipart", "upload")):
                line = [f"  {key:10}", f"nginx {reads_per_request(bench.nginx, '/hooks/' + hook, bench.scripts[key]):.1f}"]
                for build, _ in builds:
                    line.append(f"{build} {reads_per_request(bench.plain[build], '/hooks/' + hook, bench.scripts[key]):.1f}")
                print("  ".join(line))
    finally:
        bench.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

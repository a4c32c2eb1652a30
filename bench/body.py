#!/usr/bin/env python3
"""The request-body path under load, beside nginx in the same run.

Starts nginx, kestrum (KESTRUM, default build/kestrum) and, when KESTRUM_OLD
names another build, that one too, plain and over TLS, and drives each with
wrk -t1 -cCONNS (50) for DURATION (5) seconds a row, rounds alternating
between the servers, medians of ROUNDS (3):

  * GET / (nginx: return 200);
  * a signed 25 KB JSON POST (the push event of bench/data: its HMAC-SHA256
    holds, a value rule on the payload fails, no command runs);
  * the same body as text/plain;
  * a multipart form with a 1 MiB file part (a value rule on a form field
    fails);
  * the signed JSON POST over HTTPS, keep-alive;
  * the signed JSON POST without and with "Expect: 100-continue", driven by
    bench/post_loop.c (compiled here), which waits for 100 Continue before
    it sends the body, as clients do; wrk cannot.

nginx reads every body into memory before it answers (a mirror subrequest
makes it read; the static module then refuses the POST, which error_page
turns into 200 "ok"), so its POST rows cost what reading a body costs.
Prints requests/s and CPU microseconds per request (utime+stime of the
server's processes over the run, divided by the requests answered), then,
from a short run under `strace -f -c`, the reads (recvfrom, recvmsg, read)
each kestrum makes per request.

Bounded in time; everything started here is stopped on exit. Needs wrk,
nginx, strace, openssl and a C compiler (scripts/install-deps --bench).
Python 3 standard library only.
"""
import hashlib
import hmac
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

KESTRUM = os.environ.get("KESTRUM", "build/kestrum")
KESTRUM_OLD = os.environ.get("KESTRUM_OLD", "")
DURATION = int(os.environ.get("DURATION", "5"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CONNS = int(os.environ.get("CONNS", "50"))
ONLY = os.environ.get("ONLY", "")  # comma-separated row keys
HERE = os.path.dirname(os.path.abspath(__file__))
SECRET = "bench-secret"
CLK_TCK = os.sysconf("SC_CLK_TCK")

HOOKS = f"""- id: push
  execute-command: /bin/true
  trigger-rule:
    and:
      - match:
          type: payload-hmac-sha256
          secret: {SECRET}
          parameter: {{source: header, name: X-Hub-Signature-256}}
      - match:
          type: value
          value: refs/heads/release
          parameter: {{source: payload, name: ref}}
- id: upload
  execute-command: /bin/true
  trigger-rule:
    match:
      type: value
      value: refs/heads/release
      parameter: {{source: payload, name: ref}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"port {port} did not open")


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
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


class Server:
    def __init__(self, name, argv, port, tls=False):
        self.name, self.port, self.tls = name, port, tls
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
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


def wrk(server, path, script):
    argv = ["wrk", "-t1", f"-c{CONNS}", f"-d{DURATION}s"]
    if script:
        argv += ["-s", script]
    before = cpu_ticks(server.pids)
    out = subprocess.run(argv + [server.url(path)], capture_output=True,
                         text=True, timeout=DURATION + 60).stdout
    ticks = cpu_ticks(server.pids) - before
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        print(f"  ({server.name}: {bad.group(1)} answers not 2xx/3xx)")
    return rps, ticks / CLK_TCK * 1e6 / max(total, 1)


def loop(server, path, body_path, ctype, headers, expect, exe):
    argv = [exe, str(server.port), path, body_path, ctype, str(CONNS),
            str(DURATION)]
    if expect:
        argv.append("expect")
    argv += [f"{k}: {v}" for k, v in headers.items()]
    before = cpu_ticks(server.pids)
    out = subprocess.run(argv, capture_output=True, text=True,
                         timeout=DURATION + 60).stdout
    ticks = cpu_ticks(server.pids) - before
    rps = float(out.split()[0])
    answered = int(re.search(r"(\d+) answered", out).group(1))
    return rps, ticks / CLK_TCK * 1e6 / max(answered, 1)


def reads_per_request(server, path, script):
    """recvfrom + recvmsg + read calls of the server per request, over a
    short wrk run under strace."""
    log = os.path.join(tempfile.gettempdir(), f"strace-{server.port}.txt")
    attach = [a for pid in family(server.proc.pid) for a in ("-p", str(pid))]
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", log, "-e",
                               "trace=recvfrom,recvmsg,read", *attach],
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(1)
    out = subprocess.run(["wrk", "-t1", "-c8", "-d2s", "-s", script,
                          server.url(path)], capture_output=True, text=True,
                         timeout=60).stdout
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


def main():
    work = tempfile.mkdtemp(prefix="kestrum-body-")
    # nginx's workers, not root, read the files of its POST location.
    os.chmod(work, 0o755)
    servers = []
    try:
        push = open(os.path.join(HERE, "data", "push_event.json"), "rb").read()
        sig = "sha256=" + hmac.new(SECRET.encode(), push, hashlib.sha256).hexdigest()
        push_path = os.path.join(HERE, "data", "push_event.json")
        boundary = "bench0boundary1a2b3c"
        blob = bytes((i * 131 + 7) & 0xff for i in range(1 << 20))
        multipart = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"ref\""
                     f"\r\n\r\nrefs/heads/main\r\n--{boundary}\r\nContent-Disposition:"
                     f" form-data; name=\"file\"; filename=\"blob.bin\"\r\n"
                     f"Content-Type: application/octet-stream\r\n\r\n").encode() + \
            blob + f"\r\n--{boundary}--\r\n".encode()
        multipart_path = os.path.join(work, "multipart.bin")
        with open(multipart_path, "wb") as f:
            f.write(multipart)
        signed = {"Content-Type": "application/json", "X-Hub-Signature-256": sig,
                  "X-GitHub-Event": "push"}
        scripts = {
            "json": lua(work, "json", push_path, signed),
            "text": lua(work, "text", push_path, dict(signed, **{"Content-Type": "text/plain"})),
            "multipart": lua(work, "multipart", multipart_path,
                             {"Content-Type": f"multipart/form-data; boundary={boundary}"}),
        }
        loop_exe = os.path.join(work, "post_loop")
        subprocess.run(["cc", "-O2", "-o", loop_exe, os.path.join(HERE, "post_loop.c")],
                       check=True)

        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem",
                        "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        hooks = os.path.join(work, "hooks.yaml")
        with open(hooks, "w") as f:
            f.write(HOOKS)
        os.makedirs(f"{work}/www/hooks")
        for name in ("push", "upload"):
            with open(f"{work}/www/hooks/{name}", "w") as f:
                f.write("ok")
        nport, nsport = free_port(), free_port()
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
    listen 127.0.0.1:{nport};
    listen 127.0.0.1:{nsport} ssl;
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
        servers.append(Server("nginx", ["nginx", "-c", f"{work}/nginx.conf", "-g",
                                        "daemon off;"], nport))
        nginx_tls = Server.alias(servers[0], nsport, True)
        kestrums = [("new", KESTRUM)] + ([("old", KESTRUM_OLD)] if KESTRUM_OLD else [])
        plain, secure = {"nginx": servers[0]}, {"nginx": nginx_tls}
        for label, binary in kestrums:
            port = free_port()
            plain[label] = Server(label, [binary, "-ip", "127.0.0.1", "-port", str(port),
                                          "-hooks", hooks], port)
            servers.append(plain[label])
            port = free_port()
            secure[label] = Server(label, [binary, "-ip", "127.0.0.1", "-port", str(port),
                                           "-hooks", hooks, "-secure", "-cert",
                                           f"{work}/cert.pem", "-key", f"{work}/key.pem"],
                                   port, tls=True)
            servers.append(secure[label])
        names = ["nginx"] + [label for label, _ in kestrums]

        rows = [
            ("get", "GET /", plain, lambda s: wrk(s, "/", None)),
            ("json", "signed 25 KB JSON POST", plain,
             lambda s: wrk(s, "/hooks/push", scripts["json"])),
            ("text", "same body as text/plain", plain,
             lambda s: wrk(s, "/hooks/push", scripts["text"])),
            ("multipart", "multipart, 1 MiB file part", plain,
             lambda s: wrk(s, "/hooks/upload", scripts["multipart"])),
            ("https", "HTTPS keep-alive signed JSON POST", secure,
             lambda s: wrk(s, "/hooks/push", scripts["json"])),
            ("plainloop", "signed JSON POST (post_loop)", plain,
             lambda s: loop(s, "/hooks/push", push_path, "application/json",
                            {"X-Hub-Signature-256": sig}, False, loop_exe)),
            ("expect", "same with Expect: 100-continue", plain,
             lambda s: loop(s, "/hooks/push", push_path, "application/json",
                            {"X-Hub-Signature-256": sig}, True, loop_exe)),
        ]
        if ONLY:
            rows = [r for r in rows if r[0] in ONLY.split(",")]
        results = {(key, n): [] for key, _, _, _ in rows for n in names}
        for _ in range(ROUNDS):
            for key, _, group, run in rows:
                for n in names:
                    results[(key, n)].append(run(group[n]))

        print(f"machine: {os.cpu_count()} cores; wrk -t1 -c{CONNS} -d{DURATION}s; "
              f"medians of {ROUNDS} alternating rounds")
        print(f"{'row':36} | {'server':6} | {'req/s':>8} | {'CPU us/req':>10} | vs nginx")
        for key, label, _, _ in rows:
            anchor = statistics.median(r for r, _ in results[(key, "nginx")])
            for n in names:
                rps = statistics.median(r for r, _ in results[(key, n)])
                cpu = statistics.median(c for _, c in results[(key, n)])
                print(f"{label:36} | {n:6} | {rps:8.0f} | {cpu:10.1f} | "
                      f"{rps / anchor:.2f}x")
            if key == "expect" and ("plainloop", "new") in results:
                for n in names:
                    a = statistics.median(r for r, _ in results[("plainloop", n)])
                    b = statistics.median(r for r, _ in results[("expect", n)])
                    print(f"{'  expect / plain':36} | {n:6} | {'':8} | {'':10} | {b / a:.2f}")

        print()
        print("reads (recvfrom + recvmsg + read) per request, short run under strace -f:")
        for key in ("json", "multipart"):
            line = [f"  {key:10}"]
            for n in names:
                line.append(f"{n} {reads_per_request(plain[n], '/hooks/' + ('push' if key == 'json' else 'upload'), scripts[key]):.1f}")
            print("  ".join(line))
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

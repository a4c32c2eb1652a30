#!/usr/bin/env python3
"""What hostile clients cost kestrum, beside nginx in the same run.

Starts kestrum (KESTRUM, default build/kestrum) and nginx on loopback, each
with a header time-out of HEADER_TIMEOUT seconds (default 5), and measures:

  * RSS after 100 connections that each send a 1 MiB request head and then
    wait: the head made of tiny fields, of 1,000 fields of 1 KiB, and cut
    off before its end;
  * connections still open after 100 clients trickling a head one byte a
    second, once the header time-out has passed;
  * peak RSS for a 1 GiB body (declared, and chunked) that is refused, and
    for a 60 MiB body that is accepted;
  * RSS around a burst of 200 bodies of 1 MiB from 8 keep-alive clients:
    before, at the peak, just after, and 7 s later (memory the burst used
    must go back);
  * RSS with 500 keep-alive connections left idle after a 25 KB POST each.

Bounded in time; everything started here is stopped on exit. Needs nginx
(scripts/install-deps --bench). Python 3 standard library only.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from ports import free_port, wait_port

KESTRUM = os.environ.get("KESTRUM", "build/kestrum")
HEADER_TIMEOUT = int(os.environ.get("HEADER_TIMEOUT", "5"))
CLIENTS = 100
MIB = 1 << 20


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pids):
    for pid in pids:
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass


def rss(pids, field="VmRSS"):
    return sum(status_kib(p, field) for p in pids) / 1024


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return s


def send_all(s, data):
    try:
        s.sendall(data)
        return True
    except OSError:
        return False


def head(path, fields, end=True, extra=b""):
    lines = [f"POST {path} HTTP/1.1\r\nHost: x\r\n".encode()]
    lines += fields
    lines.append(b"Content-Type: text/plain\r\nContent-Length: 10\r\n" + extra)
    if end:
        lines.append(b"\r\n")
    return b"".join(lines)


def tiny_fields():
    # "a1:b\r\n" and so on until the head holds about 1 MiB.
    out, size, i = [], 0, 0
    while size < MIB:
        f = f"a{i}:b\r\n".encode()
        out.append(f)
        size += len(f)
        i += 1
    return out


def kib_fields():
    return [f"X-F{i}: {'v' * 1010}\r\n".encode() for i in range(990)]


class Server:
    def __init__(self, name, argv, pids_of):
        self.name = name
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.pids_of = pids_of

    def pids(self):
        return self.pids_of(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def nginx_pids(master):
    out = [master]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == master:
                        out.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return out


def stalled_heads(server, port, shape):
    pids = server.pids()
    before = rss(pids)
    if shape == "tiny":
        data = head("/hooks/bench", tiny_fields())
    elif shape == "kib":
        data = head("/hooks/bench", kib_fields())
    else:
        data = head("/hooks/bench", kib_fields(), end=False)
    socks = []
    for _ in range(CLIENTS):
        s = connect(port)
        send_all(s, data)
        socks.append(s)
    time.sleep(1.5)
    held = rss(pids)
    answered = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(64).startswith(b"HTTP/1.1 4"):
                answered += 1
        except OSError:
            pass
        s.close()
    # Requests whose client left still finish (and run their commands).
    time.sleep(7)
    after = rss(pids)
    return before, held, after, answered, len(data)


def trickle(port):
    data = head("/hooks/bench", [b"X-A: b\r\n"])
    socks = [connect(port) for _ in range(CLIENTS)]
    for s in socks:
        s.setblocking(False)
    open_ = set(range(CLIENTS))
    start = time.time()
    i = 0
    while time.time() - start < HEADER_TIMEOUT + 3:
        for k in list(open_):
            try:
                socks[k].send(data[i % len(data):i % len(data) + 1])
            except OSError:
                open_.discard(k)
                continue
            try:
                if socks[k].recv(4096) == b"":
                    open_.discard(k)
            except BlockingIOError:
                pass
            except OSError:
                open_.discard(k)
        i += 1
        time.sleep(1)
    for s in socks:
        s.close()
    return len(open_)


def upload(server, port, size, chunked):
    pids = server.pids()
    reset_peak(pids)
    base = rss(pids)
    s = socket.create_connection(("127.0.0.1", port))
    if chunked:
        s.sendall(b"POST /hooks/bench HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
    else:
        s.sendall(b"POST /hooks/bench HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % size)
    block = b"x" * MIB
    sent = 0
    status = b""
    s.settimeout(30)
    try:
        while sent < size:
            piece = block
            if chunked:
                piece = b"%x\r\n" % len(block) + block + b"\r\n"
            s.sendall(piece)
            sent += len(block)
        if chunked:
            s.sendall(b"0\r\n\r\n")
    except OSError:
        pass
    try:
        status = s.recv(64).split(b"\r\n")[0]
    except OSError:
        pass
    s.close()
    time.sleep(0.5)
    return base, rss(pids, "VmHWM"), sent, status.decode(errors="replace")


def post(s, size):
    """One keep-alive POST of `size` bytes on `s`; the status line."""
    s.sendall(b"POST /hooks/bench HTTP/1.1\r\nHost: x\r\n"
              b"Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % size +
              b"x" * size)
    got = b""
    while b"\r\n\r\n" not in got:
        piece = s.recv(65536)
        if not piece:
            return b""
        got += piece
    head, _, rest = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        piece = s.recv(65536)
        if not piece:
            break
        rest += piece
    return head.split(b"\r\n")[0]


def burst(server, port, clients=8, per_client=25, size=MIB):
    pids = server.pids()
    reset_peak(pids)
    before = rss(pids)
    statuses = []

    def client():
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.settimeout(30)
            for _ in range(per_client):
                statuses.append(post(s, size))

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = rss(pids, "VmHWM")
    just_after = rss(pids)
    time.sleep(7)
    ok = sum(1 for st in statuses if st.startswith(b"HTTP/1.1 200"))
    return before, peak, just_after, rss(pids), ok, clients * per_client


def idle_connections(server, port, count=500):
    pids = server.pids()
    before = rss(pids)
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(30)
        post(s, 25 * 1000)
        socks.append(s)
    time.sleep(1)
    held = rss(pids)
    for s in socks:
        s.close()
    return before, held


def main():
    work = tempfile.mkdtemp(prefix="kestrum-limits-")
    servers = []
    try:
        with open(f"{work}/hooks.yaml", "w") as f:
            f.write("- id: bench\n  execute-command: /bin/true\n"
                    "  response-message: ok\n")
        kport, nport = free_port(), free_port()
        with open(f"{work}/nginx.conf", "w") as f:
            f.write(f"""worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_header_timeout {HEADER_TIMEOUT}s;
  client_body_timeout 60s;
  client_max_body_size 64m;
  client_body_temp_path {work}/nginx-body;
  server {{
    listen 127.0.0.1:{nport};
    location / {{ return 200 "OK"; }}
    # nginx's `return` drops a body unread, whatever its size: a chunked
    # body is not held against client_max_body_size there.
    location /hooks/ {{ return 200 "ok"; }}
  }}
}}
""")
        def start():
            k = Server("kestrum", [KESTRUM, "-ip", "127.0.0.1", "-port", str(kport),
                                   "-hooks", f"{work}/hooks.yaml",
                                   "-read-header-timeout", f"{HEADER_TIMEOUT}s"],
                       lambda pid: [pid])
            n = Server("nginx", ["nginx", "-c", f"{work}/nginx.conf", "-g",
                                 "daemon off;"], nginx_pids)
            servers[:] = [k, n]
            wait_port(kport)
            wait_port(nport)
            time.sleep(0.5)
            return k, n

        def stop():
            for srv in servers:
                srv.stop()
            servers.clear()

        print(f"{CLIENTS} clients; header time-out {HEADER_TIMEOUT}s; "
              "RSS in MiB (nginx: master + 1 worker); fresh servers for each row pair")
        print()
        print("stalled 1 MiB heads           | server  | idle  | held   | after close | answered at once")
        for shape, label in (("tiny", "tiny fields"), ("kib", "990 fields of 1 KiB"),
                             ("cut", "1 KiB fields, no end")):
            k, n = start()
            for srv, port in ((k, kport), (n, nport)):
                before, held, after, answered, size = stalled_heads(srv, port, shape)
                print(f"{label:29} | {srv.name:7} | {before:5.1f} | {held:6.1f} | "
                      f"{after:11.1f} | {answered}/{CLIENTS}  (head {size / MIB:.2f} MiB)")
            stop()
        print()
        k, n = start()
        for srv, port in ((k, kport), (n, nport)):
            left = trickle(port)
            print(f"trickling clients still connected {HEADER_TIMEOUT + 3}s after start, "
                  f"{srv.name}: {left}/{CLIENTS}")
        stop()
        print()
        print("uploads                        | server  | RSS before | peak RSS | sent MiB | answer")
        for size, chunked, label in ((1 << 30, False, "1 GiB declared (refused)"),
                                     (1 << 30, True, "1 GiB chunked (refused)"),
                                     (60 * MIB, False, "60 MiB (accepted)")):
            k, n = start()
            for srv, port in ((k, kport), (n, nport)):
                base, peak, sent, status = upload(srv, port, size, chunked)
                print(f"{label:30} | {srv.name:7} | {base:10.1f} | {peak:8.1f} | "
                      f"{sent / MIB:8.0f} | {status}")
            stop()
        print()
        print("burst: 8 clients x 25 POSTs of 1 MiB | server  | before | peak   | just after | 7 s after | 200s")
        k, n = start()
        for srv, port in ((k, kport), (n, nport)):
            before, peak, just_after, after, ok, total = burst(srv, port)
            print(f"{'':36} | {srv.name:7} | {before:6.1f} | {peak:6.1f} | "
                  f"{just_after:10.1f} | {after:9.1f} | {ok}/{total}")
        stop()
        print()
        k, n = start()
        for srv, port in ((k, kport), (n, nport)):
            before, held = idle_connections(srv, port)
            print(f"500 keep-alive connections idle after a 25 KB POST each, "
                  f"{srv.name}: {before:.1f} -> {held:.1f} MiB")
        stop()
    finally:
        for srv in servers:
            srv.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

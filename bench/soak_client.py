#!/usr/bin/python3
# Load client of bench/soak. Holds many keep-alive connections to a kestrum
# on loopback and sends a mix of hook requests through them: correctly and
# wrongly signed JSON bodies (HMAC-SHA256 in X-Signature), background and
# synchronous runs, multipart uploads whose parts end in temporary files,
# plus cheap requests (/, an unknown hook, a refused method). Every answer
# is checked against what the soak hooks file makes the server send.
#
# Most connections are idle: they send a request now and then. A smaller
# busy set sends one request after another with a short pause. After the
# run's length the client stops sending, lets the answers in flight arrive,
# closes every connection, prints a table of request counts and errors and
# writes key=value figures for the calling script. Standard library only.

import argparse
import asyncio
import base64
import collections
import hashlib
import hmac
import json
import os
import random
import re
import signal
import sys
import time

STATUS_LINE = re.compile(rb"HTTP/1\.1 (\d{3}) [\x20-\x7e]*")
HEADER_NAME = re.compile(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+")

RULES_NOT_SATISFIED = b"Hook rules were not satisfied."
RULES_ERROR = b"Error occurred while evaluating hook rules."
NOT_FOUND = b"Hook not found."

# What the client counts as a failure, one key per kind of failure.
ERROR_KINDS = {
    "connect": "connection could not be opened",
    "reset": "connection reset or broken by the server",
    "closed": "server closed the connection (before or instead of an answer)",
    "truncated": "answer cut short",
    "timeout": "no complete answer in time",
    "malformed": "answer not well-formed HTTP/1.1",
    "unsolicited": "bytes arrived without a request",
    "status": "unexpected status",
    "body": "unexpected body",
    "socket": "other socket error",
}


class Failure(Exception):
    def __init__(self, kind, detail=""):
        super().__init__(kind)
        self.kind = kind
        self.detail = detail


class Call:
    """One request and the answer it must get."""

    __slots__ = ("kind", "method", "path", "headers", "body", "chunked",
                 "status", "check")

    def __init__(self, kind, method, path, status, check, headers=(),
                 body=b"", chunked=False):
        self.kind = kind
        self.method = method
        self.path = path
        self.headers = list(headers)
        self.body = body
        self.chunked = chunked
        self.status = status
        # check(body) -> (ok, note): note is the hooks-file version seen.
        self.check = check

    def encode(self, host):
        lines = [f"{self.method} {self.path} HTTP/1.1", f"Host: {host}"]
        lines += [f"{name}: {value}" for name, value in self.headers]
        body = self.body
        if self.chunked:
            lines.append("Transfer-Encoding: chunked")
            body = chunk(body)
        elif self.method != "GET" or body:
            lines.append(f"Content-Length: {len(body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def chunk(body):
    out, i = [], 0
    while i < len(body):
        n = random.randint(1, 4096)
        out.append(b"%x\r\n%s\r\n" % (len(body[i:i + n]), body[i:i + n]))
        i += n
    out.append(b"0\r\n\r\n")
    return b"".join(out)


def exact(want):
    return lambda body: (body == want, None)


def versioned(prefix):
    """A body `prefix` + A or B: the two versions of the hooks file."""
    def check(body):
        if body in (prefix + b"A", prefix + b"B"):
            return True, body[-1:].decode()
        return False, None
    return check


def text(n):
    return base64.b64encode(os.urandom(n * 3 // 4 + 3)).decode()[:n]


class Mix:
    """Builds the requests; secret and host are the run's."""

    def __init__(self, secret, host):
        self.secret = secret.encode()
        self.host = host

    def sign(self, body):
        return hmac.new(self.secret, body, hashlib.sha256).hexdigest()

    def good_signature(self, body):
        mac = self.sign(body)
        return random.choice([f"sha256={mac}", mac,
                              f"sha1={'0' * 40},sha256={mac}"])

    def bad_signature(self, body):
        mac = self.sign(body)
        return random.choice([
            "sha256=" + hashlib.sha256(os.urandom(8)).hexdigest(),
            "sha256=" + self.sign(body + b" "),
            "sha256=" + mac.upper(),  # digits in upper case never match
            "sha1=" + mac,            # the wrong prefix stays part of it
            "sha256=",
        ])

    def root(self):
        return Call("root", "GET", "/", 200, exact(b"OK"))

    def missing(self):
        return Call("missing", "GET", "/hooks/no-such-hook", 404,
                    exact(NOT_FOUND))

    def method(self):
        return Call("method", "GET", "/hooks/signed", 405, exact(b""))

    def _json(self, payload):
        return json.dumps(payload, separators=(",", ":")).encode()

    def signed(self, valid):
        body = self._json({"delay": f"0.{random.randint(0, 5)}",
                           "pad": text(random.randint(0, 2048))})
        headers = [("Content-Type", "application/json")]
        if valid:
            headers.append(("X-Signature", self.good_signature(body)))
            return Call("signed", "POST", "/hooks/signed", 200,
                        versioned(b"signed ok "), headers, body,
                        random.random() < 0.25)
        # Inside the hook's or-rule, with soft signature failures on, a
        # wrong or missing signature means "rules not satisfied".
        if random.random() < 0.8:
            headers.append(("X-Signature", self.bad_signature(body)))
        return Call("signed_bad", "POST", "/hooks/signed", 403,
                    exact(RULES_NOT_SATISFIED), headers, body,
                    random.random() < 0.25)

    def sync(self, valid):
        name = "w" + text(random.randint(1, 40)).replace("/", "_")
        n = random.randint(0, 10**9)
        body = self._json({"name": name, "n": n})
        headers = [("Content-Type", "application/json")]
        if valid:
            headers.append(("X-Signature", self.good_signature(body)))
            return Call("sync", "POST", "/hooks/sync", 200,
                        exact(f"{name}:{n}".encode()), headers, body)
        # A lone signature match at the root: a wrong signature is an
        # evaluation error, answered 500.
        headers.append(("X-Signature", self.bad_signature(body)))
        return Call("sync_bad", "POST", "/hooks/sync", 500,
                    exact(RULES_ERROR), headers, body)

    def upload(self, background):
        boundary = "soak" + os.urandom(12).hex()
        data = text(random.randint(1, 32768)).encode()
        raw = os.urandom(random.randint(1, 49152))
        meta_id = "m" + os.urandom(6).hex()
        # Beyond the server's 64 KiB budget the file parts go to disk; the
        # JSON part is sometimes large enough to be read back from disk.
        pad = random.choice([0, 0, 0, 100000])
        parts = [
            ("data", None, None, data),
            ("b64", None, None, base64.b64encode(raw)),
            ("blob", "blob.bin", "application/octet-stream",
             os.urandom(random.randint(1024, 262144))),
            ("meta", "meta.json", "application/json",
             self._json({"id": meta_id, "pad": text(pad)})),
        ]
        random.shuffle(parts)
        out = []
        for name, filename, ctype, content in parts:
            out.append(f"--{boundary}\r\n".encode())
            disp = f'Content-Disposition: form-data; name="{name}"'
            if filename:
                disp += f'; filename="{filename}"'
            out.append(disp.encode() + b"\r\n")
            if ctype:
                out.append(f"Content-Type: {ctype}\r\n".encode())
            out.append(b"\r\n" + content + b"\r\n")
        out.append(f"--{boundary}--\r\n".encode())
        headers = [("Content-Type",
                    f"multipart/form-data; boundary={boundary}")]
        body = b"".join(out)
        if background:
            return Call("upload_bg", "POST", "/hooks/upload-bg", 200,
                        versioned(b"upload queued "), headers, body)
        want = (f"{hashlib.sha256(data).hexdigest()}  -\n"
                f"{hashlib.sha256(raw).hexdigest()}  -\n"
                f"{meta_id}\n").encode()
        return Call("upload", "POST", "/hooks/upload", 200, exact(want),
                    headers, body)


BUSY_MIX = [("root", 20), ("signed", 18), ("signed_bad", 14), ("sync", 14),
            ("sync_bad", 4), ("upload", 8), ("upload_bg", 6),
            ("upload_cut", 2), ("missing", 8), ("method", 8)]
IDLE_MIX = [("root", 30), ("signed", 20), ("signed_bad", 20), ("sync", 10),
            ("missing", 10), ("method", 10)]
KINDS = ["root", "signed", "signed_bad", "sync", "sync_bad", "upload",
         "upload_bg", "upload_cut", "missing", "method"]
EXPECTED = {
    "root": "200 OK",
    "signed": "200 signed ok A|B (background)",
    "signed_bad": "403 rules not satisfied",
    "sync": "200 command output",
    "sync_bad": "500 rules evaluation error",
    "upload": "200 sha256 of the files",
    "upload_bg": "200 upload queued A|B",
    "upload_cut": "none: client hangs up",
    "missing": "404 hook not found",
    "method": "405 empty",
}


def build(mix, kind):
    return {
        "root": mix.root,
        "missing": mix.missing,
        "method": mix.method,
        "signed": lambda: mix.signed(True),
        "signed_bad": lambda: mix.signed(False),
        "sync": lambda: mix.sync(True),
        "sync_bad": lambda: mix.sync(False),
        "upload": lambda: mix.upload(False),
        "upload_bg": lambda: mix.upload(True),
        "upload_cut": lambda: mix.upload(False),
    }[kind]()


def pick(weights):
    return random.choices([k for k, _ in weights],
                          [w for _, w in weights])[0]


class Stats:
    def __init__(self):
        self.sent = collections.Counter()
        self.good = collections.Counter()
        self.errors = collections.Counter()      # (kind, error kind)
        self.latency = collections.defaultdict(list)
        self.versions = collections.Counter()
        self.samples = []                          # first failures, in detail
        self.open = 0
        self.peak = 0
        self.opened = 0
        self.cut_short = 0                         # bodies sent in part

    def fail(self, kind, err, detail):
        self.errors[(kind, err)] += 1
        if len(self.samples) < 12:
            self.samples.append(f"{kind}: {err}: {detail}")


async def read_response(reader):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        raise Failure("truncated" if e.partial else "closed",
                      f"{len(e.partial)} bytes before the end")
    except asyncio.LimitOverrunError:
        raise Failure("malformed", "header block too long")
    lines = head[:-4].split(b"\r\n")
    m = STATUS_LINE.fullmatch(lines[0])
    if not m:
        raise Failure("malformed", f"status line {lines[0][:80]!r}")
    status = int(m.group(1))
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep or not HEADER_NAME.fullmatch(name):
            raise Failure("malformed", f"header line {line[:80]!r}")
        headers.setdefault(name.decode().lower(), []).append(value.strip())
    try:
        if 100 <= status < 200 or status in (204, 304):
            body = b""
        elif b"chunked" in b",".join(headers.get("transfer-encoding", [])):
            body = await read_chunked(reader)
        elif "content-length" in headers:
            lengths = set(headers["content-length"])
            if len(lengths) != 1 or not lengths.copy().pop().isdigit():
                raise Failure("malformed", f"Content-Length {lengths}")
            body = await reader.readexactly(int(lengths.pop()))
        else:
            raise Failure("malformed", "answer without a length")
    except asyncio.IncompleteReadError as e:
        raise Failure("truncated", f"body cut at {len(e.partial)} bytes")
    close = any(v.lower() == b"close" for v in headers.get("connection", []))
    return status, body, close


async def read_chunked(reader):
    out = []
    while True:
        line = await reader.readuntil(b"\r\n")
        try:
            size = int(line.split(b";")[0].strip(), 16)
        except ValueError:
            raise Failure("malformed", f"chunk size {line[:40]!r}")
        if size == 0:
            while await reader.readuntil(b"\r\n") != b"\r\n":
                pass
            return b"".join(out)
        data = await reader.readexactly(size + 2)
        if data[-2:] != b"\r\n":
            raise Failure("malformed", "chunk without its line end")
        out.append(data[:-2])


class Connection:
    def __init__(self, args, stats):
        self.args = args
        self.stats = stats
        self.reader = None
        self.writer = None

    async def ensure(self):
        if self.writer is not None:
            return
        try:
            self.reader, self.writer = await asyncio.wait_for(
                asyncio.open_connection(self.args.host, self.args.port,
                                        limit=1 << 20),
                self.args.timeout)
        except (OSError, asyncio.TimeoutError) as e:
            raise Failure("connect", repr(e))
        self.stats.open += 1
        self.stats.opened += 1
        self.stats.peak = max(self.stats.peak, self.stats.open)

    def drop(self):
        if self.writer is None:
            return
        self.writer.transport.abort()
        self.reader = self.writer = None
        self.stats.open -= 1

    async def close(self):
        if self.writer is None:
            return
        writer = self.writer
        self.reader = self.writer = None
        self.stats.open -= 1
        writer.close()
        try:
            await asyncio.wait_for(writer.wait_closed(), 5)
        except (OSError, asyncio.TimeoutError):
            pass

    async def exchange(self, call, host):
        await self.ensure()
        # Nothing may arrive between answers, and a keep-alive connection
        # must still be open.
        if self.reader.at_eof():
            raise Failure("closed", "connection found closed before sending")
        if len(self.reader._buffer):  # noqa: SLF001 (no public peek)
            raise Failure("unsolicited", bytes(self.reader._buffer[:80]))
        self.writer.write(call.encode(host))
        await self.writer.drain()
        return await read_response(self.reader)

    async def hang_up(self, call, host):
        """Sends the request, whole or cut inside its body, then drops the
        connection without waiting for the answer: what is left on the
        server (spooled parts, temporary files of a command still running)
        must go all the same."""
        call.kind = "upload_cut"
        self.stats.sent[call.kind] += 1
        data = call.encode(host)
        head = data.index(b"\r\n\r\n") + 4
        # Past the server's 64 KiB budget, so that a part may be on disk.
        lo = head + 70000
        cut = len(data)
        if lo < len(data) - 1 and random.random() < 0.5:
            cut = random.randint(lo, len(data) - 1)
            self.stats.cut_short += 1
        try:
            await asyncio.wait_for(self.ensure(), self.args.timeout)
            self.writer.write(data[:cut])
            await asyncio.wait_for(self.writer.drain(), self.args.timeout)
            await asyncio.sleep(random.uniform(0.05, 0.3))
        except Failure as e:
            self.drop()
            self.stats.fail(call.kind, e.kind, e.detail)
            return
        except (OSError, asyncio.TimeoutError) as e:
            self.drop()
            self.stats.fail(call.kind, "socket", repr(e))
            return
        self.drop()
        self.stats.good[call.kind] += 1

    async def request(self, call, host):
        stats = self.stats
        stats.sent[call.kind] += 1
        start = time.monotonic()
        try:
            status, body, close = await asyncio.wait_for(
                self.exchange(call, host), self.args.timeout)
        except Failure as e:
            self.drop()
            stats.fail(call.kind, e.kind, e.detail)
            return
        except asyncio.TimeoutError:
            self.drop()
            stats.fail(call.kind, "timeout", f"> {self.args.timeout} s")
            return
        except (ConnectionResetError, BrokenPipeError) as e:
            self.drop()
            stats.fail(call.kind, "reset", repr(e))
            return
        except OSError as e:
            self.drop()
            stats.fail(call.kind, "socket", repr(e))
            return
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                ValueError) as e:
            self.drop()
            stats.fail(call.kind, "malformed", repr(e))
            return
        stats.latency[call.kind].append(time.monotonic() - start)
        if close:
            self.drop()
            stats.fail(call.kind, "closed", "answer said Connection: close")
            return
        if status != call.status:
            stats.fail(call.kind, "status",
                       f"{status} (want {call.status}) {body[:120]!r}")
            return
        ok, note = call.check(body)
        if not ok:
            stats.fail(call.kind, "body", f"{body[:160]!r}")
            return
        stats.good[call.kind] += 1
        if note:
            stats.versions[note] += 1


class Run:
    """The run's end: its deadline, or earlier on SIGTERM or SIGINT."""

    def __init__(self, seconds):
        self.stop_at = time.monotonic() + seconds
        self.stopping = asyncio.Event()

    def stop(self):
        self.stop_at = min(self.stop_at, time.monotonic())
        self.stopping.set()

    def left(self):
        return self.stop_at - time.monotonic()

    async def pause(self, seconds):
        """Sleeps for `seconds`, or less when the run is stopped."""
        try:
            await asyncio.wait_for(self.stopping.wait(), max(0, seconds))
        except asyncio.TimeoutError:
            pass


async def idle_worker(i, args, mix, stats, run):
    conn = Connection(args, stats)
    await run.pause(args.ramp * i / max(1, args.idle))
    if run.left() <= 0:
        return
    try:
        await conn.ensure()
    except Failure as e:
        stats.fail("connect", e.kind, e.detail)
    wait = random.uniform(0, args.idle_max)
    while run.left() > wait:
        await run.pause(wait)
        if run.left() <= 0:
            break
        await conn.request(build(mix, pick(IDLE_MIX)), mix.host)
        wait = random.uniform(args.idle_min, args.idle_max)
    # The connection stays open, idle, until the end of the run.
    await run.pause(run.left())
    await conn.close()


async def busy_worker(args, mix, stats, run):
    conn = Connection(args, stats)
    await run.pause(random.uniform(0, 1))
    while run.left() > 0:
        kind = pick(BUSY_MIX)
        if kind == "upload_cut":
            await conn.hang_up(build(mix, kind), mix.host)
        else:
            await conn.request(build(mix, kind), mix.host)
        await run.pause(random.expovariate(1000 / args.busy_pause))
    await conn.close()


def write_status(args, stats):
    errors = sum(stats.errors.values())
    tmp = args.status + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"open={stats.open} sent={sum(stats.sent.values())} "
                f"errors={errors}\n")
    os.replace(tmp, args.status)


async def report_status(args, stats):
    while True:
        write_status(args, stats)
        await asyncio.sleep(1)


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def summary(stats, args, elapsed):
    sent = sum(stats.sent.values())
    errors = sum(stats.errors.values())
    print(f"client: {args.idle} idle + {args.busy} busy connections, "
          f"{elapsed:.0f} s, {sent} requests ({sent / max(elapsed, 1):.0f}/s), "
          f"peak {stats.peak} connections open, {stats.opened} opened")
    print(f"  {'kind':<11} {'expected answer':<31} {'sent':>8} {'as expected':>11}"
          f" {'errors':>6} {'p50 ms':>7} {'p99 ms':>7} {'max ms':>7}")
    for kind in KINDS:
        lat = stats.latency.get(kind, [])
        kind_errors = sum(n for (k, _), n in stats.errors.items() if k == kind)
        print(f"  {kind:<11} {EXPECTED[kind]:<31} {stats.sent[kind]:>8}"
              f" {stats.good[kind]:>11} {kind_errors:>6}"
              f" {1000 * percentile(lat, 0.5):>7.1f}"
              f" {1000 * percentile(lat, 0.99):>7.1f}"
              f" {1000 * max(lat, default=0):>7.1f}")
    by_kind = collections.Counter()
    for (_, err), n in stats.errors.items():
        by_kind[err] += n
    print("  errors by kind: " + (", ".join(
        f"{err} {by_kind[err]}" for err in ERROR_KINDS if by_kind[err])
        or "none"))
    print(f"  hooks-file versions seen in answers: A {stats.versions['A']}, "
          f"B {stats.versions['B']}")
    for s in stats.samples:
        print(f"  sample failure: {s}")
    with open(args.stats, "w") as f:
        f.write(f"requests={sent}\n")
        f.write(f"errors={errors}\n")
        for err in ERROR_KINDS:
            f.write(f"error_{err}={by_kind[err]}\n")
        f.write(f"expected_refusals="
                f"{sum(stats.good[k] for k in ('signed_bad', 'sync_bad', 'missing', 'method'))}\n")
        f.write(f"version_a={stats.versions['A']}\n")
        f.write(f"version_b={stats.versions['B']}\n")
        f.write(f"peak_connections={stats.peak}\n")
        f.write(f"cut_short={stats.cut_short}\n")


async def main_async(args):
    secret = os.environ.get("SOAK_SECRET", "")
    if not secret:
        sys.exit("soak_client: SOAK_SECRET is not set")
    mix = Mix(secret, f"{args.host}:{args.port}")
    stats = Stats()
    start = time.monotonic()
    run = Run(args.seconds)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, run.stop)
    status = asyncio.create_task(report_status(args, stats)) \
        if args.status else None
    workers = [idle_worker(i, args, mix, stats, run)
               for i in range(args.idle)]
    workers += [busy_worker(args, mix, stats, run)
                for _ in range(args.busy)]
    await asyncio.gather(*workers)
    elapsed = time.monotonic() - start
    if status:
        status.cancel()
        write_status(args, stats)
    summary(stats, args, elapsed)


def main():
    p = argparse.ArgumentParser(
        description="Load client of bench/soak (see the comment at the top).")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, required=True,
                   help="time to send requests; answers in flight still count")
    p.add_argument("--idle", type=int, default=950,
                   help="idle keep-alive connections")
    p.add_argument("--busy", type=int, default=50, help="busy connections")
    p.add_argument("--idle-min", type=float, default=5,
                   help="least seconds between two requests of an idle connection")
    p.add_argument("--idle-max", type=float, default=40,
                   help="most seconds between two requests of an idle connection")
    p.add_argument("--busy-pause", type=float, default=250,
                   help="mean pause of a busy connection between answer and request, ms")
    p.add_argument("--ramp", type=float, default=5,
                   help="seconds over which the idle connections are opened")
    p.add_argument("--timeout", type=float, default=30,
                   help="seconds a request may take, connecting included")
    p.add_argument("--stats", required=True, help="key=value figures go here")
    p.add_argument("--status", help="a one-line running status is kept here")
    args = p.parse_args()
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()

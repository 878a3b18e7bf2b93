#!/usr/bin/env python3
"""Connection-load bench for model-server: drives the real program over loopback with hostile
connection patterns and prints what it costs the server and how fast /health still answers.

  apps/model-server/bench/connections.py [BUILD_DIR] [--program PATH] [--idle N] [--slow N]
                                         [--tricklers N] [--scenarios idle,slow,emfile,sigterm]

Scenarios (each on a fresh server over a fixture chat model, or the test-fake program when
the runtime cannot make one):
  idle     N idle connections (default 20,000; the server runs with the highest descriptor
           limit this shell may set), /health latency on a fresh and a kept connection
  slow     N clients trickling a header that never ends (default 2,000), /health latency
  emfile   the server under `ulimit -n 256`: 400 connections, then every descriptor taken
           (prlimit) with connections waiting: CPU used and whether a kept connection is served
  sigterm  N authenticated clients trickling a body (default 500): time from SIGTERM to exit
Client connections are spread over helper processes so the bench's own descriptor limit
does not cap them.
"""
import argparse
import multiprocessing as mp
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "b" * 48


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Server:
    def __init__(self, args, nofile=None):
        self.work = tempfile.mkdtemp(prefix="model-server-conn-")
        with open(os.path.join(self.work, "key"), "w") as f:
            f.write(KEY)
        self.port = free_port()
        program, model = args.program, args.model

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            else:
                raise_nofile()

        self.log = open(os.path.join(self.work, "server.log"), "wb")
        self.proc = subprocess.Popen(
            [program, "--offline", "--no-webui", "--no-slots", "--model", model, "--host", "127.0.0.1",
             "--port", str(self.port), "--ctx-size", "4096", "--parallel", "1",
             "--api-key-file", os.path.join(self.work, "key")],
            stdout=subprocess.DEVNULL, stderr=self.log, preexec_fn=limit)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("server ended: see " + self.log.name)
            try:
                if health_fresh(self.port)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise SystemExit("server did not start")

    def status(self):
        out = {}
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    k, _, v = line.partition(":")
                    if k in ("Threads", "VmRSS"):
                        out[k] = v.strip()
            out["fds"] = len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            out["gone"] = True
        return out

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def request(path="/health", key=KEY):
    return (f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {key}\r\n\r\n").encode()


def read_status(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return 0, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(head.split()[1]), body


def health_fresh(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(request())
        return read_status(s)
    finally:
        s.close()


def latency(port, n=200, kept=None):
    """Milliseconds of n /health exchanges (fresh connections, or on the kept one)."""
    times, failures = [], 0
    for _ in range(n):
        t = time.perf_counter()
        try:
            if kept is not None:
                kept.sendall(request())
                status, _ = read_status(kept)
            else:
                status, _ = health_fresh(port)
        except OSError:
            status = 0
        times.append((time.perf_counter() - t) * 1000)
        if status != 200:
            failures += 1
        time.sleep(0.005)
    times.sort()
    return {"p50": round(statistics.median(times), 2), "p99": round(times[int(len(times) * 0.99) - 1], 2),
            "max": round(times[-1], 2), "failed": failures}


def holder(port, count, mode, conn, trickle_period=1.0):
    """A helper process: opens count connections of one kind, keeps them, trickles if asked."""
    raise_nofile()
    socks, refused = [], 0
    for i in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            if mode == "slow":
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            elif mode == "body":
                s.sendall((f"POST /tokenize HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {KEY}\r\n"
                           "Content-Length: 1000000\r\n\r\n{\"content\":\"").encode())
            s.setblocking(False)
            socks.append(s)
        except OSError:
            refused += 1
    conn.send(("open", len(socks), refused))
    closed = 0
    while True:
        if conn.poll(trickle_period):
            if conn.recv() == "exit":
                break
        if mode in ("slow", "body"):
            for s in socks:
                try:
                    s.send(b"a")
                except BlockingIOError:
                    pass
                except OSError:
                    pass
    # How many the server closed (EOF or reset) by now.
    for s in socks:
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    conn.send(("closed", closed))
    for s in socks:
        s.close()


class Holders:
    def __init__(self, port, total, mode, per_process=9000, trickle_period=1.0):
        self.procs = []
        self.conns = []
        self.open = self.refused = 0
        left = total
        while left > 0:
            n = min(per_process, left)
            left -= n
            a, b = mp.Pipe()
            p = mp.Process(target=holder, args=(port, n, mode, b, trickle_period))
            p.start()
            self.procs.append(p)
            self.conns.append(a)
        for c in self.conns:
            _, opened, refused = c.recv()
            self.open += opened
            self.refused += refused

    def finish(self):
        closed = 0
        for c in self.conns:
            c.send("exit")
        for c in self.conns:
            closed += c.recv()[1]
        for p in self.procs:
            p.join()
        return closed


def kept_connection(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request())
    assert read_status(s)[0] == 200
    return s


def scenario_idle(args):
    srv = Server(args)
    kept = kept_connection(srv.port)
    t = time.time()
    h = Holders(srv.port, args.idle, "idle")
    opened = time.time() - t
    time.sleep(1)
    st = srv.status()
    print(f"idle: {h.open} of {args.idle} connected in {opened:.1f} s ({h.refused} refused); server "
          f"threads {st.get('Threads')}, descriptors {st.get('fds')}, RSS {st.get('VmRSS')}")
    print(f"idle: /health on a fresh connection {latency(srv.port)}")
    print(f"idle: /health on a kept connection  {latency(srv.port, kept=kept)}")
    closed = h.finish()
    print(f"idle: connections the server closed to make room: {closed}; server alive: {srv.alive()}")
    srv.stop()


def scenario_slow(args):
    srv = Server(args)
    kept = kept_connection(srv.port)
    h = Holders(srv.port, args.slow, "slow", trickle_period=1.0)
    time.sleep(1)
    st = srv.status()
    print(f"slow: {h.open} slow-header clients; server threads {st.get('Threads')}, descriptors {st.get('fds')}")
    print(f"slow: /health on a fresh connection {latency(srv.port)}")
    print(f"slow: /health on a kept connection  {latency(srv.port, kept=kept)}")
    time.sleep(max(0, 12 - 3))  # past the header deadline
    closed = h.finish()
    print(f"slow: closed by the server after its header deadline: {closed} of {h.open}; alive: {srv.alive()}")
    srv.stop()


def scenario_emfile(args):
    srv = Server(args, nofile=256)
    kept = kept_connection(srv.port)
    h = Holders(srv.port, 400, "idle")
    c0 = srv.cpu()
    time.sleep(3)
    st = srv.status()
    print(f"emfile: ulimit -n 256, 400 connections: server descriptors {st.get('fds')}, "
          f"CPU {srv.cpu() - c0:.2f} s in 3 s; kept /health {latency(srv.port, n=20, kept=kept)}")
    # Every descriptor taken: accept fails with EMFILE.
    used = len(os.listdir(f"/proc/{srv.proc.pid}/fd"))
    subprocess.run(["prlimit", f"--pid={srv.proc.pid}", f"--nofile={used}:256"], check=True)
    waiting = Holders(srv.port, 50, "idle")
    c0 = srv.cpu()
    time.sleep(3)
    print(f"emfile: all {used} descriptors taken, 50 more waiting: CPU {srv.cpu() - c0:.2f} s in 3 s; "
          f"kept /health {latency(srv.port, n=20, kept=kept)}")
    subprocess.run(["prlimit", f"--pid={srv.proc.pid}", "--nofile=256:256"], check=True)
    h.finish()
    waiting.finish()
    print(f"emfile: after the limit is back, fresh /health {latency(srv.port, n=20)}; alive: {srv.alive()}")
    srv.stop()


def scenario_sigterm(args):
    srv = Server(args)
    h = Holders(srv.port, args.tricklers, "body", per_process=args.tricklers, trickle_period=0.2)
    time.sleep(1)
    t = time.perf_counter()
    srv.proc.send_signal(signal.SIGTERM)
    try:
        code = srv.proc.wait(60)
    except subprocess.TimeoutExpired:
        code = None
    took = time.perf_counter() - t
    h.finish()
    print(f"sigterm: {h.open} body tricklers; exit status {code} after {took:.2f} s")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--program")
    p.add_argument("--idle", type=int, default=20000)
    p.add_argument("--slow", type=int, default=2000)
    p.add_argument("--tricklers", type=int, default=500)
    p.add_argument("--scenarios", default="idle,slow,emfile,sigterm")
    args = p.parse_args()
    raise_nofile()
    work = tempfile.mkdtemp(prefix="model-server-conn-model-")
    maker = os.path.join(args.build, "apps/model-server/runtime/make-test-model")
    if subprocess.run([maker, os.path.join(work, "chat"), "--kind", "chat"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode == 0:
        args.model = os.path.join(work, "chat", "config.json")
        args.program = args.program or os.path.join(args.build, "bin/model-server")
    else:
        print("runtime cannot make a fixture model: serving over the test fakes")
        args.model = "/fake/config.json"
        args.program = args.program or os.path.join(args.build, "apps/model-server/model_server_fake")
    print(f"program {args.program}; descriptor limit {resource.getrlimit(resource.RLIMIT_NOFILE)[1]}")
    for name in args.scenarios.split(","):
        globals()["scenario_" + name](args)


if __name__ == "__main__":
    main()

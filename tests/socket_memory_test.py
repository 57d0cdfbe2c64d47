#!/usr/bin/env python3
"""What the shipped binary's sockets pin in the kernel under a memory limit: patient peers that
hold a long head (the server stops reading it, so its receive queue fills) and peers that send
requests and never read (its send queue fills, then its receive queue) must together stay within
a quarter of the limit, so that the kernel's share of a connection cannot end the process where
socket memory is charged to its cgroup (always on cgroup v2; on v1 once the cgroup has a
memory.kmem.tcp limit, which this test sets). The binary runs in a 64 MiB child memory cgroup of
the test's own cgroup, in a private network namespace; the cgroup is removed after.

Usage: socket_memory_test.py BINARY. Needs root, unshare and a memory cgroup it may create;
exits 77 (skipped), saying why, without them.
"""
import os
import re
import socket
import subprocess
import sys
import time

BIN = os.path.realpath(sys.argv[1])
INSIDE = "GREETER_SOCKET_MEMORY_TEST_INSIDE"
LIMIT = 64 << 20
HELD = 200       # peers holding a head the server does not read on (its budget is full)
UNREAD = 100     # peers whose answers pile up unread
PATH = "/" + "a" * 3000


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def skip(msg):
    print("SKIP:", msg)
    sys.exit(77)


def note(msg):
    print("  " + msg, flush=True)


def child_cgroup():
    """A new child memory cgroup of our own, as (dir, v2), with socket memory charged to it."""
    lines = open("/proc/self/cgroup").read().splitlines()
    mounts = [l.split(" - ") for l in open("/proc/self/mountinfo").read().splitlines()]
    name = f"greeter-socket-test-{os.getpid()}"
    for pre, post in mounts:
        fstype, opts = post.split()[0], post.split()[2]
        point, root = pre.split()[4], pre.split()[3]
        if fstype == "cgroup" and "memory" in opts.split(","):
            path = next(l.split(":", 2)[2] for l in lines if "memory" in l.split(":")[1].split(","))
            d = os.path.join(point + path[len(root.rstrip("/")):], name)
            os.mkdir(d)
            try:
                open(d + "/memory.limit_in_bytes", "w").write(str(LIMIT))
                # Turns on v1's charging of socket memory, which v2 always does.
                open(d + "/memory.kmem.tcp.limit_in_bytes", "w").write(str(LIMIT))
            except OSError as e:
                os.rmdir(d)
                skip(f"cannot limit a v1 memory cgroup here (memory and socket memory): {e}")
            return d, False
    for pre, post in mounts:
        if post.split()[0] == "cgroup2":
            point, root = pre.split()[4], pre.split()[3]
            path = next(l.split(":", 2)[2] for l in lines if l.startswith("0::"))
            parent = point + path[len(root.rstrip("/")):]
            if "memory" not in open(parent + "/cgroup.subtree_control").read().split():
                try:
                    open(parent + "/cgroup.subtree_control", "w").write("+memory")
                except OSError as e:
                    skip(f"cannot enable the memory controller below {parent}: {e}")
            d = os.path.join(parent, name)
            os.mkdir(d)
            try:
                open(d + "/memory.max", "w").write(str(LIMIT))
            except OSError as e:
                os.rmdir(d)
                skip(f"cannot limit a v2 memory cgroup here: {e}")
            return d, True
    skip("no memory cgroup hierarchy here")


def socket_charge(d, v2):
    if v2:
        stat = dict(l.split() for l in open(d + "/memory.stat"))
        return int(stat["sock"])
    return int(open(d + "/memory.kmem.tcp.usage_in_bytes").read())


def server_sockets():
    """skmem of each of the server's connections: dicts of r, rb, t, tb, f, w (bytes)."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "( sport = :80 )"],
                         capture_output=True, text=True, check=True).stdout
    return [{k: int(v) for k, v in re.findall(r"\b(rb|tb|r|t|f|w)(\d+)", m)}
            for m in re.findall(r"skmem:\(([^)]*)\)", out)]


def get(path="/docs", timeout=5.0):
    try:
        with socket.create_connection(("127.0.0.1", 80), timeout=timeout) as s:
            s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
            return data
    except OSError:
        return None


def push(peers, data, most):
    """Sends `data` again and again on each nonblocking peer, as far as it is taken, `most` bytes
    at most each; returns the bytes sent in this round."""
    total = 0
    for p in peers:
        while p["sent"] < most:
            try:
                n = p["s"].send(data[: most - p["sent"]])
            except BlockingIOError:
                break
            p["sent"] += n
            total += n
    return total


def peers(n, rcvbuf=None):
    out = []
    for _ in range(n):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", 80))
        s.setblocking(False)
        out.append({"s": s, "sent": 0})
    return out


def run():
    d, v2 = child_cgroup()
    proc = None
    held = unread = []
    try:
        proc = subprocess.Popen([BIN], stderr=subprocess.PIPE,
                                preexec_fn=lambda: open(d + "/cgroup.procs", "w").write(str(os.getpid())))
        for _ in range(200):
            if get(timeout=1) is not None:
                break
            if proc.poll() is not None:
                fail(f"the binary exited with {proc.returncode}: {proc.stderr.read()!r}")
            time.sleep(0.025)
        held = peers(HELD)
        unread = peers(UNREAD, rcvbuf=4096)
        head = b"GET /" + b"a" * (1 << 20)
        request = f"GET {PATH} HTTP/1.1\r\nHost: a\r\n\r\n".encode() * 64
        # Until the queues are full: rounds that move nothing more, a few seconds at most.
        quiet = 0
        for _ in range(100):
            moved = push(held, head, 1_000_000) + push(unread, request, 4 << 20)
            quiet = quiet + 1 if moved == 0 else 0
            if quiet >= 5:
                break
            time.sleep(0.05)
        charge = socket_charge(d, v2)
        socks = server_sockets()
        if proc.poll() is not None:
            fail(f"the binary ended ({proc.returncode}) under the {LIMIT >> 20} MiB limit")
        if len(socks) < HELD + UNREAD:
            fail(f"ss shows {len(socks)} of the server's {HELD + UNREAD} connections")
        worst = max(s["r"] + s["w"] + s["f"] for s in socks)
        rb, tb = socks[0]["rb"], socks[0]["tb"]
        note(f"{HELD} held heads and {UNREAD} unread pipelines under {LIMIT >> 20} MiB "
             f"({'v2 memory.stat sock' if v2 else 'v1 memory.kmem.tcp.usage_in_bytes'}): "
             f"{charge >> 10} KiB charged for the server's sockets, {charge / len(socks) / 1024:.1f} KiB "
             f"per connection; per socket (ss -tm) rb {rb}, tb {tb}, at most {worst} in r+w+f")
        if charge > LIMIT // 4:
            fail(f"the server's sockets hold {charge >> 20} MiB, over a quarter of the {LIMIT >> 20} MiB limit")
        # A socket's queues are bounded by its buffers (with a page of the kernel's slack each way).
        if worst > rb + tb + 2 * 4096:
            fail(f"a server socket holds {worst} bytes, beyond its buffers rb {rb} + tb {tb}")
        answer = get(timeout=10)
        if answer is None or not answer.endswith(b"hello/docs"):
            fail(f"meanwhile GET /docs answered {answer!r}")
        if proc.poll() is not None:
            fail(f"the binary ended ({proc.returncode}) under the limit")
        note("GET /docs answered meanwhile; the binary is alive")
    finally:
        for p in held + unread:
            p["s"].close()
        if proc:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        for _ in range(100):
            try:
                os.rmdir(d)
                break
            except OSError:
                time.sleep(0.05)


def main():
    if os.environ.get(INSIDE):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        run()
        print("PASS")
        return
    if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"]).returncode:
        skip("needs root and unshare (a network namespace for port 80, a memory cgroup of its own)")
    env = dict(os.environ, **{INSIDE: "1"})
    sys.exit(subprocess.run(["unshare", "-n", sys.executable, __file__] + sys.argv[1:], env=env).returncode)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The shipped binary behind a reverse proxy that reuses its connections to it (Debian's
trafficserver), in private network and mount namespaces: chunked bodies whose chunk lines end
with a bare LF are framed one way by the proxy and must never make the service answer a request
that the proxy took for body bytes. The proxy reaches the service through a relay that records
what the service answers it; neither that nor any answer the clients get greets /smuggled, and
an ordinary request through the proxy is greeted.

Usage: proxy_test.py BINARY. Needs root, unshare and trafficserver (installed with apt-get when
missing); exits 77 (skipped), saying why, without them.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.path.realpath(sys.argv[1])
INSIDE = "GREETER_PROXY_TEST_INSIDE"
PROXY_PORT = 8080
RELAY_PORT = 81
ATS_DIRS = ["/etc/trafficserver", "/run/trafficserver", "/var/log/trafficserver", "/var/cache/trafficserver"]

SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n\r\n0\r\n\r\n"
HEAD = b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
# The proxy reads "2\nQQ" as a size with junk, so its 0x6e-byte chunk holds the request.
HIDDEN = HEAD + b"2\nQQ\r\n14\r\n6e\r\nzzzzzzzzzzzzzzzz\r\n0\r\n\r\n" + SMUGGLED
# The proxy's message ends where the service would still wait for a 0x55-byte chunk: the proxy's
# client would get a 504 once the proxy gave up.
EARLY = HEAD + b"2\nxx\r\n55\r\n0\r\n\r\n"


def skip(why):
    print("SKIP:", why)
    sys.exit(77)


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def exchange(data, seconds=3.0):
    """Sends data to the proxy and returns all it answers until it closes or goes quiet."""
    got = b""
    with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=seconds) as s:
        s.sendall(data)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    return got


def get(path):
    return exchange(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")


class relay:
    """Forwards the proxy's connections to the service and records what the service sends back."""

    def __init__(self):
        self.answered = bytearray()
        self.lock = threading.Lock()
        self.sock = socket.create_server(("127.0.0.1", RELAY_PORT))
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            down, _ = self.sock.accept()
            up = socket.create_connection(("127.0.0.1", 80))
            threading.Thread(target=self.pump, args=(down, up, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(up, down, True), daemon=True).start()

    def pump(self, src, dst, record):
        try:
            while data := src.recv(65536):
                if record:
                    with self.lock:
                        self.answered += data
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_WR if s is dst else socket.SHUT_RD)
            except OSError:
                pass

    def seen(self):
        with self.lock:
            return bytes(self.answered)


def wait_for(port, proc, what):
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            pass
        if proc.poll() is not None:
            fail(f"{what} exited with {proc.returncode}")
        time.sleep(0.05)
    fail(f"{what} never listened on port {port}")


def configure(root):
    """A private copy of the proxy's directories, mounted over the system's in this namespace."""
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for d in ATS_DIRS:
        mine = os.path.join(root, d.strip("/").replace("/", "_"))
        if d == "/etc/trafficserver":
            shutil.copytree(d, mine, symlinks=True)
        else:
            os.makedirs(mine)
        os.makedirs(d, exist_ok=True)
        subprocess.run(["chown", "-R", "trafficserver:trafficserver", mine], check=True)
        subprocess.run(["mount", "--bind", mine, d], check=True)
    etc = "/etc/trafficserver"
    with open(f"{etc}/records.config", "a") as f:
        f.write(f"CONFIG proxy.config.http.server_ports STRING {PROXY_PORT}\n"
                "CONFIG proxy.config.http.cache.http INT 0\n"
                # Connections to the service are reused across clients: the smuggling needs it.
                "CONFIG proxy.config.http.server_session_sharing.match STRING both\n"
                "CONFIG proxy.config.http.server_session_sharing.pool STRING global\n"
                "CONFIG proxy.config.exec_thread.autoconfig INT 0\n"
                "CONFIG proxy.config.exec_thread.limit INT 1\n")
    with open(f"{etc}/remap.config", "w") as f:
        f.write(f"map / http://127.0.0.1:{RELAY_PORT}/\n")
    with open(f"{etc}/storage.config", "w") as f:
        f.write("/var/cache/trafficserver 64M\n")


def inside():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp()
    procs = []
    try:
        configure(root)
        service = subprocess.Popen([BIN], stderr=subprocess.PIPE)
        procs.append(service)
        wait_for(80, service, "the service")
        recorded = relay()
        proxy = subprocess.Popen(["traffic_server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(proxy)
        wait_for(PROXY_PORT, proxy, "traffic_server")

        answer = get(b"/through")
        if not answer.endswith(b"\r\n\r\nhello/through"):
            fail(f"an ordinary request through the proxy got {answer!r}")
        for note, data in [("a request hidden in the proxy's chunk", HIDDEN), ("the proxy's message ends first", EARLY)]:
            first = exchange(data)
            if not first.startswith(b"HTTP/1.1 200 ") or not first.endswith(b"\r\n\r\nhello/a"):
                fail(f"{note}: the request was answered {first!r}")
            # A request answered on a reused connection to the service would reach whoever comes next.
            after = [get(b"/next%d" % i) for i in range(4)]
            for answer in [first] + after + [recorded.seen()]:
                if b"hello/smuggled" in answer:
                    fail(f"{note}: the service greeted /smuggled: {answer!r}")
            if b"Connection: close\r\n\r\nhello/a" not in recorded.seen():
                fail(f"{note}: the service's answer did not close: {recorded.seen()!r}")
            if not all(a.endswith(b"hello/next%d" % i) for i, a in enumerate(after)):
                fail(f"{note}: the requests after it were not greeted: {after!r}")
            print(f"  {note}: answered 200 hello/a at once; no answer greets /smuggled")
        if service.poll() is not None:
            fail(f"the service exited with {service.returncode}")
        print("PASS: behind trafficserver, bare-LF chunk lines smuggle no request")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if os.environ.get(INSIDE):
        inside()
        return
    if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "-m", "true"]).returncode != 0:
        skip("needs root and unshare -n -m (private network and mount namespaces for the proxy and port 80)")
    if not shutil.which("traffic_server"):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        install = ["apt-get", "-o", "DPkg::Lock::Timeout=120", "install", "-y", "-q", "trafficserver"]
        if subprocess.run(install, capture_output=True, env=env).returncode != 0:
            subprocess.run(["apt-get", "update", "-q"], capture_output=True, env=env)
            subprocess.run(install, capture_output=True, env=env)
        if not shutil.which("traffic_server"):
            skip("trafficserver is not installed and apt-get could not install it")
    r = subprocess.run(["unshare", "-n", "-m", sys.executable, __file__, BIN], env=dict(os.environ, **{INSIDE: "1"}))
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()

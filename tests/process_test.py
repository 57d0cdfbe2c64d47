#!/usr/bin/env python3
"""What the binary sets up in its process, checked on the shipped binary in private namespaces:
the soft open-files limit raised to the hard one (1,100 idle connections at a soft limit of 1024,
then a GET still answered), SIGTERM and SIGINT ending it at once as PID 1 of a PID namespace and
keeping their default action elsewhere, and the loop count following a cgroup CPU quota.

Usage: process_test.py BINARY. Needs root and unshare; exits 77 (skipped) without them.
"""
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "support"))
from port80 import get  # noqa: E402

BIN = os.path.realpath(sys.argv[1])
INSIDE = "GREETER_PROCESS_TEST_INSIDE"


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def note(msg):
    print("  " + msg, flush=True)




def wait_serving(proc):
    for _ in range(200):
        answer = get(timeout=1)
        if answer is not None:
            return answer
        if proc.poll() is not None:
            fail(f"the binary exited with {proc.returncode}: {proc.stderr.read()!r}")
        time.sleep(0.025)
    fail("the binary never answered on port 80")


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return ""


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def open_files():
    # Raising a hard limit takes CAP_SYS_RESOURCE, which a sandbox may withhold: work below ours.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 1200:
        note(f"open files not checked: the hard limit here is {hard}, too low for 1,100 clients")
        return
    server_hard = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    print(f"open files: soft limit 1024, hard {server_hard}")

    def limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, server_hard))

    proc = subprocess.Popen([BIN], preexec_fn=limits, stderr=subprocess.PIPE)
    try:
        wait_serving(proc)
        with open(f"/proc/{proc.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        soft, its_hard = line.split()[3:5]
        if (soft, its_hard) != (str(server_hard), str(server_hard)):
            fail(f"the binary runs with soft {soft}, hard {its_hard}")
        note(f"the binary raised its soft limit to the hard one: {server_hard}")
        # The test's own end of the connections needs as many descriptors.
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        idle = []
        try:
            for _ in range(1100):
                idle.append(socket.create_connection(("127.0.0.1", 80), timeout=5))
            # Accepted in order: an answer to a later connection means all 1,100 were accepted.
            answer = get(timeout=10)
            if answer is None or not answer.endswith(b"\r\n\r\nhello/docs"):
                fail(f"after 1,100 idle connections GET /docs answered {answer!r}")
            fds = len(os.listdir(f"/proc/{proc.pid}/fd"))
            if fds < 1100:
                fail(f"the binary holds only {fds} descriptors")
            note(f"1,100 idle connections held ({fds} descriptors open), then GET /docs -> hello/docs")
        finally:
            for s in idle:
                s.close()
    finally:
        stop(proc)
    err = proc.stderr.read()
    if err:
        fail(f"it wrote: {err!r}")


def caught(pid):
    return int(status_field(pid, "SigCgt") or "0", 16)


def stop_signals():
    print("stop signals")
    want = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))
    for sig in (signal.SIGTERM, signal.SIGINT):
        # PID 1 of a new PID namespace, in a network namespace of its own.
        outer = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--net", BIN], stderr=subprocess.PIPE)
        try:
            child = None
            for _ in range(400):
                kids = open(f"/proc/{outer.pid}/task/{outer.pid}/children").read().split()
                if kids and caught(kids[0]) & want == want:
                    child = int(kids[0])
                    break
                if outer.poll() is not None:
                    fail(f"unshare exited with {outer.returncode}: {outer.stderr.read()!r}")
                time.sleep(0.01)
            if child is None:
                fail("as PID 1 the binary never set up its stop signals")
            nspid = status_field(child, "NSpid").split()
            if nspid[-1:] != ["1"]:
                fail(f"the binary is not PID 1 in its namespace: NSpid {nspid}")
            start = time.monotonic()
            os.kill(child, sig)
            try:
                outer.wait(timeout=10)
            except subprocess.TimeoutExpired:
                fail(f"as PID 1 it ignored {sig.name}")
            took = time.monotonic() - start
        finally:
            stop(outer)
        if outer.returncode != 128 + sig:
            fail(f"as PID 1, {sig.name} ended it with {outer.returncode}, not {128 + sig}")
        if took > 1:
            fail(f"as PID 1, {sig.name} took {took:.3f} s to end it")
        err = outer.stderr.read()
        if err:
            fail(f"as PID 1 it wrote: {err!r}")
        note(f"as PID 1: {sig.name} -> exit status {128 + sig} in {took * 1000:.1f} ms, nothing written")

    # Not PID 1: nothing caught, and SIGTERM kills it with its default action.
    proc = subprocess.Popen([BIN], stderr=subprocess.PIPE)
    try:
        wait_serving(proc)
        if caught(proc.pid) & want:
            fail(f"outside PID 1 it catches signals {status_field(proc.pid, 'SigCgt')}")
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
    finally:
        stop(proc)
    if proc.returncode != -signal.SIGTERM:
        fail(f"outside PID 1, SIGTERM ended it with {proc.returncode}, not by the signal")
    note("outside PID 1: neither signal caught, SIGTERM kills it by its default action")

    # Started again at once, as a restart does: the port is free as soon as the process has ended.
    again = subprocess.Popen([BIN], stderr=subprocess.PIPE)
    try:
        wait_serving(again)
    finally:
        stop(again)
    note("started again at once: it binds port 80 and serves")


def quota_files():
    """The files holding this process's CPU quota, as (path, text for CPUS) pairs."""
    mounts = open("/proc/self/mountinfo").read().splitlines()
    cgroups = open("/proc/self/cgroup").read().splitlines()
    for line in mounts:
        f = line.split()
        fs = f[f.index("-") + 1:]
        if fs[0] == "cgroup" and "cpu" in fs[2].split(",") and f[3] == "/":
            path = next((c.split(":", 2)[2] for c in cgroups
                         if "cpu" in c.split(":", 2)[1].split(",")), None)
            d = f[4] + (path if path and path != "/" else "")
            if os.path.exists(d + "/cpu.cfs_quota_us"):
                return lambda cpus: [(d + "/cpu.cfs_quota_us", f"{int(cpus * 100000)}\n"),
                                     (d + "/cpu.cfs_period_us", "100000\n")]
        if fs[0] == "cgroup2" and f[3] == "/":
            path = next((c[3:] for c in cgroups if c.startswith("0::")), "/")
            d = f[4] + (path if path != "/" else "")
            if os.path.exists(d + "/cpu.max"):
                return lambda cpus: [(d + "/cpu.max", f"{int(cpus * 100000)} 100000\n")]
    return None


def cpu_quota():
    print("CPU quota")
    cpus = len(os.sched_getaffinity(0))

    def threads(files):
        mounted = []
        with tempfile.TemporaryDirectory() as tmp:
            try:
                for i, (path, text) in enumerate(files):
                    fixture = os.path.join(tmp, str(i))
                    with open(fixture, "w") as f:
                        f.write(text)
                    subprocess.run(["mount", "--bind", fixture, path], check=True)
                    mounted.append(path)
                proc = subprocess.Popen([BIN], stderr=subprocess.PIPE)
                try:
                    wait_serving(proc)
                    return int(status_field(proc.pid, "Threads"))
                finally:
                    stop(proc)
            finally:
                for path in reversed(mounted):
                    subprocess.run(["umount", path], check=True)

    files = quota_files()
    unlimited = threads([])
    if unlimited != cpus:
        fail(f"without a quota: {unlimited} threads on {cpus} CPUs")
    note(f"no quota: {unlimited} loops, one per CPU of the affinity mask")
    if files is None:
        note("not checked under a quota: no writable cgroup cpu files found here")
        return
    for quota, want in ((0.5, 1), (1.5, min(cpus, 2))):
        got = threads(files(quota))
        if got != want:
            fail(f"under a quota of {quota} CPUs: {got} threads on {cpus} CPUs, not {want}")
        note(f"quota {quota} CPUs ({files(quota)[0][0]}): {got} loop(s) on {cpus} CPUs")


def main():
    if os.environ.get(INSIDE):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        open_files()
        stop_signals()
        cpu_quota()
        print("PASS")
        return
    if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "-m", "-p", "-f", "true"]).returncode:
        print("SKIP: needs root and unshare (network, mount and PID namespaces)")
        sys.exit(77)
    # A network namespace of its own for port 80, a mount namespace for the quota fixtures.
    env = dict(os.environ, **{INSIDE: "1"})
    sys.exit(subprocess.run(["unshare", "-n", "-m", sys.executable, __file__] + sys.argv[1:],
                            env=env).returncode)


if __name__ == "__main__":
    main()

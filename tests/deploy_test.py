#!/usr/bin/env python3
"""The Kubernetes example, parsed (not applied: no cluster here) and held to what the service
needs: a Deployment and a Service on port 80, non-root uid 65532 with every capability dropped
and a read-only root, the unprivileged-port sysctl, HTTP probes on a canonical path, a preStop
sleep, a CPU limit, a memory request within a memory limit of 64 MiB or more, and the image
version of the project, which the Containerfile states too.

Usage: deploy_test.py SOURCE_DIR VERSION. Uses Debian's python3-yaml, installed if missing.
"""
import os
import re
import subprocess
import sys

try:
    import yaml
except ImportError:
    if os.environ.get("GREETER_DEPLOY_TEST_RETRY"):
        print("SKIP: python3-yaml is not importable by", sys.executable)
        sys.exit(77)
    # Debian's package serves Debian's interpreter, whichever python3 comes first on PATH.
    if os.geteuid() == 0 and not os.path.exists("/usr/lib/python3/dist-packages/yaml"):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        cmd = ["apt-get", "-o", "DPkg::Lock::Timeout=120", "install", "-y", "-q", "python3-yaml"]
        if subprocess.run(cmd, env=env, capture_output=True).returncode:
            subprocess.run(["apt-get", "update", "-q"], capture_output=True)
            subprocess.run(cmd, env=env, capture_output=True)
    os.environ["GREETER_DEPLOY_TEST_RETRY"] = "1"
    os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)

src, version = sys.argv[1], sys.argv[2]
problems = []


def check(ok, what):
    if not ok:
        problems.append(what)


docs = list(yaml.safe_load_all(open(os.path.join(src, "deploy/kubernetes.yaml"))))
by_kind = {d["kind"]: d for d in docs if d}
check(set(by_kind) == {"Deployment", "Service"}, f"kinds are {sorted(by_kind)}")
deployment, service = by_kind["Deployment"], by_kind["Service"]


def desired(obj):
    # Kubernetes keeps an object's desired state under this field, whatever its kind.
    return obj["spec"]


pod = desired(deployment)["template"]
pod_body = desired(pod)
containers = pod_body["containers"]
check(len(containers) == 1, "one container")
c = containers[0]
pod_sc, c_sc = pod_body.get("securityContext", {}), c.get("securityContext", {})


def effective(key):
    return c_sc.get(key, pod_sc.get(key))


check(effective("runAsNonRoot") is True, "runAsNonRoot: true")
check(effective("runAsUser") == 65532, "runAsUser: 65532")
check(c_sc.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem: true")
check(c_sc.get("allowPrivilegeEscalation") is False, "allowPrivilegeEscalation: false")
check(c_sc.get("capabilities", {}).get("drop") == ["ALL"], "capabilities: drop ALL")
check(not c_sc.get("capabilities", {}).get("add"), "no capability added")
sysctls = {s["name"]: s["value"] for s in pod_sc.get("sysctls", [])}
check(sysctls.get("net.ipv4.ip_unprivileged_port_start") == "80",
      f"pod sysctl net.ipv4.ip_unprivileged_port_start=80, found {sysctls}")

ports = {p.get("name"): p["containerPort"] for p in c.get("ports", [])}
check(80 in ports.values(), "containerPort 80")


def port_number(p):
    return ports.get(p) if isinstance(p, str) else p


image = c["image"]
check(image.rsplit(":", 1)[-1] == version, f"the image at version {version}, found {image}")

for name in ("readinessProbe", "livenessProbe"):
    probe = c.get(name, {}).get("httpGet")
    check(probe is not None, f"{name} is an HTTP GET")
    if probe:
        path = probe.get("path", "")
        segments = path.split("?")[0].split("/")[1:]
        canonical = path.startswith("/") and "//" not in path and not {".", ".."} & set(segments)
        check(canonical, f"{name} path {path!r} is canonical (a // or dot path would get a 301)")
        check(port_number(probe.get("port")) == 80, f"{name} probes port 80")

pre_stop = c.get("lifecycle", {}).get("preStop", {})
seconds = pre_stop.get("sleep", {}).get("seconds", 0)
check(seconds > 0, "a preStop sleep")
check(pod_body.get("terminationGracePeriodSeconds", 30) > seconds, "grace period longer than preStop")
cpu_limit = str(c.get("resources", {}).get("limits", {}).get("cpu", ""))
check(re.fullmatch(r"\d+(\.\d+)?|\d+m", cpu_limit) is not None, f"a CPU limit, found {cpu_limit!r}")


def mebibytes(quantity):
    """A Kubernetes memory quantity in MiB, or None."""
    m = re.fullmatch(r"(\d+)(Ki|Mi|Gi|K|M|G)?", str(quantity))
    if not m:
        return None
    scale = {None: 1, "Ki": 1024, "Mi": 1 << 20, "Gi": 1 << 30, "K": 1000, "M": 10**6, "G": 10**9}
    return int(m.group(1)) * scale[m.group(2)] / (1 << 20)


memory_request = mebibytes(c.get("resources", {}).get("requests", {}).get("memory", ""))
memory_limit = mebibytes(c.get("resources", {}).get("limits", {}).get("memory", ""))
# The budgets follow the limit, but below 64 MiB little is left for connections beside them.
check(memory_limit is not None and memory_limit >= 64, f"a memory limit of 64Mi or more, found {memory_limit}")
check(memory_request is not None and memory_limit is not None and memory_request <= memory_limit,
      f"a memory request within the limit, found {memory_request}")

selector = desired(deployment)["selector"]["matchLabels"]
labels = pod["metadata"]["labels"]
check(all(labels.get(k) == v for k, v in selector.items()), "the selector matches the pod")
check(all(labels.get(k) == v for k, v in desired(service)["selector"].items()),
      "the Service selects the pods")
sports = desired(service)["ports"]
check(len(sports) == 1 and sports[0]["port"] == 80 and port_number(sports[0]["targetPort"]) == 80,
      f"the Service maps port 80 to 80, found {sports}")

# The Containerfile's version, which its labels carry, is the project's.
containerfile = open(os.path.join(src, "Containerfile")).read()
stated = set(re.findall(r"^ARG VERSION=(\S+)$", containerfile, re.M))
check(stated == {version}, f"ARG VERSION={version} in the Containerfile, found {sorted(stated)}")

if problems:
    print("FAIL: deploy/kubernetes.yaml or the Containerfile:")
    for p in problems:
        print("  wanted:", p)
    sys.exit(1)
print(f"PASS: Deployment and Service parsed ({yaml.__name__} {yaml.__version__}); image {image}, "
      f"uid 65532, caps dropped, read-only root, sysctl, probes on {c['readinessProbe']['httpGet']['path']}, "
      f"preStop sleep {seconds}s, CPU limit {cpu_limit}, memory {memory_request:g}/{memory_limit:g} MiB")

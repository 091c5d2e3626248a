#!/usr/bin/python3
# Multi-host multicast DNS interoperability run: our engine's tool, Avahi and python-zeroconf, each in
# its own network namespace on one bridge, publish and browse _korimbel._tcp and must see each other
# appear, resolve and go away. Everything it starts it stops, and every wait has an end.
#
#   mdns_interop.py TOOL [DISCOVERY_TOOL]
#                           TOOL is korimbel-mdns-tool, or tests/e2e/zc_tool.py to prove the
#                           harness itself against python-zeroconf in place of our engine.
#                           DISCOVERY_TOOL (korimbel-discovery-tool) adds two copies of the
#                           program's discovery task under host names of their own.
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

TYPE = "_korimbel._tcp.local."
RUN = os.getpid()
PREFIX = f"kmi{RUN}"
SUBNET = "10.77.0"
# One namespace per party: the subject's publisher and browser, Avahi, python-zeroconf.
ROLES = {"pub": 1, "brw": 2, "avh": 3, "zcf": 4}
NS = {role: f"{PREFIX}{role}" for role in ROLES}
NS_SWITCH = f"{PREFIX}sw"
ADDR = {role: f"{SUBNET}.{n}" for role, n in ROLES.items()}
HERE = os.path.dirname(os.path.abspath(__file__))
ZC_TOOL = [sys.executable if sys.executable else "/usr/bin/python3", os.path.join(HERE, "zc_tool.py")]
OVERALL_LIMIT_S = 150

procs = []
namespaces = []
results = []
tmpdir = None


def note(text):
    print(f"# {text}", flush=True)


def sh(*argv, check=True, timeout=10):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r


class Proc:
    """A child process whose output lines are kept with the time they arrived."""

    def __init__(self, name, argv, env=None):
        self.name = name
        self.out = []
        self.err = []
        self.cv = threading.Condition()
        self.eof = {"out": False, "err": False}
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1, env=env,
                                  start_new_session=True)
        procs.append(self)
        for key, stream, sink in (("out", self.p.stdout, self.out), ("err", self.p.stderr, self.err)):
            threading.Thread(target=self._read, args=(key, stream, sink), daemon=True).start()

    def _read(self, key, stream, sink):
        for line in stream:
            with self.cv:
                sink.append((time.monotonic(), line.rstrip("\n")))
                self.cv.notify_all()
        with self.cv:
            self.eof[key] = True
            self.cv.notify_all()

    def wait_line(self, pred, timeout, stream="out"):
        """The first (time, line) that satisfies pred, or None after timeout seconds."""
        lines = self.out if stream == "out" else self.err
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, line in lines:
                    if pred(line):
                        return t, line
                left = end - time.monotonic()
                if left <= 0 or self.eof[stream]:  # a closed stream brings no more lines
                    return None
                self.cv.wait(min(left, 0.2))

    def alive(self):
        return self.p.poll() is None

    def send(self, sig):
        if self.alive():
            os.kill(self.p.pid, sig)

    def wait_exit(self, timeout):
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.alive():
            self.send(signal.SIGTERM)
            if self.wait_exit(2) is None:
                self.send(signal.SIGKILL)
                self.wait_exit(2)

    def evidence(self, n=8):
        with self.cv:
            out = [l for _, l in self.out[-n:]]
            err = [l for _, l in self.err[-n:]]
        return f"[{self.name} stdout: {out!r} stderr: {err!r} rc={self.p.poll()}]"


def in_ns(role, argv):
    return ["ip", "netns", "exec", NS[role]] + argv


def tool_argv(tool):
    return ["/usr/bin/python3", tool] if tool.endswith(".py") else [tool]


# ---------------------------------------------------------------- network and daemons

def make_network():
    sh("ip", "netns", "add", NS_SWITCH)
    namespaces.append(NS_SWITCH)
    sh("ip", "-n", NS_SWITCH, "link", "set", "lo", "up")
    sh("ip", "-n", NS_SWITCH, "link", "add", "br0", "type", "bridge", "stp_state", "0",
       "forward_delay", "0", "mcast_snooping", "0")
    sh("ip", "-n", NS_SWITCH, "link", "set", "br0", "up")
    for role, n in ROLES.items():
        ns = NS[role]
        sh("ip", "netns", "add", ns)
        namespaces.append(ns)
        sh("ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", f"p{role}",
           "netns", NS_SWITCH)
        # Without DAD the link-local IPv6 address is usable at once.
        sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.eth0.accept_dad=0")
        sh("ip", "-n", ns, "addr", "add", f"{ADDR[role]}/24", "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
        # A LAN host has a default route; the gateway need not exist, nothing leaves the bridge.
        sh("ip", "-n", ns, "route", "add", "default", "via", f"{SUBNET}.254")
        sh("ip", "-n", NS_SWITCH, "link", "set", f"p{role}", "master", "br0", "up")


DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={sock}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow send_type="method_call"/>
  </policy>
</busconfig>
"""

AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
disallow-other-stacks=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-aaaa-on-ipv4=no
publish-workstation=no
publish-hinfo=no
[reflector]
enable-reflector=no
"""


def start_avahi():
    """A private D-Bus system bus and an avahi-daemon on it, inside the Avahi namespace."""
    sock = os.path.join(tmpdir, "bus")
    with open(os.path.join(tmpdir, "dbus.conf"), "w") as f:
        f.write(DBUS_CONF.format(sock=sock))
    Proc("dbus-daemon", ["dbus-daemon", f"--config-file={tmpdir}/dbus.conf", "--nofork",
                         "--nopidfile"])
    end = time.monotonic() + 5
    while not os.path.exists(sock):
        if time.monotonic() > end:
            raise RuntimeError("private dbus-daemon did not create its socket within 5 s")
        time.sleep(0.05)
    host = f"avahi{RUN}"
    with open(os.path.join(tmpdir, "avahi.conf"), "w") as f:
        f.write(AVAHI_CONF.format(host=host))
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={sock}")
    avahi = Proc("avahi-daemon", in_ns("avh", [
        "sh", "-c", f"mount -t tmpfs tmpfs /run && exec avahi-daemon -f {tmpdir}/avahi.conf "
        "--no-drop-root --no-chroot --debug"]), env=env)
    return avahi, env, host + ".local"


# ---------------------------------------------------------------- checks

def record(name, ok, detail, known=None):
    if ok:
        status = "PASS"
    elif known:
        status = "KNOWN"
        detail = f"{detail} ({known})"
    else:
        status = "FAIL"
    results.append((name, status))
    print(f"{status} {name}: {detail}", flush=True)
    return ok


def parse_resolved(line):
    # "resolved FULLNAME HOST ADDR[,ADDR...] PORT"
    parts = line.split()
    if len(parts) != 5 or parts[0] != "resolved":
        return None
    try:
        return {"fullname": parts[1], "host": parts[2], "addrs": parts[3].split(","),
                "port": int(parts[4])}
    except ValueError:
        return None


def starts(word, fullname):
    return lambda line: line.split()[:2] == [word, fullname]


def check_resolved(name, browser, fullname, host, addr, port, timeout=10):
    got = browser.wait_line(starts("resolved", fullname), timeout)
    if got is None:
        return record(name, False, f"{fullname} not resolved within {timeout} s "
                      + browser.evidence())
    r = parse_resolved(got[1])
    ok = (r is not None and r["host"].rstrip(".").lower() == host.rstrip(".").lower()
          and addr in r["addrs"] and r["port"] == port)
    return record(name, ok, f"got '{got[1]}', want host {host} addr {addr} port {port}")


def check_removed(name, browser, fullname, since, limit, known=None):
    got = browser.wait_line(starts("removed", fullname), limit + 3)
    if got is None:
        return record(name, False, f"{fullname} not removed within {limit + 3} s "
                      + browser.evidence(), known)
    took = got[0] - since
    return record(name, took <= limit, f"removed after {took:.2f} s (limit {limit} s)", known)


def start_browser(tool, role, name):
    b = Proc(name, in_ns(role, tool_argv(tool) + ["browse", "--type", TYPE]))
    if b.wait_line(lambda l: l == f"started {TYPE}", 5) is None:
        raise RuntimeError(f"{name} did not start browsing within 5 s {b.evidence()}")
    return b


def start_publisher(tool, role, name, instance, host, port, extra=()):
    p = Proc(name, in_ns(role, tool_argv(tool) + [
        "publish", "--type", TYPE, "--instance", instance, "--host", host, "--port", str(port),
        *extra]))
    if p.wait_line(lambda l: l == f"registered {instance}", 10) is None:
        return None, p
    return p, p


def run_cases(tool):
    reference = tool.endswith("zc_tool.py")
    zc_limit = "python-zeroconf keeps a PTR record at least 1125 s, so it cannot show expiry"
    avahi, avahi_env, avahi_host = start_avahi()

    # 1. Two of the subject's engines.
    browser = start_browser(tool, "brw", "subject-browse")
    inst = f"Interop-A-{RUN}"
    full = f"{inst}.{TYPE}"
    pub, proc = start_publisher(tool, "pub", "subject-publish", inst, f"hosta{RUN}.local.", 15201)
    if pub is None:
        record("1.resolve", False, "publisher did not print 'registered' " + proc.evidence())
    else:
        found = browser.wait_line(starts("found", full), 10)
        record("1.found", found is not None, f"'{found[1]}'" if found else browser.evidence())
        check_resolved("1.resolve", browser, full, f"hosta{RUN}.local.", ADDR["pub"], 15201)
        t0 = time.monotonic()
        pub.send(signal.SIGTERM)
        rc = pub.wait_exit(5)
        record("1.publisher-exit", rc == 0, f"exit status {rc} after SIGTERM")
        check_removed("1.goodbye", browser, full, t0, 1.5)

    # 1. Expiry: only with a short record lifetime, which the tool may offer for tests.
    inst = f"Interop-K-{RUN}"
    full = f"{inst}.{TYPE}"
    ttl = 3
    pub, proc = start_publisher(tool, "pub", "subject-publish-ttl", inst, f"hostk{RUN}.local.",
                                15201, ["--host-ttl", str(ttl)])
    if pub is None:
        proc.stop()
        note(f"SKIP 1.expiry: the tool takes no --host-ttl option ({proc.evidence(3)}); "
             "expiry is covered by 3.expiry with python-zeroconf's short-lived records")
    else:
        if check_resolved("1.expiry-resolve", browser, full, f"hostk{RUN}.local.", ADDR["pub"],
                          15201):
            t0 = time.monotonic()
            pub.send(signal.SIGKILL)
            check_removed("1.expiry", browser, full, t0, ttl + 3,
                          zc_limit if reference else None)

    # 2. Avahi and python-zeroconf resolve the subject's service.
    if avahi.wait_line(lambda l: "Server startup complete" in l, 20, stream="err") is None:
        raise RuntimeError(f"avahi-daemon did not start within 20 s {avahi.evidence()}")
    zbrowse = Proc("zeroconf-browse", in_ns("zcf", ZC_TOOL + ["browse", "--type", TYPE]))
    if zbrowse.wait_line(lambda l: l == f"started {TYPE}", 10) is None:
        raise RuntimeError(f"python-zeroconf browser did not start {zbrowse.evidence()}")
    inst = f"Interop-B-{RUN}"
    full = f"{inst}.{TYPE}"
    pub, proc = start_publisher(tool, "pub", "subject-publish-2", inst, f"hostb{RUN}.local.",
                                15201)
    if pub is None:
        record("2.publish", False, "publisher did not print 'registered' " + proc.evidence())
    else:
        check_resolved("2.zeroconf-resolve", zbrowse, full, f"hostb{RUN}.local.", ADDR["pub"],
                       15201)
        want = f"=;eth0;IPv4;{inst};_korimbel._tcp;local;hostb{RUN}.local;{ADDR['pub']};15201;"
        seen, last = None, ""
        end = time.monotonic() + 15
        while seen is None and time.monotonic() < end:
            r = subprocess.run(in_ns("avh", ["avahi-browse", "-rpt", "_korimbel._tcp"]),
                               capture_output=True, text=True, timeout=20, env=avahi_env)
            last = r.stdout.strip() + r.stderr.strip()
            seen = next((l for l in r.stdout.splitlines() if l.startswith(want)), None)
            if seen is None:
                time.sleep(0.5)
        record("2.avahi-resolve", seen is not None,
               f"'{seen}'" if seen else f"want '{want}', last output {last!r}")
        t0 = time.monotonic()
        pub.send(signal.SIGTERM)
        pub.wait_exit(5)
        check_removed("2.zeroconf-goodbye", zbrowse, full, t0, 2.5)
    zbrowse.stop()

    # 3. Avahi's and python-zeroconf's services in the subject's browser.
    inst_av = f"Interop-Avahi-{RUN}"
    avpub = Proc("avahi-publish", in_ns("avh", ["avahi-publish", "-s", inst_av,
                                                "_korimbel._tcp", "15301"]), env=avahi_env)
    inst_zc = f"Interop-Zc-{RUN}"
    zpub = Proc("zeroconf-publish", in_ns("zcf", ZC_TOOL + [
        "publish", "--type", TYPE, "--instance", inst_zc, "--host", f"zc{RUN}.local.",
        "--port", "15302"]))
    check_resolved("3.avahi-resolve", browser, f"{inst_av}.{TYPE}", avahi_host, ADDR["avh"],
                   15301, timeout=15)
    check_resolved("3.zeroconf-resolve", browser, f"{inst_zc}.{TYPE}", f"zc{RUN}.local.",
                   ADDR["zcf"], 15302)
    t0 = time.monotonic()
    avpub.send(signal.SIGTERM)
    check_removed("3.avahi-goodbye", browser, f"{inst_av}.{TYPE}", t0, 2.5)
    t0 = time.monotonic()
    zpub.send(signal.SIGTERM)
    check_removed("3.zeroconf-goodbye", browser, f"{inst_zc}.{TYPE}", t0, 2.5)

    # 3. Expiry of records that stop being answered: python-zeroconf publishes with a short
    # lifetime and is killed, so no goodbye is sent.
    inst_k = f"Interop-Zk-{RUN}"
    ttl = 4
    zk = Proc("zeroconf-publish-ttl", in_ns("zcf", ZC_TOOL + [
        "publish", "--type", TYPE, "--instance", inst_k, "--host", f"zk{RUN}.local.",
        "--port", "15303", "--host-ttl", str(ttl)]))
    if check_resolved("3.expiry-resolve", browser, f"{inst_k}.{TYPE}", f"zk{RUN}.local.",
                      ADDR["zcf"], 15303):
        # Measured from the last answer the browser may hold, not from its first sight.
        time.sleep(0.3)
        t0 = time.monotonic()
        zk.send(signal.SIGKILL)
        check_removed("3.expiry", browser, f"{inst_k}.{TYPE}", t0, ttl + 3,
                      zc_limit if reference else None)


# Sets the host name of a fresh UTS namespace, then becomes the given program. Python rather than
# hostname(1), which refuses the bytes of a non-ASCII name.
SET_HOST_AND_EXEC = ("import os, socket, sys; socket.sethostname(sys.argv[1]); "
                     "os.execv(sys.argv[2], sys.argv[2:])")


def start_discovery(discovery_tool, role, name, host):
    return Proc(name, in_ns(role, ["unshare", "--uts", "/usr/bin/python3", "-c", SET_HOST_AND_EXEC,
                                   host, discovery_tool]),
                env=dict(os.environ, KORIMBEL_LOG="info", KORIMBEL_LOG_STYLE="never"))


def check_discovered(name, copy, peer_id, ip, timeout=15):
    def listed(line):
        if not line.startswith("peer-discovered "):
            return False
        try:
            return json.loads(line.split(" ", 1)[1]).get("id") == peer_id
        except ValueError:
            return False
    got = copy.wait_line(listed, timeout)
    if got is None:
        return record(name, False, f"{peer_id!r} not listed within {timeout} s " + copy.evidence())
    peer = json.loads(got[1].split(" ", 1)[1])
    return record(name, peer.get("ip") == ip and peer.get("port") == 15201,
                  f"got {got[1]!r}, want ip {ip} port 15201")


def run_long_host_case(discovery_tool):
    """4. Two copies of the discovery task, one on a 60-byte host name: "Korimbel-" and that name
    do not fit one DNS label, so the copy must announce itself under a shortened name (cut before
    the character that would cross 63 bytes) and both must list each other."""
    suffix = "\u00e9" + "tail5"  # é: the 63rd and 64th byte of "Korimbel-" and the name
    long_host = f"long-{RUN}-".ljust(53, "x") + suffix
    assert len(long_host.encode()) == 60, long_host
    short_host = f"short{RUN}"
    long_instance = ("Korimbel-" + long_host).encode()[:62].decode()
    assert len(long_instance.encode()) == 62
    long_copy = start_discovery(discovery_tool, "pub", "discovery-long-host", long_host)
    short_copy = start_discovery(discovery_tool, "brw", "discovery-short-host", short_host)
    shortened = long_copy.wait_line(
        lambda l: "is longer than 63 bytes; shortened to" in l and long_instance in l, 10,
        stream="err")
    record("4.long-host-shortened", shortened is not None,
           f"'{shortened[1]}'" if shortened else "no shortening record " + long_copy.evidence())
    check_discovered("4.long-host-lists-peer", long_copy, f"Korimbel-{short_host}.{TYPE}",
                     ADDR["brw"])
    check_discovered("4.peer-lists-long-host", short_copy, f"{long_instance}.{TYPE}", ADDR["pub"])
    long_copy.stop()
    short_copy.stop()


def cleanup():
    for p in reversed(procs):
        try:
            p.stop()
        except Exception as e:  # keep going: the namespaces must go in any case
            note(f"could not stop {p.name}: {e}")
    for ns in reversed(namespaces):
        r = sh("ip", "netns", "pids", ns, check=False)
        left = r.stdout.split()
        if left:
            # Only processes started by this run can live in its namespaces.
            note(f"leftover processes in {ns}: {left}; killing them")
            for pid in left:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        sh("ip", "netns", "del", ns, check=False)
    namespaces.clear()
    if tmpdir:
        subprocess.run(["rm", "-rf", tmpdir])


def on_signal(signum, _frame):
    raise SystemExit(f"interrupted by signal {signum}")


def on_alarm(_signum, _frame):
    raise TimeoutError(f"the whole run took longer than {OVERALL_LIMIT_S} s")


def main():
    global tmpdir
    if len(sys.argv) not in (2, 3):
        print("usage: mdns_interop.sh PATH-TO-korimbel-mdns-tool [PATH-TO-korimbel-discovery-tool]",
              file=sys.stderr)
        return 2
    tool = os.path.abspath(sys.argv[1])
    discovery_tool = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else None
    if not os.access(tool, os.X_OK) and not tool.endswith(".py"):
        print(f"FAIL setup: {tool} is not an executable", flush=True)
        return 1
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(OVERALL_LIMIT_S)

    probe = f"{PREFIX}probe"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"SKIP mdns_interop: network namespaces cannot be made here ({r.stderr.strip()})")
        return 0
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)

    tmpdir = tempfile.mkdtemp(prefix=PREFIX)
    try:
        make_network()
        note(f"subject {tool}; namespaces {', '.join(NS.values())} on bridge {NS_SWITCH}")
        run_cases(tool)
        if discovery_tool:
            run_long_host_case(discovery_tool)
        else:
            note("SKIP 4.long-host: no discovery tool given")
    except BaseException as e:  # report, then clean up below
        record("harness", False, f"{type(e).__name__}: {e}")
    finally:
        signal.alarm(0)
        cleanup()
    failed = [n for n, s in results if s == "FAIL"]
    passed = sum(1 for _, s in results if s == "PASS")
    print(f"{'FAIL' if failed else 'PASS'} mdns_interop: {passed} passed, "
          f"{len(failed)} failed{': ' + ', '.join(failed) if failed else ''}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

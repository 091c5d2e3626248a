#!/usr/bin/python3
# What one burst of fake services costs a browser afterwards. On a private bridge of network
# namespaces, one or more browsers (korimbel-mdns-tool browse, side by side: this build and, for
# comparison, another) watch _korimbel._tcp; a flooder multicasts 50,000 PTR records of services
# that do not exist (TTL 4,500 s) in about a quarter of a second; an observer counts every query
# each browser sends, and the browsers' CPU time is read from /proc. A real service is published
# late in the run, and the time each browser takes to resolve it is printed. Needs root (ip netns).
#
#   bench/mdns_burst.py TOOL [OTHER_TOOL] [--seconds S] [--records N]
import argparse
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

# The suite's helper for entering a namespace, which the flood test uses too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import netns  # noqa: E402

TYPE = "_korimbel._tcp.local."
RUN = os.getpid()
PREFIX = f"kmb{RUN}"
SUBNET = "10.78.0"
GROUP = "224.0.0.251"
PORT = 5353
TICKS = os.sysconf("SC_CLK_TCK")
WINDOW_S = 10
IDLE_S = 20

namespaces = []
procs = []


def sh(*argv, check=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=20)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r


def make_network(roles):
    sw = f"{PREFIX}sw"
    sh("ip", "netns", "add", sw)
    namespaces.append(sw)
    sh("ip", "-n", sw, "link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay",
       "0", "mcast_snooping", "0")
    sh("ip", "-n", sw, "link", "set", "br0", "up")
    for role, n in roles.items():
        ns = f"{PREFIX}{role}"
        sh("ip", "netns", "add", ns)
        namespaces.append(ns)
        sh("ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", f"p{role}",
           "netns", sw)
        sh("ip", "-n", ns, "addr", "add", f"{SUBNET}.{n}/24", "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
        sh("ip", "-n", ns, "route", "add", "default", "via", f"{SUBNET}.254")
        sh("ip", "-n", sw, "link", "set", f"p{role}", "master", "br0", "up")


def in_ns(role, argv):
    return ["ip", "netns", "exec", f"{PREFIX}{role}"] + argv


class Browser:
    """A browsing tool whose 'resolved' lines are kept; 'ip netns exec' execs, so pid is the tool."""

    def __init__(self, label, tool, role):
        self.label, self.role = label, role
        self.resolved = {}
        self.p = subprocess.Popen(in_ns(role, [tool, "browse", "--type", TYPE]),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  start_new_session=True)
        procs.append(self.p)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "resolved":
                self.resolved.setdefault(parts[1], time.monotonic())

    def cpu_s(self):
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def mdns_socket(role, addr):
    netns.enter(f"{PREFIX}{role}")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("0.0.0.0", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(addr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    return s


class Observer(threading.Thread):
    """Counts the query datagrams (and their questions) that each source address multicasts."""

    def __init__(self, role, addr):
        super().__init__(daemon=True)
        self.role, self.addr = role, addr
        self.events = []  # (time, source, questions)
        self.lock = threading.Lock()
        self.stop = False
        self.ready = threading.Event()

    def run(self):
        s = mdns_socket(self.role, self.addr)
        self.ready.set()
        while not self.stop:
            if not select.select([s], [], [], 0.2)[0]:
                continue
            data, (src, _) = s.recvfrom(9000)
            if len(data) >= 12 and not data[2] & 0x80:
                with self.lock:
                    self.events.append((time.monotonic(), src, struct.unpack("!H", data[4:6])[0]))

    def count(self, src, start, end):
        with self.lock:
            hits = [q for t, s, q in self.events if s == src and start <= t < end]
        return len(hits), sum(hits)


def encode_name(labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


def burst_datagrams(records, per_datagram=40):
    type_labels = [l.encode() for l in TYPE.rstrip(".").split(".")]
    out = []
    for first in range(0, records, per_datagram):
        n = min(per_datagram, records - first)
        body = b""
        for i in range(first, first + n):
            # The first owner name in full at offset 12, then pointers to it.
            owner = encode_name(type_labels) if not body else b"\xc0\x0c"
            label = f"fake-{RUN}-{i:06d}".encode()
            rdata = bytes([len(label)]) + label + b"\xc0\x0c"
            body += owner + struct.pack("!HHIH", 12, 1, 4500, len(rdata)) + rdata
        out.append(struct.pack("!HHHHHH", 0, 0x8400, 0, n, 0, 0) + body)
    return out


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(3)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(3)
    for ns in reversed(namespaces):
        for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)  # only this run's processes live there
            except (ProcessLookupError, ValueError):
                pass
        sh("ip", "netns", "del", ns, check=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tools", nargs="+")
    ap.add_argument("--seconds", type=int, default=120, help="watched after the burst")
    ap.add_argument("--records", type=int, default=50000)
    ap.add_argument("--publish-at", type=int, default=90, help="seconds after the burst")
    a = ap.parse_args()
    if len(a.tools) > 2:
        ap.error("one or two tools")
    tools = [os.path.abspath(t) for t in a.tools]
    roles = {f"b{i}": 1 + i for i in range(len(tools))}
    roles.update({"obs": 20, "fld": 21, "pub": 22})
    addr = {r: f"{SUBNET}.{n}" for r, n in roles.items()}
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    try:
        make_network(roles)
        obs = Observer("obs", addr["obs"])
        obs.start()
        obs.ready.wait(5)
        browsers = [Browser(os.path.basename(t), t, f"b{i}") for i, t in enumerate(tools)]
        print(f"# browsers: {', '.join(f'{b.label} at {addr[b.role]}' for b in browsers)}")
        time.sleep(5)  # past the first, closely spaced queries of each search
        t_idle = time.monotonic()
        cpu_idle = [b.cpu_s() for b in browsers]
        time.sleep(IDLE_S)

        sender = {}
        t = threading.Thread(target=lambda: sender.update(s=mdns_socket("fld", addr["fld"])))
        t.start()
        t.join()
        packets = burst_datagrams(a.records)
        t_burst = time.monotonic()
        cpu = [[b.cpu_s()] for b in browsers]
        sent = 0
        for p in packets:
            sender["s"].sendto(p, (GROUP, PORT))
            sent += 1
            if sent % 100 == 0:
                time.sleep(0.015)  # about a quarter of a second in all, as in the field
        burst_s = time.monotonic() - t_burst
        print(f"# burst: {a.records} PTR records (TTL 4500 s) in {len(packets)} datagrams, "
              f"{burst_s:.2f} s")

        header = f"{'window (s)':>12}" + "".join(f" | {b.label[:24]:>24} q/s  CPU%" for b in browsers)
        print(header)
        row = f"{f'idle -{IDLE_S}..0':>12}"
        for i, b in enumerate(browsers):
            n, _ = obs.count(addr[b.role], t_idle, t_burst)
            cpu_pct = 100 * (cpu[i][0] - cpu_idle[i]) / IDLE_S
            row += f" | {'':>18}{n / IDLE_S:6.2f} {cpu_pct:5.1f}"
        print(row, flush=True)

        published = False
        pub = None
        for w in range(0, a.seconds, WINDOW_S):
            end = t_burst + w + WINDOW_S
            while time.monotonic() < end:
                if not published and time.monotonic() >= t_burst + a.publish_at:
                    pub = subprocess.Popen(in_ns("pub", [tools[0], "publish", "--type", TYPE,
                                                         "--instance", f"Real-{RUN}", "--host",
                                                         f"real{RUN}.local.", "--port", "15201"]),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True)
                    procs.append(pub)
                    t_pub = time.monotonic()
                    published = True
                time.sleep(0.1)
            row = f"{f'{w}..{w + WINDOW_S}':>12}"
            for i, b in enumerate(browsers):
                n, _ = obs.count(addr[b.role], t_burst + w, end)
                c = b.cpu_s()
                row += f" | {'':>18}{n / WINDOW_S:6.2f} {100 * (c - cpu[i][-1]) / WINDOW_S:5.1f}"
                cpu[i].append(c)
            print(row, flush=True)

        print("# totals after the burst: queries sent, CPU seconds")
        for i, b in enumerate(browsers):
            n, q = obs.count(addr[b.role], t_burst, t_burst + a.seconds)
            late, _ = obs.count(addr[b.role], t_burst + 60, t_burst + a.seconds)
            print(f"#   {b.label}: {n} query datagrams ({q} questions), {late} of them after "
                  f"60 s; {cpu[i][-1] - cpu[i][0]:.2f} CPU s")
        full = f"Real-{RUN}.{TYPE}"
        for b in browsers:
            got = b.resolved.get(full)
            print(f"#   {b.label}: real service published at +{a.publish_at} s "
                  + (f"resolved after {got - t_pub:.2f} s" if got and published else "NOT resolved"))
        obs.stop = True
    finally:
        cleanup()


if __name__ == "__main__":
    main()

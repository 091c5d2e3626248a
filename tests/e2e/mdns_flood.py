#!/usr/bin/python3
# Two copies of the program's discovery task on a private bridge of network namespaces, and a
# flooder that multicasts PTR records of services that do not exist, more than the engine's event
# channel and record cache hold. A copy announced during a burst must be listed within a few
# seconds of the burst's end, and copies that list each other must go on doing so through two
# bursts 3 s apart. Everything it starts it stops, and every wait has an end.
#
#   mdns_flood.py DISCOVERY_TOOL [--records N]
#                           N fake services a burst (default: the smallest that overflows both the
#                           channel and the cache with a margin; bench/mdns_burst.py --discovery
#                           runs the field's 50,000)
import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdns_interop as net  # noqa: E402  the interop run's namespaces, processes and verdicts
import netns  # noqa: E402

TYPE = net.TYPE
GROUP, PORT = "224.0.0.251", 5353
# The cache holds 8,192 records and the channel 320 events: a burst well past both.
DEFAULT_RECORDS = 12000
PER_DATAGRAM = 40
BURST_S = 1.5           # the burst is spread over this long, so that an announcement falls inside
LISTED_WITHIN_S = 6.0   # after the burst's end: the engine is still working through it for 2-4 s
BURST_GAP_S = 3.0
WATCH_AFTER_S = 8.0     # after the second burst: the fault kept the peer away for 11-12 s
OVERALL_LIMIT_S = 90


def flood_socket(role):
    """A multicast socket made inside the role's namespace (from a thread of its own: setns moves
    the calling thread only)."""
    made = {}

    def make():
        netns.enter(net.NS[role])
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(net.ADDR[role]))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.bind((net.ADDR[role], PORT))
        made["s"] = s

    t = threading.Thread(target=make)
    t.start()
    t.join()
    return made["s"]


def burst(sock, tag, records):
    """Multicasts `records` PTR records of fake services (TTL 4500 s) over about BURST_S."""
    type_labels = [l.encode() for l in TYPE.rstrip(".").split(".")]
    owner_full = b"".join(bytes([len(l)]) + l for l in type_labels) + b"\0"
    datagrams = []
    for first in range(0, records, PER_DATAGRAM):
        n = min(PER_DATAGRAM, records - first)
        body = b""
        for i in range(first, first + n):
            owner = owner_full if not body else b"\xc0\x0c"  # the type in full once, then pointers
            label = f"fake-{tag}-{i:06d}".encode()
            rdata = bytes([len(label)]) + label + b"\xc0\x0c"
            body += owner + struct.pack("!HHIH", 12, 1, 4500, len(rdata)) + rdata
        datagrams.append(struct.pack("!HHHHHH", 0, 0x8400, 0, n, 0, 0) + body)
    start = time.monotonic()
    for k, d in enumerate(datagrams):
        sock.sendto(d, (GROUP, PORT))
        lag = start + BURST_S * (k + 1) / len(datagrams) - time.monotonic()
        if lag > 0:
            time.sleep(lag)
    return time.monotonic()


def peer_events(copy, peer_id, since=0.0):
    """(time, 'discovered' | 'removed') of every event about peer_id that `copy` printed."""
    out = []
    with copy.cv:
        lines = list(copy.out)
    for t, line in lines:
        if t < since:
            continue
        word, _, payload = line.partition(" ")
        try:
            value = json.loads(payload)
        except ValueError:
            continue
        if word == "peer-discovered" and value.get("id") == peer_id:
            out.append((t, "discovered"))
        elif word == "peer-removed" and value == peer_id:
            out.append((t, "removed"))
    return out


def wait_listed(copy, peer_id, since, until):
    while time.monotonic() < until:
        hits = [t for t, what in peer_events(copy, peer_id, since) if what == "discovered"]
        if hits:
            return hits[0]
        time.sleep(0.05)
    return None


def run(tool, records):
    host_a, host_b = f"flooda{net.RUN}", f"floodb{net.RUN}"
    id_a, id_b = f"Korimbel-{host_a}.{TYPE}", f"Korimbel-{host_b}.{TYPE}"
    sock = flood_socket("zcf")
    copy_a = net.start_discovery(tool, "brw", "copy-a", host_a)
    if copy_a.wait_line(lambda l: "mDNS: registered as" in l, 10, stream="err") is None:
        raise RuntimeError(f"copy A did not register within 10 s {copy_a.evidence()}")
    time.sleep(1.0)  # past the first queries of its search

    # 1. B starts while the burst is under way: its announcements arrive in the middle of it.
    start = time.monotonic()
    ended = {}
    flooder = threading.Thread(target=lambda: ended.update(t=burst(sock, "one", records)))
    flooder.start()
    time.sleep(0.2)
    copy_b = net.start_discovery(tool, "pub", "copy-b", host_b)
    flooder.join()
    t_end = ended["t"]
    got = wait_listed(copy_a, id_b, start, t_end + LISTED_WITHIN_S)
    net.record("1.listed-after-burst", got is not None,
               f"listed {got - t_end:+.2f} s from the burst's end" if got else
               f"not listed within {LISTED_WITHIN_S} s of the burst's end {copy_a.evidence()}")
    overflowed = copy_a.wait_line(lambda l: "browse receiver is not keeping up" in l, 0.1,
                                  stream="err")
    net.record("1.burst-overflowed-the-channel", overflowed is not None,
               "the engine dropped events and said so" if overflowed else
               f"no overflow: a burst of {records} tests nothing {copy_a.evidence()}")

    # 2. Both list each other; two bursts 3 s apart must not take either off the other's list.
    for name, copy, peer_id in (("2.a-lists-b", copy_a, id_b), ("2.b-lists-a", copy_b, id_a)):
        got = wait_listed(copy, peer_id, 0, time.monotonic() + 15)
        if not net.record(name, got is not None, "listed before the bursts" if got else
                          f"{peer_id} not listed {copy.evidence()}"):
            return
    t_first = time.monotonic()
    burst(sock, "two", records)
    time.sleep(BURST_GAP_S)
    t_second = burst(sock, "three", records)
    time.sleep(WATCH_AFTER_S)
    for name, copy, peer_id in (("2.a-keeps-b", copy_a, id_b), ("2.b-keeps-a", copy_b, id_a)):
        events = peer_events(copy, peer_id, t_first)
        removed = [t - t_first for t, what in events if what == "removed"]
        net.record(name, not removed,
                   f"no removal from the first burst to {WATCH_AFTER_S} s after the second "
                   f"({t_second - t_first:.1f} s later)" if not removed else
                   f"removed {removed[0]:.2f} s after the first burst began; events since: "
                   f"{[(round(t - t_first, 2), w) for t, w in events]}")


def on_alarm(_signum, _frame):
    raise TimeoutError(f"the whole run took longer than {OVERALL_LIMIT_S} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--records", type=int, default=DEFAULT_RECORDS)
    a = ap.parse_args()
    tool = os.path.abspath(a.tool)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, net.on_signal)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(OVERALL_LIMIT_S)

    probe = f"{net.PREFIX}probe"
    r = net.subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"SKIP mdns_flood: network namespaces cannot be made here ({r.stderr.strip()})")
        return 0
    net.subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    try:
        net.make_network()
        net.note(f"discovery tool {tool}; bursts of {a.records} fake services")
        run(tool, a.records)
    except BaseException as e:  # report, then clean up below
        net.record("harness", False, f"{type(e).__name__}: {e}")
    finally:
        signal.alarm(0)
        net.cleanup()
    failed = [n for n, s in net.results if s == "FAIL"]
    passed = sum(1 for _, s in net.results if s == "PASS")
    print(f"{'FAIL' if failed else 'PASS'} mdns_flood: {passed} passed, "
          f"{len(failed)} failed{': ' + ', '.join(failed) if failed else ''}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

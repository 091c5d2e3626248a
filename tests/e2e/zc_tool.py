#!/usr/bin/python3
# A python-zeroconf stand-in with the command line of korimbel-mdns-tool (publish / browse, the same
# output lines), so the interoperability harness can be proven against an independent stack and can
# run zeroconf peers with the same code as our own.
import argparse
import signal
import sys
import threading
import time

import ifaddr
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def say(line):
    print(line, flush=True)


def ipv4_addresses():
    out = []
    for adapter in ifaddr.get_adapters():
        for ip in adapter.ips:
            if isinstance(ip.ip, str) and not ip.ip.startswith("127."):
                out.append(ip.ip)
    return out


class Browser:
    def __init__(self, zc, type_):
        self.zc = zc
        self.type = type_
        say(f"started {type_}")
        self.browser = ServiceBrowser(zc, type_, handlers=[self.on_change])

    def on_change(self, zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            say(f"found {name}")
        if state_change in (ServiceStateChange.Added, ServiceStateChange.Updated):
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info is not None and info.parsed_addresses():
                addrs = ",".join(info.parsed_addresses())
                say(f"resolved {name} {info.server} {addrs} {info.port}")
        elif state_change is ServiceStateChange.Removed:
            say(f"removed {name}")

    def stop(self):
        self.browser.cancel()
        say(f"stopped {self.type}")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("publish")
    p.add_argument("--type", required=True)
    p.add_argument("--instance", required=True)
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--txt", action="append", default=[])
    p.add_argument("--browse")
    p.add_argument("--host-ttl", type=int)
    b = sub.add_parser("browse")
    b.add_argument("--type", required=True)
    b.add_argument("--seconds", type=float)
    args = ap.parse_args()

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    zc = Zeroconf(ip_version=IPVersion.V4Only)
    browser = None
    info = None
    if args.cmd == "publish":
        ttl = args.host_ttl
        info = ServiceInfo(
            args.type,
            f"{args.instance}.{args.type}",
            port=args.port,
            server=args.host,
            properties=dict(kv.split("=", 1) for kv in args.txt),
            parsed_addresses=ipv4_addresses(),
            host_ttl=ttl or 120,
            other_ttl=ttl or 4500,
        )
        zc.register_service(info)
        say(f"registered {args.instance}")
        if args.browse:
            browser = Browser(zc, args.browse)
        stop.wait()
    else:
        browser = Browser(zc, args.type)
        stop.wait(args.seconds)
    if browser:
        browser.stop()
    if info:
        zc.unregister_service(info)  # sends the goodbye
    zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# Multi-host mDNS interoperability run (network namespaces; as root, or through isolated.sh). The
# work is done by mdns_interop.py under Debian's own interpreter, which carries python3-zeroconf.
#   mdns_interop.sh PATH-TO-korimbel-mdns-tool [PATH-TO-korimbel-discovery-tool]
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$(readlink -f "$0")")/mdns_interop.py" "$@"

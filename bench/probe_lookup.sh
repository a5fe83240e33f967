#!/bin/sh
# Times the DNS line probe against the test DNS server (agent/probe/
# fake_dns_server.py) inside a network, mount and UTS namespace of its own, so
# that no query leaves the machine: once with every reply delayed by 200 ms
# (the A and AAAA queries run side by side, so a lookup takes about 200 ms,
# not 400 ms) and once without delay. Needs root.
#
# Usage: bench/probe_lookup.sh [BUILD_DIR] [RUNS]   (defaults: build-bench, 15)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-15}

if [ "${NETCHECK_BENCH_INSIDE:-}" != 1 ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target probe_lookup_bench >/dev/null
  exec env NETCHECK_BENCH_INSIDE=1 unshare --net --mount --uts --propagation private -- "$0" "$build" "$runs"
fi

ip link set lo up
hostname vm
work=$(mktemp -d /tmp/probe-bench-XXXXXX)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
printf 'nameserver 192.0.2.1\n' >"$work/resolv.conf"
printf 'hosts: files dns\n' >"$work/nsswitch.conf"
printf '127.0.0.1 localhost\n' >"$work/hosts"
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf
mount --bind "$work/hosts" /etc/hosts

for delay in 200 0; do
  cat >"$work/config.json" <<JSON
{"delay_ms": $delay,
 "names": {"probe.test": {"A": {"answers": ["112.0.0.139"]},
                          "AAAA": {"answers": ["2001:db8::1"]}}}}
JSON
  rm -f "$work/ready"
  python3 agent/probe/fake_dns_server.py --config "$work/config.json" --log "$work/queries.log" \
    --ready "$work/ready" 127.0.0.1 &
  server=$!
  while [ ! -e "$work/ready" ]; do sleep 0.05; done
  printf 'reply delay %3d ms: ' "$delay"
  "$build/agent/probe/probe_lookup_bench" probe.test 127.0.0.1 "$runs"
  kill $server
  wait $server 2>/dev/null || true
done

#!/usr/bin/env bash
# How long loading the block takes through the nft program and through libnftables, in a
# throwaway network namespace; prints the medians, asserts nothing.
# Usage: block_load_bench.sh VPN_ORVANE_BLOCK_RULES [ROUNDS]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 VPN_ORVANE_BLOCK_RULES [ROUNDS]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for a network namespace" >&2; exit 77; }
tool=$(realpath "$1")
ns="orvbench$$"
ip netns add "$ns"
trap 'ip netns delete "$ns"' EXIT
ip netns exec "$ns" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$tool" --bench "${2:-50}" \
  --endpoint 203.0.113.10:51820 --mark 51820 --dns 10.64.0.1 --dns fd00:64::1 \
  --carried 0.0.0.0/0 --carried ::/0 --address 10.64.0.2/32 --address fd00:64::2/128

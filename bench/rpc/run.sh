#!/usr/bin/env bash
# Requests per second on loopback with keep-alive (wrk, 16 connections) for eth_blockNumber and for eth_call of
# a small view, for our node (vyn-devchain) and for ganache, in the same run. Needs wrk, node, a build with
# build/bin/vyn-devchain, and the npm packages of contracts/ and tests/clients/ (scripts/setup).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
key=4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318
secs=${SECS:-10}
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

measure() {  # name url address
  local name=$1 url=$2 addr=$3 call
  call="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_call\",\"params\":[{\"to\":\"$addr\",\"data\":\"0x3fa4f245\"},\"latest\"]}"
  for m in blockNumber call; do
    if [ $m = blockNumber ]; then body='{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}'; else body=$call; fi
    rps=$(BODY=$body wrk -t${WRK_THREADS:-4} -c16 -d"${secs}s" -s "$root/bench/rpc/post.lua" "$url" | awk '/Requests\/sec/ {print $2}')
    printf '%-10s eth_%-12s %12s req/s\n' "$name" "$m" "$rps"
  done
}

"${VYN_BIN:-$root/build/bin}/vyn-devchain" "$tmp/vyn" "$key" > "$tmp/vyn.out" &
pids+=($!)
for _ in $(seq 100); do grep -q READY "$tmp/vyn.out" && break; sleep 0.1; done
vynurl=$(awk '/READY/ {print $2}' "$tmp/vyn.out")
vynaddr=$(node "$root/bench/rpc/deploy.js" "$vynurl" "0x$key")

port=$((20000 + RANDOM % 20000))
node "$root/bench/rpc/ganache.js" "$port" "0x$key" > "$tmp/ganache.out" &
pids+=($!)
for _ in $(seq 200); do grep -q READY "$tmp/ganache.out" && break; sleep 0.1; done
gurl="http://127.0.0.1:$port"
gaddr=$(node "$root/bench/rpc/deploy.js" "$gurl" "0x$key")

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
measure vynhubd "$vynurl" "$vynaddr"
measure ganache "$gurl" "$gaddr"

#!/usr/bin/env bash
# Requests per second on loopback with keep-alive (wrk, 16 connections) for eth_blockNumber, for eth_call of
# a small view and for eth_getTransactionReceipt of the transaction that created the view's contract, for our
# node (vynhubd start dev) and for ganache, in the same run. Needs wrk, node, a build with
# build/bin/vynhubd, and the npm packages of contracts/ and tests/clients/ (scripts/setup).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# The funded development account of vynhubd (account 0 of its development mnemonic; worth nothing).
key=07fb638556e9e6aa7f8b7737fba28ee1cc3157bc98fc99edfcaab3260e18b220
secs=${SECS:-10}
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

measure() {  # name url address txhash
  local name=$1 url=$2 addr=$3 tx=$4 call receipt
  call="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_call\",\"params\":[{\"to\":\"$addr\",\"data\":\"0x3fa4f245\"},\"latest\"]}"
  receipt="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_getTransactionReceipt\",\"params\":[\"$tx\"]}"
  for m in blockNumber call getTransactionReceipt; do
    case $m in
      blockNumber) body='{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}' ;;
      call) body=$call ;;
      *) body=$receipt ;;
    esac
    rps=$(BODY=$body wrk -t${WRK_THREADS:-4} -c16 -d"${secs}s" -s "$root/bench/rpc/post.lua" "$url" | awk '/Requests\/sec/ {print $2}')
    printf '%-10s eth_%-25s %12s req/s\n' "$name" "$m" "$rps"
  done
}

mkdir -p "$tmp/vyn"
HOME="$tmp" "${VYN_BIN:-$root/build/bin}/vynhubd" --datadir "$tmp/vyn" --verbosity 2 start dev --rpcport 0 --port 0 \
  --vynport 0 > "$tmp/vyn.out" &
pids+=($!)
for _ in $(seq 300); do grep -q 'HTTP JSON-RPC' "$tmp/vyn.out" && break; sleep 0.1; done
vynurl=$(awk '/HTTP JSON-RPC/ {print $3}' "$tmp/vyn.out")
read -r vynaddr vyntx <<< "$(node "$root/bench/rpc/deploy.js" "$vynurl" "0x$key")"

port=$((20000 + RANDOM % 20000))
node "$root/bench/rpc/ganache.js" "$port" "0x$key" > "$tmp/ganache.out" &
pids+=($!)
for _ in $(seq 200); do grep -q READY "$tmp/ganache.out" && break; sleep 0.1; done
gurl="http://127.0.0.1:$port"
read -r gaddr gtx <<< "$(node "$root/bench/rpc/deploy.js" "$gurl" "0x$key")"

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
measure vynhubd "$vynurl" "$vynaddr" "$vyntx"
measure ganache "$gurl" "$gaddr" "$gtx"

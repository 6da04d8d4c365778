#!/usr/bin/env bash
# Two builds of vynhubd side by side: requests per second (wrk, keep-alive, 16 connections) for eth_blockNumber,
# for eth_call of a small view and for eth_getTransactionReceipt of the transaction that created the view's
# contract, the two nodes measured in turns within one run so that both see the same machine load. Usage: bench/rpc/compare.sh BIN_DIR_BEFORE BIN_DIR_AFTER (ROUNDS, default 3; SECS, default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 BIN_DIR_BEFORE BIN_DIR_AFTER" >&2; exit 2; }
source "$root/bench/rpc/dev_nodes.sh"
secs=${SECS:-5}
rounds=${ROUNDS:-3}

rps() {  # url body
  BODY=$2 wrk -t"${WRK_THREADS:-4}" -c16 -d"${secs}s" -s "$root/bench/rpc/post.lua" "$1" | awk '/Requests\/sec/ {print $2}'
}

read -r burl baddr btx <<< "$(start before "$1")"
read -r aurl aaddr atx <<< "$(start after "$2")"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
bn='{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}'
call() { echo "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_call\",\"params\":[{\"to\":\"$1\",\"data\":\"0x3fa4f245\"},\"latest\"]}"; }
receipt() { echo "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_getTransactionReceipt\",\"params\":[\"$1\"]}"; }
printf '%-6s %-26s %12s %12s\n' round request before after
for r in $(seq "$rounds"); do
  # The order alternates between rounds, so that neither build always runs first.
  if [ $((r % 2)) -eq 1 ]; then
    b1=$(rps "$burl" "$bn"); a1=$(rps "$aurl" "$bn"); b2=$(rps "$burl" "$(call "$baddr")"); a2=$(rps "$aurl" "$(call "$aaddr")")
    b3=$(rps "$burl" "$(receipt "$btx")"); a3=$(rps "$aurl" "$(receipt "$atx")")
  else
    a1=$(rps "$aurl" "$bn"); b1=$(rps "$burl" "$bn"); a2=$(rps "$aurl" "$(call "$aaddr")"); b2=$(rps "$burl" "$(call "$baddr")")
    a3=$(rps "$aurl" "$(receipt "$atx")"); b3=$(rps "$burl" "$(receipt "$btx")")
  fi
  printf '%-6s %-26s %12s %12s\n' "$r" eth_blockNumber "$b1" "$a1"
  printf '%-6s %-26s %12s %12s\n' "$r" eth_call "$b2" "$a2"
  printf '%-6s %-26s %12s %12s\n' "$r" eth_getTransactionReceipt "$b3" "$a3"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

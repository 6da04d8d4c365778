#!/usr/bin/env bash
# Cheap reads on two builds of vynhubd in turns: eth_getBalance of the funded account, eth_call of the Probe's
# value() view and a one-block eth_getLogs filtered by the Probe's event topic, at 1, 16 and 64 keep-alive clients
# (wrk with bench/rpc/post.lua): requests per second, and the node's processor time per answer (utime + stime of
# /proc/PID/stat over the run, over wrk's count of requests). Each build runs its own development node; the node
# is held to NODE_CPUS and wrk to LOAD_CPUS (taskset), the order of the two alternating between rounds.
# Usage: bench/rpc/cheap_reads.sh BIN_DIR_BEFORE BIN_DIR_AFTER
# Environment: ROUNDS (2), SECS (5), CLIENTS ("1 16 64"), NODE_CPUS (0-3), LOAD_CPUS (4-7), WRK_THREADS (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 BIN_DIR_BEFORE BIN_DIR_AFTER" >&2; exit 2; }
export NODE_CPUS=${NODE_CPUS:-0-3}
source "$root/bench/rpc/dev_nodes.sh"
account=0x$(node -e "const {ethers}=require('$root/tests/clients/node_modules/ethers');console.log(new ethers.Wallet('0x$key').address.slice(2))")
secs=${SECS:-5}
rounds=${ROUNDS:-2}
clients=${CLIENTS:-1 16 64}
nodeCpus=$NODE_CPUS
loadCpus=${LOAD_CPUS:-4-7}

started() {  # name bin_dir: prints "url address block topic"
  local url addr tx
  read -r url addr tx <<< "$(start "$1" "$2")"
  echo "$url $addr $(node "$root/bench/rpc/store.js" "$url" "0x$key" "$addr")"
}

cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run() {  # name url body clients: prints "req/s µs-per-answer"
  local pid t0 t1 out n rps
  pid=$(cat "$tmp/$1.pid")
  t0=$(cpuTicks "$pid")
  out=$(BODY=$3 taskset -c "$loadCpus" wrk -t"$(( $4 < ${WRK_THREADS:-2} ? $4 : ${WRK_THREADS:-2} ))" -c"$4" -d"${secs}s" \
    -s "$root/bench/rpc/post.lua" "$2")
  t1=$(cpuTicks "$pid")
  n=$(awk '/requests in/ {print $1}' <<< "$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<< "$out")
  echo "$rps $(awk -v d=$((t1 - t0)) -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", d / hz * 1e6 / n}')"
}

read -r burl baddr bblock btopic <<< "$(started before "$1")"
read -r aurl aaddr ablock atopic <<< "$(started after "$2")"
bodies() {  # address block topic: the three requests, one a line
  echo "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_getBalance\",\"params\":[\"$account\",\"latest\"]}"
  echo "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_call\",\"params\":[{\"to\":\"$1\",\"data\":\"0x3fa4f245\"},\"latest\"]}"
  echo "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_getLogs\",\"params\":[{\"fromBlock\":\"$2\",\"toBlock\":\"$2\",\"topics\":[\"$3\"]}]}"
}
mapfile -t bb < <(bodies "$baddr" "$bblock" "$btopic")
mapfile -t ab < <(bodies "$aaddr" "$ablock" "$atopic")
names=(eth_getBalance eth_call eth_getLogs)
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg); node on $nodeCpus, wrk on $loadCpus"
printf '%-6s %-15s %7s %12s %10s %12s %10s\n' round request clients "before/s" "before µs" "after/s" "after µs"
for r in $(seq "$rounds"); do
  for i in 0 1 2; do
    for c in $clients; do
      if [ $((r % 2)) -eq 1 ]; then b=$(run before "$burl" "${bb[$i]}" "$c"); a=$(run after "$aurl" "${ab[$i]}" "$c")
      else a=$(run after "$aurl" "${ab[$i]}" "$c"); b=$(run before "$burl" "${bb[$i]}" "$c"); fi
      printf '%-6s %-15s %7s %12s %10s %12s %10s\n' "$r" "${names[$i]}" "$c" $b $a
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Sourced by the scripts of bench/rpc that run development nodes of two builds side by side: a folder of their
# own, removed with every node started in it at the end, and `start NAME BIN_DIR`, which starts one (held to the
# processors of NODE_CPUS, all when unset), deploys the client tests' Probe contract on it and prints
# "url address txhash". Each node's pid is in $tmp/NAME.pid.
# The funded development account of vynhubd (account 0 of its development mnemonic; worth nothing).
key=07fb638556e9e6aa7f8b7737fba28ee1cc3157bc98fc99edfcaab3260e18b220
tmp=$(mktemp -d)
# start runs in a command substitution (a subshell): each node's pid goes to a file for the cleanup to find.
cleanup() { for f in "$tmp"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

start() {  # name bin_dir: prints "url address txhash"
  local name=$1 bin=$2
  mkdir -p "$tmp/$name"
  HOME="$tmp/$name" taskset -c "${NODE_CPUS:-0-$(($(nproc) - 1))}" "$bin/vynhubd" --datadir "$tmp/$name" --verbosity 2 \
    start dev --rpcport 0 --port 0 --vynport 0 > "$tmp/$name.out" 2>&1 &
  echo $! > "$tmp/$name.pid"
  for _ in $(seq 300); do grep -q 'HTTP JSON-RPC' "$tmp/$name.out" && break; sleep 0.1; done
  local url
  url=$(awk '/HTTP JSON-RPC/ {print $3}' "$tmp/$name.out")
  echo "$url $(node "$root/bench/rpc/deploy.js" "$url" "0x$key")"
}

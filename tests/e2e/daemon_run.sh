#!/usr/bin/env bash
# The demonstration mesh behind "./setup.sh run": the test coordination server, a test VARU
# server and two ostreld daemons, each daemon in a network namespace of its own and all on one
# bridge. Both log in as a user does, with `ostrel up --login-server=... --auth-key=...` against
# their pipes; once each sees the other, each pings the other's mesh address through the tunnel,
# alpha pings bravo by its mesh name (resolved by quad-100, 100.100.100.100, through the
# tunnel), and `ostrel status` is printed for each; then alpha runs `ostrel ping bravo` and
# `ostrel netcheck` (against the test relay's STUN port). Everything it started or made is removed at
# the end, also on Ctrl-C or a failure, and the script checks that nothing is left.
#
#   tests/e2e/daemon_run.sh BINDIR    run the mesh with the programs in BINDIR
#   tests/e2e/daemon_run.sh --check   only check that this machine can run it
#
# With DAEMON_RUN_HOLD=seconds the mesh is held that long after the pings (Ctrl-C ends it early);
# a program of the mesh that ends meanwhile fails the run. DAEMON_RUN_TAG (a short prefix of the
# names) and DAEMON_RUN_NET (the bridge's /24) let a test run it beside other meshes.
#
# Exit status 0 when both pings crossed the tunnel, 1 otherwise, when a program of the mesh ended
# while it was held, or when the machine lacks what the mesh needs (root, network namespaces, TUN
# devices, curl, jq, ping, setsid); 130 after Ctrl-C.
#
# BINDIR holds ostreld, ostrel, ostrel-testcoord and ostrel-testvaru.
set -euo pipefail

tag="${DAEMON_RUN_TAG:-orun}$$"  # short: TUN and link names fit in 15 bytes
net=${DAEMON_RUN_NET:-10.75.9}  # the bridge's /24: hub .1, daemons .2 and .3

# Why this machine cannot run the mesh, or nothing when it can.
missing() {
  if [ "$(id -u)" -ne 0 ]; then echo "root (network namespaces and TUN devices)"; return; fi
  local t
  for t in ip curl jq ping setsid; do
    command -v "$t" >/dev/null || { echo "the program $t"; return; }
  done
  if ! ip netns add "$tag-probe" 2>/dev/null; then echo "network namespaces (ip netns add failed)"; return; fi
  if [ ! -c /dev/net/tun ] || ! ip -n "$tag-probe" tuntap add dev probe0 mode tun 2>/dev/null; then
    ip netns del "$tag-probe"
    echo "TUN devices (/dev/net/tun)"
    return
  fi
  ip netns del "$tag-probe"
}

why=$(missing)
if [ -n "$why" ]; then
  echo "ostrel run: this machine cannot run the demonstration mesh: it needs $why" >&2
  exit 1
fi
[ "${1:-}" = "--check" ] && exit 0

bindir=$(cd "${1:?usage: $0 BINDIR | --check}" && pwd)
work=$(mktemp -d --tmpdir ostrel-run-XXXXXX)
pids=()
labels=()  # what each of pids is, and its log
logs=()
holder=""  # the timer of DAEMON_RUN_HOLD
ups=()     # the ostrel up runs while they log in
namespaces=()

cleanup() {
  local rc=$?
  trap - EXIT
  trap '' INT TERM HUP  # a second Ctrl-C must not cut the clean-up short
  local p n
  # Started in the background, the timer ignores Ctrl-C: the clean-up waits for it otherwise.
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  for p in "${ups[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do alive "$p" || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  for n in "${namespaces[@]}"; do
    # Whatever still runs inside goes with its namespace (its links and nftables tables too).
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$n" 2>/dev/null || true
    rm -rf "/etc/netns/$n"
  done
  rm -rf "$work"
  local left
  left=$( (ip netns list | grep "^$tag" || true; ip -o link | grep "$tag" || true
    ls /etc/netns 2>/dev/null | grep "^$tag" || true) | wc -l)
  if [ "$left" -ne 0 ] || [ -e "$work" ]; then
    echo "== clean-up left something behind" >&2
    rc=1
  else
    echo "== stopped; no namespace, link, process or file of the run is left"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo; echo "interrupted; cleaning up"; exit 130' INT TERM HUP

fail() {
  echo "ostrel run: $*" >&2
  exit 1
}

# whether process $1 runs (a zombie does not)
alive() {
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $st != Z* ]]
}

# starts a program in the background in namespace $2 and records its pid and label $1; setsid and
# ip netns exec exec the command, so the pid is the program's own. In a session of its own the
# program does not get the terminal's Ctrl-C, which is the script's to handle: it stops them all.
spawn() {  # label namespace log command...
  local label=$1 ns=$2 log=$3
  shift 3
  setsid ip netns exec "$ns" "$@" >"$log" 2>&1 &
  pids+=($!)
  labels+=("$label")
  logs+=("$log")
}

# fails the run when a program of the mesh has ended
check_alive() {
  local i st
  for i in "${!pids[@]}"; do
    alive "${pids[$i]}" && continue
    st=0
    wait "${pids[$i]}" 2>/dev/null || st=$?
    echo "ostrel run: the last lines of ${logs[$i]}:" >&2
    tail -5 "${logs[$i]}" | sed 's/^/   /' >&2 || true
    fail "${labels[$i]} ended while the mesh was held (exit status $st)"
  done
}

# waits up to $1 seconds for the command after it to succeed
wait_for() {
  local secs=$1
  shift
  for _ in $(seq 1 $((secs * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

api() {  # pipe method path [json]
  local pipe=$1 method=$2 path=$3
  local args=(-sS -f --max-time 10 --unix-socket "$pipe" -X "$method")
  [ $# -ge 4 ] && args+=(-H 'Content-Type: application/json' --data-binary "$4")
  curl "${args[@]}" "http://larkspire-localapi/localapi/v0/$path"
}

admin() {  # curl arguments for the coordination server's admin API
  curl -sS -f --max-time 10 --unix-socket "$work/admin.sock" "$@"
}

pipe_of() { echo "$work/$1/pipe-protected/brackwood%5Cbrackwoodd"; }

netns_new() {  # name
  ip netns add "$1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}

# The hub: a bridge with the coordination server and the VARU server on it.
hub="$tag-hub"
netns_new "$hub"
ip -n "$hub" link add br0 type bridge
ip -n "$hub" addr add "$net.1/24" dev br0
ip -n "$hub" link set br0 up

names=(alpha bravo)
for i in 0 1; do
  name=${names[$i]}
  ns="$tag-$name"
  netns_new "$ns"
  ip link add "$tag$i" type veth peer name eth0 netns "$ns"
  ip link set "$tag$i" netns "$hub"
  ip -n "$hub" link set "$tag$i" master br0 up
  ip -n "$ns" addr add "$net.$((i + 2))/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$net.1"
done

echo "== the test coordination server on http://$net.1:8080 and a test VARU server on $net.1:8443"
spawn "the coordination server" "$hub" "$work/coord.log" "$bindir/ostrel-testcoord" --listen "$net.1:8080" \
  --admin-socket "$work/admin.sock"
wait_for 10 test -S "$work/admin.sock" || { cat "$work/coord.log" >&2; fail "the coordination server did not start"; }
# Every node may reach every other on every port.
admin -X POST http://coord/packetfilter \
  --data-binary '[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}]' >/dev/null
spawn "the VARU server" "$hub" "$work/relay.log" "$bindir/ostrel-testvaru" --plain --listen "$net.1:8443" \
  --stun "$net.1:3478"
wait_for 10 grep -q listening "$work/relay.log" || { cat "$work/relay.log" >&2; fail "the VARU server did not start"; }
relay_map="{\"VARUMap\":{\"Regions\":{\"1\":{\"RegionID\":1,\"RegionCode\":\"run\",\"RegionName\":\"Run relay\",\"Nodes\":[{\"Name\":\"1a\",\"RegionID\":1,\"HostName\":\"$net.1\",\"IPv4\":\"$net.1\",\"IPv6\":\"none\",\"STUNPort\":3478,\"VARUPort\":8443}]}}}}"
key=$(admin -X POST http://coord/authkey | jq -r .AuthKey)

for i in 0 1; do
  name=${names[$i]}
  root="$work/$name"
  mkdir -p "$root/Windows/System32"
  # The machine's own netsh, which the router's firewall rules run.
  ln -sf "$(cd "$bindir" && pwd)/netsh" "$root/Windows/System32/netsh.exe"
  [ -e "$bindir/ipconfig.exe" ] && ln -sf "$(cd "$bindir" && pwd)/ipconfig.exe" "$root/Windows/System32/ipconfig.exe"
  # The daemon's resolv.conf and hosts: with LK_WINAPI_ROOT set it edits these copies, never the
  # machine's own.
  mkdir -p "$root/etc"
  cp /etc/resolv.conf /etc/hosts "$root/etc/"
  echo "== ostreld $name in namespace $tag-$name ($net.$((i + 2))), TUN ${tag}t$i"
  spawn "ostreld $name" "$tag-$name" "$root/log" env LK_WINAPI_ROOT="$root" LK_DEBUG_USE_VARU_HTTP=true \
    "$bindir/ostreld" --tun="${tag}t$i" --statedir="$root/state" --port=41641
done
# ostrel against the daemon of $1 (its stand-in root and the socket file of its pipe).
ostrel() {  # name args...
  local name=$1
  shift
  LK_WINAPI_ROOT="$work/$name" "$bindir/ostrel" --socket="$(pipe_of "$name")" "$@"
}
for name in "${names[@]}"; do
  pipe=$(pipe_of "$name")
  wait_for 30 api "$pipe" GET status || { tail -20 "$work/$name/log" >&2; fail "ostreld $name does not answer on its pipe"; }
done
# Both log in at once: each up ends once its daemon is Running, which takes the relay map that
# the server gets for each node below.
declare -A up_pid
for name in "${names[@]}"; do
  echo "== $name: ostrel up --login-server=http://$net.1:8080 --auth-key=lkauth-... --hostname=$name --unattended"
  ostrel "$name" up --login-server="http://$net.1:8080" --auth-key="$key" --hostname="$name" \
    --unattended --timeout=60s >"$work/$name/up.log" 2>&1 &
  up_pid[$name]=$!
  ups+=($!)
done
machine_of() {  # hostname
  admin http://coord/nodes | jq -r ".[] | select(.Node.Hostinfo.Hostname == \"$1\") | .Node.Machine"
}
for name in "${names[@]}"; do
  wait_for 30 sh -c "[ -n \"\$(curl -s --unix-socket '$work/admin.sock' http://coord/nodes | jq -r '.[] | select(.Node.Hostinfo.Hostname == \"$name\") | .Node.Machine')\" ]" ||
    fail "$name never registered"
  admin -X POST --data-binary "$relay_map" "http://coord/push?machine=$(machine_of "$name")" >/dev/null
done
for name in "${names[@]}"; do
  if ! wait "${up_pid[$name]}"; then
    sed 's/^/   /' "$work/$name/up.log" >&2
    tail -20 "$work/$name/log" >&2
    fail "ostrel up failed for $name"
  fi
  sed 's/^/   /' "$work/$name/up.log"
done
echo "== both are logged in with an auth key of the test server; the relay map went to each"

# status field (jq -r) of a node
st() { api "$(pipe_of "$1")" GET status | jq -r "$2"; }
for name in "${names[@]}"; do
  wait_for 30 sh -c "[ \"\$(curl -s --unix-socket '$(pipe_of "$name")' http://larkspire-localapi/localapi/v0/status | jq -r .BackendState)\" = Running ]" ||
    { tail -20 "$work/$name/log" >&2; fail "$name is not Running"; }
done
wait_for 30 sh -c "curl -s --unix-socket '$(pipe_of alpha)' http://larkspire-localapi/localapi/v0/status | jq -e '[.Peer[]? | select(.HostName == \"bravo\")] | length == 1'" ||
  fail "alpha does not see bravo"
wait_for 30 sh -c "curl -s --unix-socket '$(pipe_of bravo)' http://larkspire-localapi/localapi/v0/status | jq -e '[.Peer[]? | select(.HostName == \"alpha\")] | length == 1'" ||
  fail "bravo does not see alpha"
declare -A ip
for name in "${names[@]}"; do ip[$name]=$(st "$name" '.Self.LarkspireIPs[0]'); done
echo "== each sees the other: alpha ${ip[alpha]}, bravo ${ip[bravo]}"

ok=1
for pair in "alpha bravo" "bravo alpha"; do
  read -r from to <<<"$pair"
  echo "== ping from $from to $to (${ip[$to]}) through the tunnel"
  # The first echo may wait for the WireGuard handshake.
  wait_for 15 ip netns exec "$tag-$from" ping -c 1 -W 1 "${ip[$to]}" || true
  if ! ip netns exec "$tag-$from" ping -c 3 -i 0.3 -W 3 "${ip[$to]}" | sed 's/^/   /'; then
    echo "   ping failed"
    ok=0
  fi
done

# The mesh name through quad-100: ip netns exec puts /etc/netns/NS/resolv.conf in place of the
# machine's for what it runs; alpha's names the daemon's resolver, 100.100.100.100, and the mesh
# domain, which the test coordination server hands every node, as search domain.
ns_alpha="$tag-alpha"
domain=$(st alpha '.CurrentLarknet.RurerUZOSuffix // empty')
[ -n "$domain" ] || domain=test.example
mkdir -p "/etc/netns/$ns_alpha"
printf 'nameserver 100.100.100.100\nsearch %s\n' "$domain" >"/etc/netns/$ns_alpha/resolv.conf"
echo "== ping from alpha to bravo by its mesh name (search $domain), resolved by 100.100.100.100"
wait_for 15 ip netns exec "$ns_alpha" ping -c 1 -W 1 bravo || true
if ! ip netns exec "$ns_alpha" ping -c 3 -i 0.3 -W 3 bravo | sed 's/^/   /'; then
  echo "   ping by name failed"
  ok=0
fi

# ostrel status when the command tree has it; until then the status route itself, over the pipe.
has_status() { "$bindir/ostrel" status --help >/dev/null 2>&1; }
for name in "${names[@]}"; do
  if has_status; then
    echo "== ostrel status on $name"
    ostrel "$name" status | sed 's/^/   /' || true
    continue
  fi
  [ "$name" = "${names[0]}" ] && echo "== peer status (GET /localapi/v0/status over each daemon's pipe)"
  api "$(pipe_of "$name")" GET status | jq -r '
    "  \(.Self.HostName)  \((.Self.LarkspireIPs // []) | join(" "))  \(.BackendState)",
    ((.Peer // {}) | to_entries[] | .value |
      "    peer \(.HostName)  \((.LarkspireIPs // []) | join(" "))  online=\(.Online)  " +
      "path=\(if .CurAddr != "" then "direct " + .CurAddr else "relay " + .Relay end)  " +
      "rx=\(.RxBytes) tx=\(.TxBytes)")'
done
# The diagnostics a user runs next: ostrel ping (through alpha's daemon, by name) and ostrel
# netcheck (measured by ostrel itself, so run in alpha's namespace).
echo "== alpha: ostrel ping bravo"
ostrel alpha ping bravo | sed 's/^/   /' || true
echo "== alpha: ostrel netcheck"
ip netns exec "$ns_alpha" env LK_WINAPI_ROOT="$work/alpha" "$bindir/ostrel" \
  --socket="$(pipe_of alpha)" netcheck | sed 's/^/   /' || true
# bravo offers itself as exit node and shares the bridge's network beside it (an exit alone
# leaves the exit node's own network out); alpha reaches the coordination server through bravo,
# then goes back to no exit node, so that the mesh is held as it was.
echo "== bravo: ostrel set --advertise-exit-node --advertise-routes=$net.0/24"
ostrel bravo set --advertise-exit-node --advertise-routes="$net.0/24" | sed 's/^/   /' || true
wait_for 30 sh -c "curl -s --unix-socket '$(pipe_of alpha)' http://larkspire-localapi/localapi/v0/status | jq -e '[.Peer[]? | select(.HostName == \"bravo\" and .ExitNodeOption)] | length == 1'" ||
  fail "alpha does not see bravo offer itself as exit node"
echo "== alpha: ostrel set --exit-node=${ip[bravo]}, then http://$net.1:8080/ through it"
ostrel alpha set --exit-node="${ip[bravo]}" | sed 's/^/   /' || true
code=000
for _ in $(seq 1 20); do
  code=$(ip netns exec "$ns_alpha" curl -s -o /dev/null -m 3 -w '%{http_code}' "http://$net.1:8080/" || true)
  [ "$code" != 000 ] && break
  sleep 0.5
done
if [ "$code" != 000 ]; then
  echo "   HTTP $code from the coordination server through the exit node bravo"
else
  echo "   no answer through the exit node bravo"
  ok=0
fi
ostrel alpha set --exit-node= | sed 's/^/   /' || true
if [ -n "${DAEMON_RUN_HOLD:-}" ]; then
  echo "== holding for $DAEMON_RUN_HOLD s; Ctrl-C to stop"
  sleep "$DAEMON_RUN_HOLD" &
  holder=$!
  while alive "$holder"; do
    check_alive
    sleep 1
  done
  holder=""
  check_alive
fi
[ "$ok" -eq 1 ] || fail "a ping did not cross the tunnel"

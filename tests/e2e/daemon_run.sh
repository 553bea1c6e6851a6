#!/usr/bin/env bash
# The demonstration mesh behind "./setup.sh run": the test coordination server and two ostreld
# daemons, each in a network namespace of its own on one bridge, log in with an auth key; their
# status (names, mesh addresses, Online) and a ping between them are printed. Without root (or
# without network namespaces) one daemon runs on the userspace network stack against the test
# server on loopback. Everything it made is removed at the end and on Ctrl-C.
#
#   tests/e2e/daemon_run.sh BINDIR
set -euo pipefail

bindir=$(cd "${1:?usage: $0 BINDIR}" && pwd)
tag="dmnrun$$"
work=$(mktemp -d "/tmp/ostrel-run-XXXXXX")
pids=()
namespaces=()

cleanup() {
  trap - EXIT
  trap '' INT TERM  # a second Ctrl-C must not cut the clean-up short
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  for n in "${namespaces[@]}"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "interrupted; cleaning up"; exit 130' INT TERM

# waits up to $1 seconds for the command after it to succeed
wait_for() {
  local secs=$1; shift
  for _ in $(seq 1 $((secs * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

api() {  # pipe method path [json]
  local pipe=$1 method=$2 path=$3
  if [ $# -ge 4 ]; then
    curl -sS --max-time 10 --unix-socket "$pipe" -X "$method" -H 'Content-Type: application/json' \
      --data-binary "$4" "http://larkspire-localapi/localapi/v0/$path"
  else
    curl -sS --max-time 10 --unix-socket "$pipe" -X "$method" "http://larkspire-localapi/localapi/v0/$path"
  fi
}

in_ns() {  # namespace command... ("" runs here)
  local ns=$1; shift
  if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

# Starts a daemon: name, namespace ("" for none), extra flags. Sets $pipe.
start_daemon() {
  local name=$1 ns=$2; shift 2
  local root="$work/$name"
  mkdir -p "$root"
  in_ns "$ns" env LK_WINAPI_ROOT="$root" LK_DEBUG_USE_VARU_HTTP=true "$bindir/ostreld" --statedir="$root/state" "$@" \
    >"$root/log" 2>&1 &
  pids+=($!)
  if ! wait_for 30 sh -c "ls '$root'/pipe*/* 2>/dev/null | grep -q ."; then
    echo "ostreld $name did not open its pipe; its log:" >&2
    tail -20 "$root/log" >&2
    exit 1
  fi
  pipe=$(ls "$root"/pipe*/* | head -1)
  wait_for 30 api "$pipe" GET status
}

up() {  # pipe hostname controlURL authkey
  api "$1" POST start "{\"AuthKey\":\"$4\",\"UpdatePrefs\":{\"ControlURL\":\"$3\",\"WantRunning\":true,\"ForceDaemon\":true,\"Hostname\":\"$2\"}}" >/dev/null
  api "$1" POST login-interactive >/dev/null
}

show_status() {  # pipe
  api "$1" GET status | jq -r '
    "  \(.Self.HostName)  \((.Self.LarkspireIPs // []) | join(" "))  state=\(.BackendState)  online=\(.Self.Online)",
    ((.Peer // {}) | to_entries[] | .value |
      "    peer \(.HostName)  \((.LarkspireIPs // []) | join(" "))  online=\(.Online)")'
}

mesh_ip() {  # pipe
  api "$1" GET status | jq -r '.Self.LarkspireIPs[0] // empty'
}

authkey() {
  curl -sS --unix-socket "$work/admin.sock" -X POST http://coord/authkey | jq -r .AuthKey
}

# The test VARU relay (plain HTTP) on address:port, and the map that names it, pushed to every
# node the coordination server knows: the relay is the nodes' home, and with a map they look
# for their endpoints.
start_relay() {  # namespace address port
  in_ns "$1" "$bindir/ostrel-testvaru" --plain --listen "$2:$3" >"$work/relay.log" 2>&1 &
  pids+=($!)
  wait_for 10 grep -q listening "$work/relay.log" || { cat "$work/relay.log" >&2; exit 1; }
  relay_map="{\"VARUMap\":{\"Regions\":{\"1\":{\"RegionID\":1,\"RegionCode\":\"run\",\"Nodes\":[{\"Name\":\"1a\",\"RegionID\":1,\"HostName\":\"$2\",\"IPv4\":\"$2\",\"IPv6\":\"none\",\"STUNPort\":-1,\"VARUPort\":$3}]}}}}"
}

push_relay_map() {  # expected node count
  wait_for 30 sh -c "[ \"\$(curl -s --unix-socket '$work/admin.sock' http://coord/nodes | jq length)\" -ge $1 ]"
  for m in $(curl -s --unix-socket "$work/admin.sock" http://coord/nodes | jq -r '.[].Node.Machine'); do
    curl -s --unix-socket "$work/admin.sock" -X POST --data-binary "$relay_map" \
      "http://coord/push?machine=$m" >/dev/null
  done
}

start_coord() {  # namespace listen-address
  in_ns "$1" "$bindir/ostrel-testcoord" --listen "$2" --admin-socket "$work/admin.sock" \
    >"$work/coord.log" 2>&1 &
  pids+=($!)
  wait_for 10 test -S "$work/admin.sock" || { cat "$work/coord.log" >&2; exit 1; }
  # Every node may reach every other on every port.
  curl -s --unix-socket "$work/admin.sock" -X POST http://coord/packetfilter \
    --data-binary '[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}]' >/dev/null
}

running() {  # pipe
  [ "$(api "$1" GET status | jq -r .BackendState)" = Running ]
}

if [ "$(id -u)" -eq 0 ] && ip netns add "$tag-probe" 2>/dev/null; then
  ip netns del "$tag-probe"
  echo "== two daemons in network namespaces ($tag-a, $tag-b) on a bridge with the test coordination server"
  hub="$tag-h"
  ip netns add "$hub"; namespaces+=("$hub")
  ip -n "$hub" link set lo up
  ip -n "$hub" link add br0 type bridge
  ip -n "$hub" addr add 10.84.0.1/24 dev br0
  ip -n "$hub" link set br0 up
  i=2
  for n in a b; do
    ns="$tag-$n"
    ip netns add "$ns"; namespaces+=("$ns")
    ip -n "$ns" link set lo up
    ip link add "${tag}$n" type veth peer name eth0 netns "$ns"
    ip link set "${tag}$n" netns "$hub"
    ip -n "$hub" link set "${tag}$n" master br0 up
    ip -n "$ns" addr add "10.84.0.$i/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via 10.84.0.1
    i=$((i + 1))
  done
  start_coord "$hub" 10.84.0.1:8080
  start_relay "$hub" 10.84.0.1 8443
  key=$(authkey)
  start_daemon alpha "$tag-a" --tun="${tag}ta" --port=41641; pipeA=$pipe
  start_daemon bravo "$tag-b" --tun="${tag}tb" --port=41641; pipeB=$pipe
  up "$pipeA" alpha http://10.84.0.1:8080 "$key"
  up "$pipeB" bravo http://10.84.0.1:8080 "$key"
  push_relay_map 2
  wait_for 30 sh -c "[ -n \"\$(curl -s --unix-socket '$pipeB' http://larkspire-localapi/localapi/v0/status | jq -r '.Self.LarkspireIPs[0] // empty')\" ]"
  wait_for 30 sh -c "curl -s --unix-socket '$pipeA' http://larkspire-localapi/localapi/v0/status | jq -e '[.Peer[]? | select(.HostName == \"bravo\")] | length == 1'"
  wait_for 30 running "$pipeA" || true
  wait_for 30 running "$pipeB" || true
  ipB=$(mesh_ip "$pipeB")
  echo "== status"
  show_status "$pipeA"
  show_status "$pipeB"
  echo "== ping from alpha to bravo ($ipB) through the tunnel"
  # The first echo waits for the WireGuard handshake, which retries every 5 s.
  wait_for 30 ip netns exec "$tag-a" ping -c 1 -W 1 "$ipB" || true
  ip netns exec "$tag-a" ping -c 3 -i 0.3 -W 3 "$ipB" || echo "ping failed"
  echo "== status after the ping"
  show_status "$pipeA"
else
  echo "== one daemon on the userspace network stack against the test coordination server on loopback"
  echo "   (two daemons in network namespaces need root)"
  port=$((20000 + $$ % 20000))
  start_coord "" "127.0.0.1:$port"
  start_relay "" 127.0.0.1 $((port + 1))
  key=$(authkey)
  start_daemon alpha "" --tun=userspace-networking --port=0 --windows-mode=dev; pipeA=$pipe
  up "$pipeA" alpha "http://127.0.0.1:$port" "$key"
  push_relay_map 1
  wait_for 30 running "$pipeA" || true
  wait_for 30 sh -c "[ -n \"\$(curl -s --unix-socket '$pipeA' http://larkspire-localapi/localapi/v0/status | jq -r '.Self.LarkspireIPs[0] // empty')\" ]" || true
  echo "== status"
  show_status "$pipeA"
fi
[ -n "${DAEMON_RUN_HOLD:-}" ] && { echo "holding; Ctrl-C to stop"; sleep "$DAEMON_RUN_HOLD"; }
echo "== done; cleaning up"

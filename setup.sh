#!/usr/bin/env bash
# Set-up entry point: installs the Debian packages the build and tests need (only those missing),
# configures and builds.
#
#   ./setup.sh run    build the daemon and run a small mesh of it with the test coordination server
#   ./setup.sh test   build everything and run all tests (sanitizer build with its fuzzers, and
#                     ThreadSanitizer build)
#   ./setup.sh build  only install and build the test flavour
set -euo pipefail
cd "$(dirname "$0")"

# What building the programs needs (the release flavour's configure also wants the test and
# benchmark libraries, which are small), what the mesh of `run` needs beside them, and what only
# the tests need: their servers, peers and tools, and clang for the sanitizer build.
BUILD_PACKAGES=(
  cmake ninja-build ccache mold g++ pkg-config git
  libboost1.81-dev libboost-url1.81-dev libfmt-dev rapidjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsodium-dev libzstd-dev zlib1g-dev libnghttp2-dev libldns-dev
  libnftables-dev libpacparser-dev libkrb5-dev libsystemd-dev libexpat1-dev libqrencode-dev libpng-dev libidn2-dev
  libargon2-dev libcbor-dev libtss2-dev libutf8proc-dev libyaml-cpp-dev libgtk-3-dev
  libwebkit2gtk-4.1-dev
)
RUN_PACKAGES=(ca-certificates curl jq iproute2 iputils-ping)
TEST_PACKAGES=(
  clang-16 libclang-rt-16-dev
  openssl zstd python3 python3-nacl nghttp2-client nghttp2-server nginx acl prometheus dmidecode util-linux osslsigncode
  tcpdump nftables tshark iperf3 socat netcat-openbsd python3-scapy coturn libxml2-utils systemd
  vde2 conntrack miniupnpd-nftables miniupnpc natpmpc
  python3-dissononce python3-h2 python3-cbor2 python3-websockets argon2 python3-argon2
  unbound dnsutils dnsmasq-base dnsperf squid apache2-utils tinyproxy
  krb5-kdc krb5-admin-server krb5-user
  dbus-daemon python3-dbusmock systemd-resolved
  pebble chromium zbar-tools python3-pil haproxy hyperfine idn2
  bash-completion zsh fish python3-pexpect
  google-perftools
  swtpm swtpm-tools tpm2-tools litmus cadaver rclone davfs2 lighttpd lighttpd-mod-webdav graphviz
  wixl msitools openssh-server tmux python3-cryptography xvfb openbox x11-utils xdotool xsel
  icoutils imagemagick dbus-bin libglib2.0-bin python3-dbus
)

install_missing() {  # package...
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  echo "setup: installing ${missing[*]}"
  # systemd-resolved's package points /etc/resolv.conf at its stub, which answers nothing where
  # the service does not run (the tests start their own): the machine's file is put back, with
  # its own mode and owner (every program that is not root reads it to resolve names).
  local saved_conf="" saved_link="" saved_mode="" saved_owner=""
  if [ -L /etc/resolv.conf ]; then
    saved_link=$(readlink /etc/resolv.conf)
  elif [ -f /etc/resolv.conf ]; then
    saved_conf=$(mktemp)
    cp /etc/resolv.conf "$saved_conf"
    saved_mode=$(stat -c %a /etc/resolv.conf)
    saved_owner=$(stat -c %u:%g /etc/resolv.conf)
  fi
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$saved_link" ] && [ "$(readlink /etc/resolv.conf)" != "$saved_link" ]; then
    $sudo ln -sfn "$saved_link" /etc/resolv.conf
  elif [ -n "$saved_conf" ]; then
    if [ -L /etc/resolv.conf ] || ! cmp -s "$saved_conf" /etc/resolv.conf; then
      $sudo rm -f /etc/resolv.conf
      $sudo cp "$saved_conf" /etc/resolv.conf
      $sudo chown "$saved_owner" /etc/resolv.conf
      $sudo chmod "$saved_mode" /etc/resolv.conf
      echo "setup: /etc/resolv.conf put back as it was"
    fi
    rm -f "$saved_conf"
  fi
}

# Fails when a user that is not root cannot resolve a name that root resolves: the resolver's
# files must stay readable for everyone after the installation (apt's own downloader drops root).
check_resolver() {
  [ "$(id -u)" -eq 0 ] || return 0
  local host f files=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  ((${#files[@]} > 0)) || return 0
  # The host of the first mirror, from a one-line "deb" entry or a deb822 "URIs:" field.
  host=$(grep -hoE -m1 '^(URIs:[[:space:]]*|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?)[a-z]+://[^/[:space:]]+' \
    "${files[@]}" | head -1 | sed 's|.*://||' || true)
  [ -n "$host" ] || return 0
  getent ahosts "$host" >/dev/null || return 0  # no resolver here at all: nothing to compare
  if ! setpriv --reuid=nobody --regid=nogroup --clear-groups getent ahosts "$host" >/dev/null; then
    echo "setup: root resolves $host but the user nobody cannot ($(stat -c '%A %U:%G' /etc/resolv.conf) /etc/resolv.conf)" >&2
    return 1
  fi
}

# The compiler cache serves a fresh checkout in another directory too (CI builds one right after
# a session, on the same machine): paths are hashed relative to the checkout, the build
# directory is not hashed, and the cache holds several flavours of the whole tree.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-40G}"

# Runs "$@" as the named phase and prints its wall time; the times are summed up at the end.
phase_log=()
phase() {  # name command...
  local name=$1 start rc=0
  shift
  start=$(date +%s)
  "$@" || rc=$?
  local secs=$(($(date +%s) - start))
  phase_log+=("$(printf '%-28s %4ds' "$name" "$secs")")
  echo "== phase $name: ${secs}s"
  return $rc
}
phase_summary() {
  echo "== phase times"
  printf '  %s\n' "${phase_log[@]}"
}

configure() {  # flavour
  if [ ! -f "build/$1/build.ninja" ]; then
    cmake --preset "$1" >/dev/null
  fi
}

# One job per core, but no more than memory holds: a sanitizer build of the larger test files
# takes up to ~2 GB per compiler, and an out-of-memory kill fails the build.
jobs=$(nproc)
mem_jobs=$(awk '/^MemTotal:/ { print int($2 / (2 * 1024 * 1024)) }' /proc/meminfo)
if ((mem_jobs < 1)); then mem_jobs=1; fi
if ((mem_jobs < jobs)); then jobs=$mem_jobs; fi

run_fuzzers() {  # seconds per fuzzer; each runs in parallel with the others
  local secs=$1 rc=0 pids=() names=()
  mkdir -p build/test/fuzz/logs
  for f in build/test/fuzzers/*; do
    [ -x "$f" ] && [ -f "$f" ] || continue
    local n; n=$(basename "$f")
    local corpus="build/test/fuzz/corpus/$n"
    mkdir -p "$corpus"
    local seeds=()
    if [ -f "$f.seeds" ] && [ -d "$(cat "$f.seeds")" ]; then seeds=("$(cat "$f.seeds")"); fi
    # Crashes, leaks and slow inputs are written beside the log, not into the checkout.
    "$f" -max_total_time="$secs" -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build/test/fuzz/logs/$n-" "$corpus" "${seeds[@]}" \
      >"build/test/fuzz/logs/$n.log" 2>&1 &
    pids+=($!)
    names+=("$n")
  done
  if ((${#pids[@]} == 0)); then
    echo "fuzz: no fuzzers in build/test/fuzzers (is build/test configured with clang?)"
    return 1
  fi
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "fuzz ${names[$i]}: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build/test/fuzz/logs/${names[$i]}.log" | grep -o '[0-9]*$') runs)"
    else
      echo "fuzz ${names[$i]}: FAILED"; tail -40 "build/test/fuzz/logs/${names[$i]}.log"; rc=1
      failed_fuzzers+=("${names[$i]}")
    fi
  done
  return $rc
}

# The tests' temporaries go into one directory for the run ($TMPDIR), removed at the end also when
# the run fails or is interrupted; what the run leaves in /tmp beside it is listed and fails it.
# As root the run has a /tmp of its own: it runs in a private mount namespace with a fresh
# directory mounted on /tmp (see run_in_private_tmp), so what other programs of the machine make
# in /tmp meanwhile neither shows there nor fails the run.
tmp_before=""
run_tmp=""
start_run_tmp() {
  tmp_before=$(ls -A /tmp | sort)
  if [ -n "${LK_PRIVATE_TMP:-}" ]; then
    run_tmp=/tmp/tests
    mkdir -p "$run_tmp"
  else
    run_tmp=$(mktemp -d /tmp/lkt.XXXXXX)
  fi
  chmod 1777 "$run_tmp" # as /tmp: tests hand files and sockets to users other than root
  export TMPDIR="$run_tmp" TEST_TMPDIR="$run_tmp"
  trap 'rm -rf "$run_tmp"' EXIT
}
check_tmp_left() {
  local left
  # X servers (the tray tests' Xvfb) share /tmp/.X11-unix, a system directory made once.
  left=$(comm -13 <(echo "$tmp_before") <(ls -A /tmp | sort) |
    grep -vxF -e "$(basename "$run_tmp")" -e .X11-unix || true)
  if [ -n "$left" ]; then
    echo "== the run left $(echo "$left" | wc -l) entries in /tmp:"
    (cd /tmp && echo "$left" | head -100 | while IFS= read -r e; do ls -ld -- "$e" || true; done)
    return 1
  fi
  echo "== nothing left in /tmp"
}

# Runs "$0 test" in a private mount namespace whose /tmp is a new, empty directory (made in the
# machine's /tmp and removed afterwards); returns its status. Only root can; others run in place.
run_in_private_tmp() {
  local root rc=0
  root=$(mktemp -d /tmp/lkt.XXXXXX)
  chmod 1777 "$root"
  unshare --mount --propagation private env LK_PRIVATE_TMP="$root" \
    bash -c 'mount --bind "$LK_PRIVATE_TMP" /tmp && exec bash "$0" test' "$PWD/$(basename "$0")" || rc=$?
  rm -rf "$root"
  return $rc
}

# Skipped tests: gtest counts a skip as a pass, so a machine that lacks a tool would stay green
# with that tool's tests never run. The run names every skipped test with its reason, and a skip
# whose reason names a package that this script installs, or a command of one, fails it (helper
# tests, which skip when their parent does not run them, name no tool).
skip_words_file=""
make_skip_words() {
  skip_words_file=$(mktemp)
  {
    local p
    for p in "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; do
      echo "$p"
      # python3-scapy is also called scapy, pebble-challtestsrv a pebble command.
      echo "${p#python3-}"
      dpkg -L "$p" 2>/dev/null | sed -n 's|^\(/usr\)\?/s\?bin/||p; s|^/usr/lib/[^/]*/bin/||p' || true
    done
  } | grep -E '^[A-Za-z][A-Za-z0-9._+-]{2,}$' | tr 'A-Z' 'a-z' |
    # Commands (of util-linux, systemd, imagemagick) that are also plain words of a reason.
    grep -vxF -e more -e last -e look -e script -e write -e wall -e kill -e line -e test -e time \
      -e display -e import -e stream -e animate -e montage -e conjure -e identify -e composite \
      -e mount -e which -e rename -e column -e logger -e init -e halt -e reboot -e flock |
    sort -u >"$skip_words_file"
}
# Prints "<ctest name>\t<gtest name>\t<reason>" for each skipped test in the ctest logs.
list_skips() {  # ctest build directories...
  local d
  for d in "$@"; do
    local log="$d/Testing/Temporary/LastTest.log"
    [ -f "$log" ] || continue
    awk -v dir="$d" '
      /^[0-9]+\/[0-9]+ Test: / { test = substr($0, index($0, "Test: ") + 6); next }
      /^\[ RUN      \] / { name = $4; reason = ""; inskip = 0; next }
      /: Skipped$/ { inskip = 1; next }
      /^\[  SKIPPED \] / && inskip {
        gsub(/[ \t]+/, " ", reason); sub(/^ /, "", reason)
        printf "%s\t%s\t%s\n", test, $4, reason
        inskip = 0; next
      }
      inskip { reason = reason " " $0 }' "$log"
  done
}
# Lists the skips; fails when one of them names a tool this script installs.
check_skips() {  # ctest build directories...
  local skips line test name reason word bad=0
  skips=$(list_skips "$@")
  [ -n "$skips" ] || return 0
  [ -n "$skip_words_file" ] || make_skip_words
  echo "== skipped tests"
  while IFS=$'\t' read -r test name reason; do
    local missing=""
    for word in $(echo "$reason" | tr 'A-Z' 'a-z' | grep -oE '[a-z][a-z0-9._+-]*[a-z0-9]' || true); do
      if grep -qxF -- "$word" "$skip_words_file"; then missing=$word; break; fi
    done
    if [ -n "$missing" ]; then
      echo "  FAILED $test: $name: $reason (setup.sh installs \"$missing\")"
      bad=1
    else
      echo "  $test: $name: $reason"
    fi
  done <<<"$skips"
  rm -f "$skip_words_file"
  skip_words_file=""
  if ((bad)); then
    echo "== a tool that setup.sh installs was missing: the tests above did not run"
    return 1
  fi
}

# What failed, said again at the end of the run where the tail of its log shows it: each failed
# fuzzer, and each failed test suite with the lines of its output that say why.
failed_fuzzers=()
failure_digest() {  # ctest build directories...
  local d name
  for name in "${failed_fuzzers[@]}"; do
    echo "== fuzzer $name failed:"
    grep -E -m 8 'ERROR|SUMMARY|Test unit written|^#[0-9]+ ' "build/test/fuzz/logs/$name.log" || true
  done
  for d in "$@"; do
    local failed="$d/Testing/Temporary/LastTestsFailed.log" log="$d/Testing/Temporary/LastTest.log"
    [ -s "$failed" ] || continue
    while IFS= read -r name; do
      name=${name#*:}
      echo "== $d: $name failed:"
      awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, "Test: ") + 6) == name { on = 1; next }
        on && $0 == "<end of output>" { exit }
        on { print }' "$log" |
        grep -E -A 6 'Failure|FAILED|Timeout|ERROR: |WARNING: ThreadSanitizer|runtime error|terminate called|Sanitizer' |
        head -60 || true
    done <"$failed"
  done
}

cmd=${1:-build}
case "$cmd" in
  run) install_missing "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" ;;
  *)
    install_missing "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # kubectl reads the kubeconfig files the tests write; a machine may have it from another
    # package that owns the same file, which Debian's would conflict with.
    command -v kubectl >/dev/null || install_missing kubernetes-client
    # The page tests run in headless Chromium under node with packages from the npm registry;
    # a machine's node may come from another source that bundles npm.
    command -v node >/dev/null && command -v npm >/dev/null || install_missing nodejs npm
    ;;
esac
check_resolver
case "$cmd" in
  build)
    configure test
    cmake --build build/test -j "$jobs"
    ;;
  run)
    # Say at once what the mesh needs when this machine cannot make namespaces or TUN devices.
    tests/e2e/daemon_run.sh --check || exit 1
    configure release
    cmake --build build/release --target ostreld ostrel ostrel-testcoord ostrel-testvaru ipconfig.exe -j "$jobs" >/dev/null
    exec tests/e2e/daemon_run.sh build/release/bin
    ;;
  test)
    if [ "$(id -u)" -eq 0 ] && [ -z "${LK_PRIVATE_TMP:-}" ] && command -v unshare >/dev/null; then
      run_in_private_tmp
      exit $?
    fi
    status=0
    total_start=$(date +%s)
    start_run_tmp
    # One sanitizer build (clang) serves the test suites and the fuzzers.
    configure test
    phase "test build" cmake --build build/test -j "$jobs"
    phase "fuzz run" run_fuzzers "${LK_FUZZ_SECONDS:-30}" || status=1
    echo "== Test suites (AddressSanitizer, UndefinedBehaviorSanitizer)"
    rm -f build/test/Testing/Temporary/LastTestsFailed.log build/tsan/Testing/Temporary/LastTestsFailed.log
    phase "test tests" ctest --test-dir build/test -j "$jobs" --output-on-failure || status=1
    # The fuzzers have had their run: where the disk lacks room for the ThreadSanitizer build,
    # their programs go (the next build links them again).
    if (($(df -Pk build | awk 'NR == 2 {print $4}') < 25 * 1024 * 1024)); then
      rm -rf build/test/fuzzers
      echo "== little disk left: the fuzzer programs are removed before the ThreadSanitizer build"
    fi
    configure tsan
    phase "tsan build" cmake --build build/tsan -j "$jobs" --target lk_tests
    echo "== ThreadSanitizer suites"
    phase "tsan tests" ctest --test-dir build/tsan -j "$jobs" --output-on-failure || status=1
    phase_summary
    echo "  $(printf '%-28s %4ds' total $(($(date +%s) - total_start)))"
    check_tmp_left || status=1
    check_skips build/test build/tsan || status=1
    failure_digest build/test build/tsan
    exit $status
    ;;
  *)
    echo "usage: $0 run|test|build" >&2
    exit 2
    ;;
esac

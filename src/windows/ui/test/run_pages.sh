#!/bin/sh
# Runs the page tests in headless Chromium: run_pages.sh NPM_DIR
# Exit 77 (skipped), with the reason, when node, Chromium or the npm packages are missing.
set -eu
dir=$1
chromium=${LK_CHROMIUM:-/usr/bin/chromium}
skip() {
  echo "SKIP: $*"
  exit 77
}
command -v node >/dev/null || skip "node is not installed (Debian package nodejs)"
[ -x "$chromium" ] || skip "$chromium is missing (Debian package chromium)"
[ -f "$dir/node_modules/playwright-core/package.json" ] ||
  skip "playwright-core is not installed under $dir (the windows/ui/npm set-up test installs it)"
[ -f "$dir/node_modules/axe-core/axe.min.js" ] ||
  skip "axe-core is not installed under $dir (the windows/ui/npm set-up test installs it)"
# Chromium and playwright keep their profiles and downloads in a temporary directory of our own.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
export TMPDIR="$tmp" HOME="$tmp" LK_NPM_DIR="$dir" LK_CHROMIUM="$chromium"
node "$(dirname "$0")/pages_test.cjs"

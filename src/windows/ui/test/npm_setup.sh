#!/bin/sh
# Installs the browser-test packages under the build tree when they are not there yet:
#   npm_setup.sh NPM_DIR
# Exit 77 (skipped) when npm is missing; the page tests then skip as well.
set -eu
dir=$1
if [ -f "$dir/node_modules/playwright-core/package.json" ] &&
   [ -f "$dir/node_modules/axe-core/axe.min.js" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "SKIP: npm is not installed (Debian package npm); the page tests need playwright-core and axe-core"
  exit 77
fi
exec npm install --prefix "$dir" --no-audit --no-fund --no-save --no-package-lock \
  playwright-core@1.66.1 axe-core@4.14.1

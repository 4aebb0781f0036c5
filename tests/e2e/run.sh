#!/usr/bin/env bash
# Runs the page's rules and its module graph under Node, then the page tests in Debian's Chromium
# against the fake shell.
# Needs scripts/setup (chromium, playwright-core) and scripts/fetch-web-vendor.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The page's text and number rules, and the check that its modules form no
# import loop, need no browser.
node --test tests/e2e/*.test.mjs

if [ ! -x /usr/bin/chromium ]; then
  echo "run.sh: /usr/bin/chromium is missing; run scripts/setup" >&2
  exit 1
fi
if [ ! -f third_party/npm/node_modules/playwright-core/package.json ]; then
  echo "run.sh: playwright-core is missing; run scripts/setup" >&2
  exit 1
fi
[ -f web/vendor/bootstrap.min.css ] || scripts/fetch-web-vendor

# One file at a time: each launches its own browser, and the machine is small.
exec node --test --test-concurrency=1 tests/e2e/*.test.js

#!/usr/bin/env bash
# Runs one of these suites with Node's test runner: run.sh SUITE TAVRE_GET ARTIFACTS.
# The modules come from scripts/setup-webclients.sh (npm ci of package-lock.json).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null; then
  echo "node is not installed (scripts/setup-deps.sh installs nodejs)" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/aria2" ] || [ ! -d "$here/node_modules/puppeteer-core" ]; then
  echo "the test clients are not installed: run scripts/setup-webclients.sh" >&2
  exit 1
fi
export TAVRE_GET="$2" TAVRE_ARTIFACTS="$3"
exec node --test "$here/$1.test.mjs"

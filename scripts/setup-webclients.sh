#!/usr/bin/env bash
# Installs the Node modules of the daemon's client tests (tests/webclients) exactly as
# package-lock.json pins them. Node and npm come from scripts/setup-deps.sh; Chromium is
# Debian's (no browser is downloaded: puppeteer-core brings none).
set -euo pipefail
cd "$(dirname "$0")/../tests/webclients"
if ! command -v npm >/dev/null; then
  echo "npm is not installed (scripts/setup-deps.sh installs it)" >&2
  exit 1
fi
npm ci --no-audit --no-fund --loglevel=error

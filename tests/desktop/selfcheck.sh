#!/usr/bin/env bash
# The booted-desktop lab without a boot: its scripts pass shellcheck, and its own self-check
# (recipe, scenario table, guest files) holds. Seconds, no network, no root.
# Usage: selfcheck.sh SOURCE_TREE
set -euo pipefail
tree=${1:?usage: selfcheck.sh SOURCE_TREE}
command -v shellcheck >/dev/null || { echo "shellcheck is missing (scripts/setup installs it)" >&2; exit 1; }
cd "$tree"
shellcheck -x scripts/desktop-lab tests/desktop/*.sh tests/desktop/guest/guest.sh \
  tests/desktop/guest/session-runner.sh tests/desktop/guest/pkexec-timer tests/desktop/guest/helper-timer \
  tests/desktop/guest/wg-quick-timer tests/desktop/guest/with-agent
scripts/desktop-lab --self-check

#!/usr/bin/env bash
# The Linux and the Windows build of sefta_exchange against each other: the
# same calls give byte-identical buffers, each side reads the other's buffer
# back into the same collection, and each side reads the database file that
# the other wrote.
#
#   bash tests/crossplatform/exchange.sh LINUX_PROGRAM WINDOWS_PROGRAM
#
# The Windows program runs under Wine ($SEFTA_WINE, else wine64 or wine);
# WINEPREFIX and WINEDEBUG are the caller's (tools/test-windows.sh sets them).
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 LINUX_PROGRAM WINDOWS_PROGRAM" >&2
  exit 2
fi
linux=$(realpath "$1")
windows=$(realpath "$2")
wine=${SEFTA_WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}

work=$(mktemp -d "${TMPDIR:-/tmp}/sefta-exchange.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

passed=0
failed=0
step() {
  local title=$1
  shift
  if "$@" >step.log 2>&1; then
    passed=$((passed + 1))
    echo "ok      $title"
  else
    failed=$((failed + 1))
    echo "FAILED  $title"
    sed 's/^/        /' step.log
  fi
}
on_linux() { "$linux" "$@"; }
# Relative file names: Wine sees this folder as the current one.
on_windows() { "$wine" "$windows" "$@"; }

step "Linux writes its buffer" on_linux write-buffer linux.buffer
step "Windows writes its buffer" on_windows write-buffer windows.buffer
step "the two buffers are byte-identical" cmp linux.buffer windows.buffer
step "Linux reads the Windows buffer back" on_linux read-buffer windows.buffer
step "Windows reads the Linux buffer back" on_windows read-buffer linux.buffer
step "Linux writes a database" on_linux write-db linux.db
step "Windows reads the Linux database" on_windows read-db linux.db
step "Windows writes a database" on_windows write-db windows.db
step "Linux reads the Windows database" on_linux read-db windows.db

echo "exchange: $passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# Removes what set-up, the tests and the wheel script made: build/ (the builds), .venv (the
# environment), dist/ (wheels and sdist), and test temporaries that failed or interrupted runs left
# in ${TMPDIR:-/tmp}. Everything here is made again by the next scripts/setup.sh or test.sh.
# Nothing else is touched: the Debian packages stay installed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

remove() {
  local path="$1" size
  [ -e "$path" ] || return 0
  size="$(du -sh "$path" 2>/dev/null | cut -f1)"
  # A test that stopped half-way can leave directories without write permission.
  [ "$(id -u)" -eq 0 ] || chmod -R u+rwX "$path" 2>/dev/null || true
  rm -rf --one-file-system "$path"
  say "removed $path ($size)"
}

for path in build .venv dist; do
  remove "$path"
done

tmp="${TMPDIR:-/tmp}"
for path in "$tmp"/brindlex-test.* "$tmp"/brindlex-demo.* "$tmp"/brindlex-wheel.* "$tmp"/brindlex-xfs.* \
            "$tmp"/brindlex-xfs-mnt.* "$tmp"/brindlex-apt.* "$tmp"/brindlex-pip.*; do
  [ -e "$path" ] || continue
  # A run killed before its clean-up leaves its XFS image mounted.
  for mnt in "$path" "$path/xfs"; do
    if mountpoint -q "$mnt" 2>/dev/null; then
      $SUDO umount "$mnt" || { say "kept $path: $mnt is still mounted and could not be unmounted"; continue 2; }
    fi
  done
  remove "$path"
done
say "done; scripts/setup.sh makes build/ and .venv again"

#!/usr/bin/env bash
# Sets up, then runs every test: the C++ tests (plain and under ASan+UBSan) and pytest against the
# package installed in .venv, with that environment's cmake, ninja and Python. Warnings are errors.
# The build directories under build/ are kept, so a second run rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. .venv/bin/activate

jobs=$(nproc)

# A copy-on-write file system for the clone path: a loop-mounted XFS image with reflink.
reflink_dir=""
cleanup() {
  if [ -n "$reflink_dir" ]; then umount "$reflink_dir" 2>/dev/null || true; rmdir "$reflink_dir" 2>/dev/null || true; fi
  rm -f "${reflink_img:-}"
}
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ] && command -v mkfs.xfs >/dev/null; then
  reflink_img=$(mktemp /tmp/brindlex-xfs.XXXXXX)
  reflink_dir=$(mktemp -d /tmp/brindlex-xfs-mnt.XXXXXX)
  truncate -s 1G "$reflink_img"
  mkfs.xfs -q -f -m reflink=1 "$reflink_img"
  if mount -o loop "$reflink_img" "$reflink_dir"; then
    export BRINDLEX_REFLINK_DIR="$reflink_dir"
    echo "reflink-capable XFS mounted at $reflink_dir"
  else
    rmdir "$reflink_dir"; reflink_dir=""
    # This machine could run the clone path, so skipping its tests would hide a broken setup.
    echo "error: running as root with mkfs.xfs, but the XFS image could not be mounted" >&2
    exit 1
  fi
fi

for variant in release asan; do
  dir="build/test-$variant"
  args=(-DBRINDLEX_BUILD_TESTS=ON -DBRINDLEX_BUILD_MODULE=OFF -DBRINDLEX_WERROR=ON)
  if [ "$variant" = asan ]; then
    args+=(-DCMAKE_BUILD_TYPE=Debug -DBRINDLEX_SANITIZE=address,undefined)
  else
    # The module is built here too, so it also compiles without a warning.
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_BUILD_MODULE=ON)
  fi
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== C++ tests ($variant) =="
  "$dir/brindlex_tests" --gtest_brief=1
done

echo "== Python tests =="
# Run from outside the tree so the installed package, not the sources, is imported.
(cd tests/python && python -m pytest -q -p no:cacheprovider .)

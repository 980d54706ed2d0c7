#!/usr/bin/env bash
# Sets up, then runs every test: the C++ tests (plain and under ASan+UBSan) and pytest against the
# package installed in .venv, with that environment's cmake, ninja and Python. Warnings are errors.
# The build directories under build/ are kept, so a second run rebuilds only what changed.
# Everything the tests make goes under one temporary directory, removed when all pass and kept
# (its path printed) when something fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. .venv/bin/activate
. scripts/lib.sh

jobs=$(nproc)

tmp="$(mktemp -d "${TMPDIR:-/tmp}/brindlex-test.XXXXXX")"
export TMPDIR="$tmp"   # the C++ tests' temporary directories
passed=0
reflink_dir=""
reflink_img=""
cleanup() {
  local mounted=0
  if [ -n "$reflink_dir" ]; then
    umount "$reflink_dir" 2>/dev/null || true
    if mountpoint -q "$reflink_dir"; then
      mounted=1
      echo "$BRINDLEX_SCRIPT: could not unmount $reflink_dir (busy?): run 'umount $reflink_dir' by hand" >&2
    fi
  fi
  [ "$mounted" = 1 ] || rm -f "$reflink_img"
  if [ "$passed" = 1 ] && [ "$mounted" = 0 ]; then
    # Some tests leave directories without write permission; as a user that would stop rm.
    [ "$(id -u)" -eq 0 ] || chmod -R u+rwX "$tmp" 2>/dev/null || true
    rm -rf "$tmp"
    say "removed the tests' temporary files ($tmp)"
  else
    echo "$BRINDLEX_SCRIPT: the tests' temporary files are kept for a look in $tmp" \
      "(remove them with 'rm -rf $tmp' or 'bash scripts/clean.sh')" >&2
  fi
}
trap cleanup EXIT

# The clone tests need a copy-on-write file system, where a file can share its blocks with
# another; /tmp's usually cannot. As root, a 1 GiB XFS image with reflink on (a sparse file,
# taking only what the tests write) is loop-mounted for them.
if [ -n "${BRINDLEX_REFLINK_DIR:-}" ]; then
  say "clone tests: on BRINDLEX_REFLINK_DIR=$BRINDLEX_REFLINK_DIR, as given"
elif [ "$(id -u)" -eq 0 ] && command -v mkfs.xfs >/dev/null; then
  reflink_img="$tmp/xfs.img"
  reflink_dir="$tmp/xfs"
  mkdir "$reflink_dir"
  say "clone tests: mounting a 1 GiB XFS image with reflink ($reflink_img, sparse) at $reflink_dir,"
  say "      a file system that clones files, which the copy-on-write tests need; unmounted at the end"
  truncate -s 1G "$reflink_img"
  mkfs.xfs -q -f -m reflink=1 "$reflink_img"
  if mount -o loop "$reflink_img" "$reflink_dir"; then
    export BRINDLEX_REFLINK_DIR="$reflink_dir"
  else
    rmdir "$reflink_dir"; reflink_dir=""
    # This machine could run the clone path, so skipping its tests would hide a broken setup.
    fail "running as root with mkfs.xfs, but the XFS image could not be mounted (is there a loop device?)"
  fi
else
  why="not running as root"
  [ "$(id -u)" -ne 0 ] || why="mkfs.xfs is missing (Debian package xfsprogs)"
  say "clone tests: SKIPPED, $why, so no XFS image can be mounted for them. To run them, run as"
  say "      root, or set BRINDLEX_REFLINK_DIR to a directory on XFS with reflink or on btrfs"
fi

step=1
for variant in release asan; do
  dir="build/test-$variant"
  args=(-DBRINDLEX_BUILD_TESTS=ON -DBRINDLEX_BUILD_MODULE=OFF -DBRINDLEX_WERROR=ON)
  if [ "$variant" = asan ]; then
    args+=(-DCMAKE_BUILD_TYPE=Debug -DBRINDLEX_SANITIZE=address,undefined)
    say "[$step/3] C++ tests under AddressSanitizer and UBSan: building in $dir, then running"
  else
    # The module is built here too, so it also compiles without a warning.
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_BUILD_MODULE=ON)
    say "[$step/3] C++ tests, optimized: building in $dir (the first time several minutes), then running"
  fi
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== C++ tests ($variant) =="
  filter=()
  if [ "$variant" = asan ]; then
    # The tables that repeat an operation once per call it makes, cut by a power loss or a crash at
    # each, run in the optimized pass only: the same code runs there hundreds of times, and
    # unoptimized under the sanitizers they would take more than half of this run. A fault at each
    # call (the error paths, where memory mistakes hide) runs here too.
    filter=(--gtest_filter='-*WorkspacePowerCut.*:*WorkspacePowerCutOnAFuseMount.*:*LargeCopy.*:*ACrashAtAnyCall*')
    say "      (the power-cut and crash-at-every-call tables run in the optimized pass only)"
  fi
  "$dir/brindlex_tests" --gtest_brief=1 "${filter[@]}"
  step=$((step + 1))
done

# The power-cut tests cut the power under calls on LazyFS, a FUSE file system that forgets every byte
# never flushed. It is built once from the kit beside the repository (../shared/powercut) into
# build/lazyfs, and rebuilt only when the kit changes.
powercut_kit="$(dirname "$PWD")/shared/powercut"
if [ -n "${BRINDLEX_LAZYFS_DIR:-}" ]; then
  say "power-cut tests: on the LazyFS built in BRINDLEX_LAZYFS_DIR=$BRINDLEX_LAZYFS_DIR, as given"
elif [ ! -f "$powercut_kit/build.sh" ]; then
  say "power-cut tests: SKIPPED, no LazyFS kit at $powercut_kit (the repository's sibling shared/powercut)"
elif [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then
  say "power-cut tests: SKIPPED, mounting LazyFS needs root and /dev/fuse"
else
  say "power-cut tests: building LazyFS from $powercut_kit into build/lazyfs (about 2 minutes the first"
  say "      time, then kept; output in build/lazyfs-build.log)"
  mkdir -p build
  if ! bash "$powercut_kit/build.sh" "$PWD/build/lazyfs" >build/lazyfs-build.log 2>&1; then
    show_tail build/lazyfs-build.log 20
    # This machine could run the power cuts, so skipping them would hide a broken setup.
    fail "building LazyFS failed (full output: build/lazyfs-build.log)"
  fi
  export BRINDLEX_LAZYFS_DIR="$PWD/build/lazyfs"
fi

say "[3/3] Python tests against the brindlex installed in .venv (temporary files under $tmp/pytest)"
echo "== Python tests =="
# Run from outside the tree so the installed package, not the sources, is imported.
(cd tests/python && python -m pytest -q -rs -p no:cacheprovider --basetemp="$tmp/pytest" .)
passed=1

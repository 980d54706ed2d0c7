#!/usr/bin/env bash
# Sets up, then runs the main job with the brindlex command-line tool: a fresh workspace in a
# temporary directory, a real directory tree mapped into it (this repository's src/, or the
# directory given as the first argument), its status and a glob over it. The workspace is removed
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. .venv/bin/activate

tree="$(cd "${1:-src}" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/brindlex-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
ws="$work/ws"

run() {
  echo "\$ brindlex $*"
  brindlex "$@"
  echo
}

run init "$ws" --strategy reflink
run map "$ws" "$tree" /tree
run status "$ws"
run glob "$ws" '/tree/**/*.hpp'
matches="$(brindlex glob "$ws" '/tree/**/*.hpp')"
first="${matches%%$'\n'*}"
if [ -n "$first" ]; then
  run stat "$ws" "$first"
fi
echo "files under the workspace root: $(find "$ws" -path "$ws/.brindlex" -prune -o -type f -print | wc -l)"

#!/usr/bin/env bash
# Sets up, then runs the main job: the brindlex command-line tool on a real tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 -m brindlex "$@"

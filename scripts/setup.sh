#!/usr/bin/env bash
# Sets up building and testing brindlex on a Debian machine: the Debian packages it needs, a
# virtual environment .venv in the repository with cmake and ninja from PyPI, and the package with
# its test extras installed into it. Safe and quick to run again: the package is rebuilt only when
# the files it is built from have changed, and then incrementally (build/ keeps the objects).
# Use the environment afterwards with `. .venv/bin/activate`.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt_install() {
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@" >/dev/null
}

command -v python3 >/dev/null || apt_install python3
python3 -c 'import sys; sys.exit(sys.version_info < (3, 10))' ||
  { echo "error: brindlex needs Python 3.10 or newer as python3 ($(python3 --version 2>&1))" >&2; exit 1; }

need=()
for pkg in build-essential libssl-dev libgtest-dev xfsprogs rsync; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# The extension module compiles against the headers of the Python that runs it; Debian's own
# Python has them in a package of their own.
python3 -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
  need+=(python3-dev)
if [ "${#need[@]}" -gt 0 ]; then
  apt_install "${need[@]}"
fi

venv=.venv
if ! "$venv/bin/python" -c '' 2>/dev/null; then
  rm -rf "$venv"
  # Debian's Python makes environments only with python3-venv installed.
  if ! python3 -m venv "$venv" >/dev/null 2>&1; then
    rm -rf "$venv"
    apt_install python3-venv
    python3 -m venv "$venv"
  fi
fi
py="$venv/bin/python"

# What the installed package was built from: everything that goes into the wheel (the C++ tests
# and their helpers in src/testing do not).
stamp="$venv/brindlex-built-from.sha256"
sources_hash() {
  "$py" - <<'EOF'
import hashlib, os

def files(top):
    if os.path.isfile(top):
        yield top
        return
    for parent, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d not in ("__pycache__", "testing"))
        yield from (os.path.join(parent, n) for n in sorted(names) if not n.endswith(("_test.cpp", ".so", ".pyc")))

h = hashlib.sha256()
for top in ("pyproject.toml", "CMakeLists.txt", "README.md", "src", "bindings"):
    for path in files(top):
        with open(path, "rb") as f:
            data = f.read()
        h.update(f"{path}\0{len(data)}\0".encode() + data)
print(h.hexdigest())
EOF
}
want="$(sources_hash)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || ! "$py" -c 'import brindlex._brindlex' 2>/dev/null; then
  export PIP_DISABLE_PIP_VERSION_CHECK=1
  # cmake and ninja from PyPI: Debian 12's cmake is older than the project's minimum. The build
  # runs in this environment (no isolation), so it reuses build/ and these tools every time.
  "$py" -m pip install -q "cmake>=3.26" ninja "scikit-build-core>=0.10"
  PATH="$PWD/$venv/bin:$PATH" "$py" -m pip install -q --no-build-isolation ".[test]"
  echo "$want" >"$stamp"
fi

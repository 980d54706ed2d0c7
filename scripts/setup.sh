#!/usr/bin/env bash
# Sets up building and testing brindlex on a Debian machine: the Debian packages it needs, a
# virtual environment .venv in the repository with cmake and ninja from PyPI, and the package with
# its test extras installed into it. Safe and quick to run again: the package is rebuilt only when
# the files it is built from have changed, and then incrementally (build/ keeps the objects).
# Use the environment afterwards with `. .venv/bin/activate`. One line per step says what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

# fuse3 (with libfuse3-3) lets `brindlex mount` run; libfuse3-dev's headers check our own
# declarations of libfuse in the C++ tests (nothing links against libfuse).
packages=(build-essential libssl-dev libgtest-dev xfsprogs rsync git zsh fish fuse3 libfuse3-dev)
# The power-cut tests build LazyFS (a FUSE file system that forgets what was never flushed) from the
# kit beside the repository, with these.
packages+=(cmake g++ pkg-config patch)
say "[1/5] Debian packages: ${packages[*]}, and Python's headers"
command -v python3 >/dev/null || { say "      installing python3 with apt-get"; apt_install python3; }
python3 -c 'import sys; sys.exit(sys.version_info < (3, 10))' ||
  fail "brindlex needs Python 3.10 or newer as python3 ($(python3 --version 2>&1))"

need=()
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# The extension module compiles against the headers of the Python that runs it; Debian's own
# Python has them in a package of their own.
python3 -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
  need+=(python3-dev)
if [ "${#need[@]}" -gt 0 ]; then
  say "      installing ${need[*]} with apt-get (a minute or two)"
  apt_install "${need[@]}"
else
  say "      all installed"
fi

venv=.venv
if ! "$venv/bin/python" -c '' 2>/dev/null; then
  say "[2/5] Python environment: making $venv with $(python3 --version 2>&1) ($(command -v python3))"
  rm -rf "$venv"
  # Debian's Python makes environments only with python3-venv installed.
  if ! python3 -m venv "$venv" >/dev/null 2>&1; then
    rm -rf "$venv"
    say "      installing python3-venv with apt-get"
    apt_install python3-venv
    python3 -m venv "$venv"
  fi
else
  say "[2/5] Python environment: $venv is there ($("$venv/bin/python" --version 2>&1))"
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
if [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && "$py" -c 'import brindlex._brindlex' 2>/dev/null; then
  say "[3/5] build tools: kept"
  say "[4/5] build: the brindlex in $venv was built from these very files; nothing to build"
  say "[5/5] install: kept"
  exit 0
fi

# cmake and ninja from PyPI: Debian 12's cmake is older than the project's minimum. The build
# runs in this environment (no isolation), so it reuses build/ and these tools every time.
say "[3/5] build tools: cmake>=3.26, ninja and scikit-build-core from $(pip_index "$py")"
pip_install "$py" "cmake, ninja and scikit-build-core" "cmake>=3.26" ninja "scikit-build-core>=0.10"

wheels="build/setup-wheel"
log="build/setup-build.log"
rm -rf "$wheels"
mkdir -p build
say "[4/5] build: compiling the C++ core and the extension module under build/ (2 to 4 minutes"
say "      the first time on two cores, seconds when little has changed; all output in $log)"
# pip -v passes the build's output through; of it only ninja's "[done/total]" lines are shown.
set +e
PATH="$PWD/$venv/bin:$PATH" PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$py" -m pip wheel -v --no-build-isolation --no-deps -w "$wheels" . 2>&1 |
  tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' | sed -u -E 's/^ */      /'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  show_tail "$log" 30
  fail "building brindlex failed (full output: $log)"
fi
whl="$(ls "$wheels"/brindlex-*.whl)"

say "[5/5] install: brindlex into $venv, with what its tests need (pytest, hypothesis, numpy)"
# The version stays the same when the sources change, so the new wheel replaces the old by force.
pip_install "$py" "the brindlex wheel just built ($whl)" --force-reinstall --no-deps "$whl"
pip_install "$py" "the test dependencies pytest, hypothesis and numpy" "$whl[test]"
echo "$want" >"$stamp"
say "done: '. $venv/bin/activate' gives you brindlex, the tests' tools, cmake and ninja"

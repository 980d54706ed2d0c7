# Shared by the scripts in this directory (sourced, not run): one-line progress messages, Debian
# packages and pip installs that say what failed and what to check.

# The name the messages start with: the script that sourced this file.
BRINDLEX_SCRIPT="${BRINDLEX_SCRIPT:-$(basename "${BASH_SOURCE[1]:-brindlex}" .sh)}"

say() { echo "$BRINDLEX_SCRIPT: $*"; }
fail() { echo "$BRINDLEX_SCRIPT: error: $*" >&2; exit 1; }

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Prints the last lines of a command's log, so a failure shows its cause without the whole log.
show_tail() {
  echo "---- last lines of $1 ----" >&2
  tail -n "${2:-15}" "$1" >&2
  echo "----" >&2
}

apt_sources() {
  grep -hoE '^(deb|URIs:)[^#]*https?://[^ ]+' /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null |
    grep -oE 'https?://[^ ]+' | sort -u | tr '\n' ' '
}

# apt_install PACKAGE...: installs Debian packages quietly, keeping apt's output in a log that is
# shown when it fails.
apt_install() {
  local log
  log="$(mktemp "${TMPDIR:-/tmp}/brindlex-apt.XXXXXX")"
  if ! $SUDO apt-get update >"$log" 2>&1; then
    show_tail "$log"
    fail "apt-get update could not read Debian's package lists (from: $(apt_sources)).
  Check the network, a proxy (Acquire::http::Proxy in /etc/apt/apt.conf.d/, or http_proxy), and
  that this is Debian 12 or newer. Full output: $log"
  fi
  if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "$@" >>"$log" 2>&1; then
    show_tail "$log"
    fail "apt-get could not install: $* (full output: $log)"
  fi
  rm -f "$log"
}

# The index pip downloads from, as pip itself would choose it.
pip_index() {
  local py="$1" configured
  configured="$("$py" -m pip config list 2>/dev/null | sed -nE "s/^[a-z]+\.index-url='?([^']*)'?$/\1/p" | head -n 1)"
  echo "${PIP_INDEX_URL:-${configured:-the Python package index (the default of pip)}}"
}

# pip_install PYTHON WHAT ARGS...: pip install, quietly; on failure, the end of pip's output and
# what to check when the package index could not be reached.
pip_install() {
  local py="$1" what="$2" log
  shift 2
  log="$(mktemp "${TMPDIR:-/tmp}/brindlex-pip.XXXXXX")"
  if ! PIP_DISABLE_PIP_VERSION_CHECK=1 "$py" -m pip install "$@" >"$log" 2>&1; then
    show_tail "$log"
    if grep -qiE "could not find a version|no matching distribution|connection|timed out|proxy|certificate|SSL|resolve|unreachable|HTTPS" "$log"; then
      fail "could not download $what from $(pip_index "$py").
  Check that this machine reaches it over HTTPS (try: $py -m pip index versions ninja);
  behind a proxy, set HTTPS_PROXY (or pip's --proxy); with an intercepting proxy or a private
  certificate authority, point PIP_CERT at its certificate bundle; to use a mirror, set PIP_INDEX_URL.
  Full output: $log"
    fi
    fail "pip could not install $what (full output: $log)"
  fi
  rm -f "$log"
}

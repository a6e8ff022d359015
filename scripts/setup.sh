#!/usr/bin/env bash
# Installs the Debian packages Lirn needs to build, test and mirror remote hosts,
# when any of them is missing. Works as root, or through sudo when it is available.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libzstd-dev nlohmann-json3-dev
          libfmt-dev libutf8proc-dev libgtest-dev libgmock-dev rsync openssh-client curl)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(ripgrep time)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "setup: these packages are missing: ${missing[*]}" >&2
  echo "setup: install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

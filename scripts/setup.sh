#!/usr/bin/env bash
# Installs the Debian packages Lirn needs to build, test, fuzz and mirror remote hosts,
# when any of them is missing. Works as root, or through sudo when it is available.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libzstd-dev nlohmann-json3-dev
          libfmt-dev libutf8proc-dev libsimdjson-dev libgtest-dev libgmock-dev rsync openssh-client curl
          clang-14 libclang-rt-14-dev)
# The MCP client check needs Node.js 18 or later with npm; Debian's packages serve.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(ripgrep time)
fi

# The MCP client check of the gateway's end-to-end tests runs the official MCP client
# under Node.js; its packages are pinned by tests/mcp_client/package-lock.json.
install_mcp_client() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp_client"
  if [[ -d "$dir/node_modules/@modelcontextprotocol/sdk" ]] || ! command -v npm >/dev/null 2>&1; then
    return 0
  fi
  echo "setup: installing the MCP client test packages" >&2
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >&2 ||
    echo "setup: could not install the MCP client test packages; that end-to-end test will fail" >&2
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  install_mcp_client
  exit 0
fi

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
install_mcp_client

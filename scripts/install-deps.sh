#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the running service need.
# Idempotent: when everything is present it only queries dpkg (no apt-get update).
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev
  nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libyaml-cpp-dev
  libspdlog-dev libfmt-dev
  libssl-dev
  libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  ffmpeg fonts-dejavu-core
  libfftw3-dev
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us espeak-ng
  libespeak-ng-dev libsonic-dev
  flite flite1-dev pocketsphinx-testdata festival festvox-ca-ona-hts
  apertium apertium-eng-spa apertium-eng-cat apertium-en-gl apertium-eo-en
  libcli11-dev
  curl
  nodejs
)

# festival and festvox-ca-ona-hts: the offline Catalan voice, one persistent process.
# flite (flite1-dev: linked in process): the offline English voices, and the recognition
# benchmark's speaker (the local recogniser hears its voices far better than espeak-ng's, so its
# word error rate says something); pocketsphinx-testdata: its LibriVox
# readings, the recognition benchmark's natural speech.
# The OpenAPI test runs an npm validator from tools/openapi/node_modules (package-lock.json pins it).
install_node_tools() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/openapi"
  if [ ! -f "$dir/node_modules/@seriousme/openapi-schema-validator/package.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian ships npm as its own package; other node builds bring it along.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  install_node_tools
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    echo "install-deps: need root or sudo to install: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_node_tools

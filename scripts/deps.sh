#!/usr/bin/env bash
# Installs the Debian packages greylib needs to build and test, only those absent.
set -euo pipefail
packages=(g++ cmake make pkg-config libpng-dev libx11-dev libxtst-dev libgtest-dev libgmock-dev
          libbenchmark-dev libjpeg62-turbo-dev libtiff-dev libdeflate-dev xvfb xauth locales clang clang-format libclang-rt-14-dev libxml2-utils
          pybind11-dev python3-dev python3-numpy python3-dask python3-distributed python3-pytest
          python3-skimage nlohmann-json3-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs what building and testing quorvel needs on a fresh Debian machine with CPython 3.11:
# the compilers' test and fuzzing tools, an ecCodes definitions tree and its command-line tools
# (bufr_copy, compared with `quorvel filter`), and the Python packages.
# Sourced by demo.sh and test.sh; safe to run again.
set -euo pipefail

apt_packages=(libgtest-dev libeccodes-data libeccodes-tools clang libclang-rt-14-dev)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install --quiet --disable-pip-version-check \
  "scikit-build-core>=0.10" cmake ninja pytest "eccodes>=2.30" numpy pandas "pyarrow>=15" \
  pdbufr "dask[dataframe]" distributed

#!/usr/bin/env bash
# Installs what the tests need beyond the main job on a fresh Debian machine: GoogleTest for the
# C++ core tests, clang-format for their layout, clang and its sanitizer runtime for the
# fuzzers, and an ecCodes definitions tree for the tests over real tables. The Python packages
# go into one virtual environment per CPython version, made by test.sh. Sourced by test.sh; safe
# to run again.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/python_env.sh"

apt_install libeccodes-data libeccodes-tools libgtest-dev clang-format clang libclang-rt-14-dev

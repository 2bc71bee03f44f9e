#!/usr/bin/env bash
# Installs what the main job needs on a fresh Debian machine: a virtual environment .venv in
# the checkout with what building quorvel needs. The BUFR tables come inside the package, so no
# system tables are needed. Test-only tools are in setup_test.sh. Sourced by demo.sh; safe to
# run again.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/python_env.sh"

# python3 when it is a supported version, else the oldest supported one found.
demo_python=""
if command -v python3 >/dev/null; then
  demo_version=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)
  for version in "${QUORVEL_PYTHON_VERSIONS[@]}"; do
    [ "$version" = "$demo_version" ] && demo_python=$(find_python "$version" || true)
  done
fi
for version in "${QUORVEL_PYTHON_VERSIONS[@]}"; do
  [ -n "$demo_python" ] && break
  demo_python=$(find_python "$version" || true)
done
if [ -z "$demo_python" ]; then
  echo "setup: quorvel needs CPython ${QUORVEL_PYTHON_VERSIONS[*]}; none was found" >&2
  exit 1
fi
make_venv "$demo_python" .venv "${QUORVEL_BUILD_PACKAGES[@]}"

# Finds CPython interpreters by version and makes the virtual environments that the scripts
# install into, so that they never install into whatever python3 happens to be active.
# Sourced by setup.sh, test.sh and build_wheels.sh.

# The CPython versions quorvel supports, oldest first (pyproject.toml's requires-python).
QUORVEL_PYTHON_VERSIONS=(3.11 3.12 3.13)

# The packages a build needs: scikit-build-core drives CMake, pip's wheels of CMake and Ninja
# give versions recent enough on any machine.
QUORVEL_BUILD_PACKAGES=("scikit-build-core>=0.10" "cmake>=3.25" ninja)

# find_python X.Y: prints the path of a working CPython X.Y, looking on PATH, then in pyenv's
# versions (whose shims answer only for the selected version), then in the usual prefixes.
find_python() {
  local version=$1 candidate
  local candidates=("$(command -v "python$version" 2>/dev/null || true)")
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  # Newest patch release first.
  while IFS= read -r candidate; do
    candidates+=("$candidate")
  done < <(ls -d "$pyenv_root/versions/$version".*/bin/"python$version" 2>/dev/null | sort -rV)
  candidates+=("/usr/local/bin/python$version" "/usr/bin/python$version")
  for candidate in "${candidates[@]}"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    # A base interpreter, not one of a virtual environment that happens to be on PATH; its
    # own path, not that of a launcher such as a pyenv shim.
    if "$candidate" -c "import sys, venv; assert sys.version.startswith('$version.')
assert sys.prefix == sys.base_prefix
print(sys.executable)" 2>/dev/null; then
      return 0
    fi
  done
  return 1
}

# make_venv PYTHON DIR PACKAGE...: makes DIR a virtual environment of PYTHON (again, if it was
# made by another interpreter) and installs the packages into it. Quiet when all is there.
make_venv() {
  local python=$1 dir=$2
  shift 2
  local wanted have
  wanted=$("$python" -c 'import sys; print(sys.version.split()[0])')
  have=$("$dir/bin/python" -c 'import sys; print(sys.version.split()[0])' 2>/dev/null || true)
  if [ "$wanted" != "$have" ]; then
    # Debian's own interpreters need python3.X-venv for ensurepip.
    if ! "$python" -c "import ensurepip" >/dev/null 2>&1 && command -v apt-get >/dev/null; then
      apt_install "python$(echo "$wanted" | cut -d. -f1,2)-venv"
    fi
    rm -rf "$dir"
    "$python" -m venv "$dir"
  fi
  if (($#)); then
    "$dir/bin/python" -m pip install --quiet --disable-pip-version-check "$@"
  fi
}

# apt_install PACKAGE...: installs the Debian packages that are missing, as root or with sudo.
apt_install() {
  local missing=() package
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "setup: installing ${missing[*]}" >&2
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

"""The wheel as a user gets it: installed into a fresh virtual environment, with no compiler on
PATH and no system places searched for tables, it imports and decodes a real SYNOP.

scripts/build_wheels.sh builds the wheels and test.sh names their directory in
QUORVEL_WHEEL_DIR; each CPython's run of the suite installs the wheel built for it.
"""

import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import quorvel

SYNOP = "A_ISMD01EDZW041200CCJ_C_EDZW_20180410120031_08954050.bin"

# Run inside the fresh environment: reports where the package came from, which compilers it
# could see, and the records of the first subset.
DECODE = """
import json, shutil, sys
import quorvel
path = sys.argv[1]
report = {
    "module": quorvel._quorvel.__file__,
    "compilers": [c for c in ("cc", "gcc", "c++", "g++", "clang", "clang++") if shutil.which(c)],
    "search": quorvel.definition_search_path(),
}
messages = list(quorvel.read(path))
report["records"] = [list(record) for record in messages[0].records[0]]
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def wheel() -> Path:
    directory = os.environ.get("QUORVEL_WHEEL_DIR")
    if not directory:
        if os.environ.get("CI") == "true":
            pytest.fail("QUORVEL_WHEEL_DIR is not set: test.sh builds the wheels and sets it")
        pytest.skip("no wheels: set QUORVEL_WHEEL_DIR to the output of scripts/build_wheels.sh")
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    found = sorted(Path(directory).glob(f"quorvel-{quorvel.__version__}-{tag}-{tag}-*.whl"))
    assert len(found) == 1, f"expected one {tag} wheel in {directory}, found {found}"
    return found[0]


@pytest.fixture(scope="module")
def installed(wheel: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A fresh virtual environment of this interpreter with only the wheel installed."""
    root = tmp_path_factory.mktemp("wheel-venv")
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    base = Path(sys.base_prefix) / "bin" / f"python{version}"
    subprocess.run([str(base), "-m", "venv", str(root / "venv")], check=True, timeout=300)
    python = root / "venv" / "bin" / "python"
    # Offline and without dependencies: the wheel alone must be enough.
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    "--no-index", "--no-deps", str(wheel)],
                   check=True, timeout=300, env=_bare_env(root))
    return python


def _bare_env(root: Path) -> dict[str, str]:
    """Only the environment's own bin on PATH, and no system places searched for tables."""
    return {"PATH": str(root / "venv" / "bin"), "HOME": str(root),
            "QUORVEL_DEFINITIONS_SEARCH": ""}


def test_wheel_is_tagged_manylinux(wheel: Path):
    assert "-manylinux_" in wheel.name
    with zipfile.ZipFile(wheel) as archive:
        metadata = archive.read(f"quorvel-{quorvel.__version__}.dist-info/WHEEL").decode()
    tags = [line for line in metadata.splitlines() if line.startswith("Tag: ")]
    assert tags and all("manylinux_" in tag for tag in tags)


def test_wheel_decodes_a_synop_without_compiler_or_system_tables(
    installed: Path, corpus_dir: Path, definitions_root: Path
):
    root = installed.parents[2]
    run = subprocess.run([str(installed), "-c", DECODE, str(corpus_dir / SYNOP)],
                         capture_output=True, text=True, check=True,
                         timeout=300, cwd=root, env=_bare_env(root))
    report = json.loads(run.stdout)
    assert report["module"].startswith(str(root / "venv"))
    assert report["compilers"] == []
    assert report["search"] == []

    # The package's own tables: the same values and meanings as the ecCodes tree gives.
    [message] = quorvel.read(corpus_dir / SYNOP, definitions=definitions_root)
    expected = message.records[0]
    assert report["records"] == json.loads(json.dumps([list(r) for r in expected]))
    meanings = {record[0]: record[4] for record in report["records"] if record[4] is not None}
    assert meanings[2001] == "AUTOMATIC"  # type of station, code table 0 02 001

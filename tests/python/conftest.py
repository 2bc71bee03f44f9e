"""Shared fixtures: the real corpus and table trees, which live outside the repository.

Tests that need them skip when they are absent on a developer's machine, but fail under CI
(CI=true), where their absence means a broken set-up rather than a missing optional extra.
The end of the run says how many tests were skipped for want of the shared data, and where
it was looked for.
"""

import os
from pathlib import Path
from typing import Any

import pytest

REPO = Path(__file__).resolve().parents[2]
# The shared test data (the corpora and WMO's tables), beside the checkout unless named.
SHARED_VARIABLE = "QUORVEL_SHARED_DATA"
SHARED = Path(os.environ.get(SHARED_VARIABLE) or REPO.parent / "shared").resolve()
CORPUS = SHARED / "corpus"
CORPUS_EDITION3 = SHARED / "corpus-edition3"
WMO_TABLES = SHARED / "tables" / "wmo-bufr4"
DEFINITIONS = Path("/usr/share/eccodes/definitions")
TEST_DATA = REPO / "tests" / "data"


# The folders of the shared data that the tests read, and what was found missing in this run.
SHARED_FOLDERS = (CORPUS, CORPUS_EDITION3, WMO_TABLES)
_missing_shared: set[Path] = set()


def require(path: Path, what: str) -> Path:
    if not path.exists():
        if os.environ.get("CI") == "true":
            pytest.fail(f"{what} is missing at {path}")
        if SHARED in path.parents:
            # The whole folder when it is absent, else the one file.
            _missing_shared.add(next((f for f in SHARED_FOLDERS if not f.exists()
                                      and (f == path or f in path.parents)), path))
        pytest.skip(f"{what} is not available at {path}")
    return path


def shared_cases(paths: list[Path], folder: Path, what: str) -> list[Any]:
    """Parameters for a test over files of the shared data: `paths`, or when there are none one
    case that goes through require(folder, what) before it runs, so that the test is skipped
    (or fails under CI) saying why, rather than left without cases."""
    if paths:
        return list(paths)
    return [pytest.param(folder, marks=pytest.mark.requires(folder, what))]


@pytest.fixture(scope="session")
def corpus_dir() -> Path:
    return require(CORPUS, "the BUFR corpus")


@pytest.fixture(scope="session")
def corpus_files(corpus_dir: Path) -> list[Path]:
    skip = {"MANIFEST.tsv", "SOURCES.md"}
    return sorted(p for p in corpus_dir.rglob("*") if p.is_file() and p.name not in skip)


@pytest.fixture(scope="session")
def manifest(corpus_dir: Path) -> dict[str, dict[str, str]]:
    """Rows of every MANIFEST.tsv, keyed by the file's path relative to the corpus."""
    rows: dict[str, dict[str, str]] = {}
    for listing in sorted(corpus_dir.rglob("MANIFEST.tsv")):
        lines = listing.read_text(encoding="utf-8").splitlines()
        header = lines[0].split("\t")
        prefix = listing.parent.relative_to(corpus_dir)
        for line in lines[1:]:
            row = dict(zip(header, line.split("\t")))
            rows[str(prefix / row["name"])] = row
    return rows


@pytest.fixture(scope="session")
def definitions_root() -> Path:
    return require(DEFINITIONS, "the ecCodes definitions tree")


@pytest.fixture(scope="session")
def wmo_tables_dir() -> Path:
    return require(WMO_TABLES, "the WMO BUFR4 CSV tables")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "requires(path, what): run only when path exists (see "
                            "require)")


def pytest_runtest_setup(item: pytest.Item) -> None:
    for mark in item.iter_markers("requires"):
        require(*mark.args)


def _missing_text() -> str:
    """What this run found missing: "corpus/ and 2 files of corpus-edition3/"."""
    parts = []
    for folder in SHARED_FOLDERS:
        name = f"{folder.relative_to(SHARED)}/"
        files = sum(1 for path in _missing_shared if folder in path.parents)
        if folder in _missing_shared:
            parts.append(name)
        elif files:
            parts.append(f"{files} {'file' if files == 1 else 'files'} of {name}")
    return " and ".join([", ".join(parts[:-1]), parts[-1]] if len(parts) > 1 else parts)


def pytest_terminal_summary(terminalreporter: Any) -> None:
    shared = str(SHARED)
    skipped = [report for report in terminalreporter.stats.get("skipped", [])
               if isinstance(report.longrepr, tuple) and shared in str(report.longrepr[2])]
    if not skipped:
        return
    tests = "test was" if len(skipped) == 1 else "tests were"
    terminalreporter.write_sep("-", "shared test data")
    terminalreporter.write_line(
        f"{len(skipped)} {tests} skipped for want of the shared test data, looked for in "
        f"{SHARED} (the folder 'shared' beside the checkout, or ${SHARED_VARIABLE}); missing: "
        f"{_missing_text()}. See the README's Development section.")

"""Shared fixtures: the real corpus and table trees, which live outside the repository.

Tests that need them skip when they are absent on a developer's machine, but fail under CI
(CI=true), where their absence means a broken set-up rather than a missing optional extra.
"""

import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SHARED = REPO.parent / "shared"
CORPUS = SHARED / "corpus"
CORPUS_EDITION3 = SHARED / "corpus-edition3"
WMO_TABLES = SHARED / "tables" / "wmo-bufr4"
DEFINITIONS = Path("/usr/share/eccodes/definitions")
TEST_DATA = REPO / "tests" / "data"


def require(path: Path, what: str) -> Path:
    if not path.exists():
        if os.environ.get("CI") == "true":
            pytest.fail(f"{what} is missing at {path}")
        pytest.skip(f"{what} is not available at {path}")
    return path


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

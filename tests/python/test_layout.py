"""The C++ sources' folders by stage, with dependencies running only downward: a file includes
headers of its own folder and of the folders before it, never of one after it; only binding/
sees Python; tests and fuzzers include what they test.

The encoder will add write_* walks beside the read_* ones, and a walk that includes what
consumes it (a table writer, a record list) would tie both directions to every consumer.
"""

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SOURCES = REPO / "src"

# In the order data flow through them; each may include only itself and those before it.
STAGES = ["base", "message", "tables", "codec", "columnar", "binding"]

INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.MULTILINE)


def includes(path: Path) -> list[tuple[str, str]]:
    """The (kind, target) of each #include of `path`, kind '<' or '"'."""
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def cpp_files() -> list[Path]:
    if not (SOURCES / "base").is_dir():
        pytest.skip("the C++ sources are not beside the tests")
    return sorted(
        path
        for stage in STAGES
        for path in (SOURCES / stage).iterdir()
        if path.suffix in {".cpp", ".hpp"}
    )


def violations(files: list[Path]) -> list[str]:
    found = []
    for path in files:
        stage = path.parent.name
        rank = STAGES.index(stage)
        for kind, target in includes(path):
            if kind == "<":
                if target == "Python.h" and stage != "binding":
                    found.append(f"{stage}/{path.name} includes <Python.h>")
                continue
            folder = target.split("/")[0] if "/" in target else None
            if folder not in STAGES:
                found.append(f'{stage}/{path.name} includes "{target}", which names no stage')
            elif STAGES.index(folder) > rank:
                found.append(f'{stage}/{path.name} includes "{target}" of a later stage')
    return found


def test_every_source_file_sits_in_a_stage() -> None:
    cpp_files()
    strays = [
        str(path.relative_to(SOURCES))
        for path in SOURCES.rglob("*")
        if path.suffix in {".cpp", ".hpp"} and path.parent.name not in STAGES
    ]
    assert strays == []


def test_includes_run_only_downward() -> None:
    assert violations(cpp_files()) == []


@pytest.mark.parametrize(
    ("stage", "line", "fault"),
    [
        ("codec", '#include "columnar/value_table.hpp"', "of a later stage"),
        ("tables", '#include "codec/rules.hpp"', "of a later stage"),
        ("columnar", "#include <Python.h>", "includes <Python.h>"),
        ("base", '#include "text/text.hpp"', "names no stage"),
    ],
)
def test_a_wrong_include_is_named(tmp_path: Path, stage: str, line: str, fault: str) -> None:
    path = tmp_path / stage / "probe.cpp"
    path.parent.mkdir()
    path.write_text(f'#include "{stage}/probe.hpp"\n{line}\n', encoding="utf-8")
    assert [text for text in violations([path]) if fault in text] != []
    assert len(violations([path])) == 1

"""Real tables: every ecCodes master version, the WMO CSV tables, and the tables and expansions
of every corpus message."""

import csv
import pathlib
import re

import pytest
from conftest import CORPUS, DEFINITIONS, WMO_TABLES, shared_cases

from quorvel._quorvel import TableSet, parse_all_file

MASTER_ROOT = DEFINITIONS / "bufr" / "tables" / "0" / "wmo"
# Version of the WMO BUFR4 release in WMO_TABLES (its SOURCE.md names tag v45).
WMO_VERSION = 45


def master_versions() -> list[str]:
    if not MASTER_ROOT.is_dir():
        return []
    return sorted((p.name for p in MASTER_ROOT.iterdir()), key=lambda name: (len(name), name))


def corpus_files() -> list[pathlib.Path]:
    skip = {"MANIFEST.tsv", "SOURCES.md"}
    if not CORPUS.is_dir():
        return []
    return sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.name not in skip)


@pytest.mark.parametrize("version", master_versions())
def test_every_master_version_loads(definitions_root, version):
    directory = MASTER_ROOT / version
    tables = TableSet.from_eccodes(str(directory))
    lines = (directory / "element.table").read_text(encoding="utf-8").splitlines()
    element_codes = {int(line.split("|")[0]) for line in lines if line and not line.startswith("#")}
    sequence_codes = {int(code) for code in re.findall(r'^"(\d+)"', (directory / "sequence.def").read_text(), re.M)}
    assert tables.element_count == len(element_codes)
    assert tables.sequence_count == len(sequence_codes)
    block = tables.get_element(1001)
    assert (block.scale, block.reference, block.width, block.unit) == (0, 0, 7, "Numeric")
    # From version 19 on, ecCodes' Table D is complete: every sequence expands through it.
    if int(version) >= 19:
        for code in sequence_codes:
            tables.expand([code])


@pytest.mark.parametrize("path", shared_cases(corpus_files(), CORPUS, "the BUFR corpus"),
                         ids=lambda p: str(p.relative_to(CORPUS)))
def test_corpus_message_tables_load_and_descriptors_expand(definitions_root, path):
    # Messages of one file mostly share their tables; each distinct choice is loaded once.
    loaded: dict[tuple[int, ...], TableSet] = {}
    for message in parse_all_file(str(path)):
        local = (message.master_table_number, message.local_tables_version_number,
                 message.originating_centre, message.originating_subcentre)
        choice = (message.master_tables_version_number, *local)
        if choice not in loaded:
            loaded[choice] = TableSet.from_definitions(str(definitions_root), message)
        expanded = loaded[choice].expand(message.unexpanded_descriptors)
        assert all(code // 100000 in (0, 2) or code == 999999 for code in expanded)


def test_wmo_tables_load(wmo_tables_dir):
    tables = TableSet.from_bufr4_45(str(wmo_tables_dir))
    codes = set()
    for path in sorted(wmo_tables_dir.glob("BUFRCREX_TableB_en_*.csv")):
        with path.open(encoding="utf-8-sig", newline="") as file:
            codes.update(int(row[2]) for row in list(csv.reader(file))[1:])
    assert tables.element_count == len(codes)
    assert tables.get_element(12101).unit == "K"
    assert tables.get_meaning(20003, 0) is None
    # Table D as published expands completely through itself.
    for code in (301090, 307080, 309052):
        assert tables.expand([code])


# Elements whose scale, reference or width differ between the WMO CSV tables and ecCodes'
# master table of the same version: none known.
KNOWN_DIFFERENCES: dict[int, tuple[tuple[int, int, int], tuple[int, int, int]]] = {}


def eccodes_element(eccodes, code: int) -> tuple[int, int, int] | None:
    """Scale, reference and width of `code` in ecCodes' own master tables of WMO_VERSION."""
    handle = eccodes.codes_bufr_new_from_samples("BUFR4")
    try:
        eccodes.codes_set(handle, "masterTablesVersionNumber", WMO_VERSION)
        eccodes.codes_set(handle, "localTablesVersionNumber", 0)
        try:
            eccodes.codes_set_array(handle, "unexpandedDescriptors", [code])
        except eccodes.CodesInternalError:
            return None
        iterator = eccodes.codes_bufr_keys_iterator_new(handle)
        names = []
        while eccodes.codes_bufr_keys_iterator_next(iterator):
            names.append(eccodes.codes_bufr_keys_iterator_get_name(iterator))
        eccodes.codes_bufr_keys_iterator_delete(iterator)
        key = next((name for name in names if name.startswith("#1#")), None)
        if key is None:
            return None
        return tuple(eccodes.codes_get(handle, f"{key}->{attribute}") for attribute in ("scale", "reference", "width"))
    finally:
        eccodes.codes_release(handle)


def test_wmo_elements_agree_with_eccodes_of_the_same_version(wmo_tables_dir):
    eccodes = pytest.importorskip("eccodes")
    tables = TableSet.from_bufr4_45(str(wmo_tables_dir))
    differences = {}
    compared = 0
    for path in sorted(wmo_tables_dir.glob("BUFRCREX_TableB_en_*.csv")):
        with path.open(encoding="utf-8-sig", newline="") as file:
            for row in list(csv.reader(file))[1:]:
                code = int(row[2])
                theirs = eccodes_element(eccodes, code)
                if theirs is None:
                    continue
                compared += 1
                element = tables.get_element(code)
                ours = (element.scale, element.reference, element.width)
                if ours != theirs:
                    differences[code] = (ours, theirs)
    assert compared > 1800
    assert differences == KNOWN_DIFFERENCES

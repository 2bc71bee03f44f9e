"""The tables bundled with the package: the same records as their sources, the order in which
table sources are used, master table version fallback and the errors of missing tables."""

from __future__ import annotations

import csv
import re
import warnings
from pathlib import Path

import pytest
from bufr_builder import Bits, build_message, concat
from conftest import DEFINITIONS

import quorvel
from quorvel import _tables
from quorvel._quorvel import TableSet, parse_bytes

MASTER_ROOT = DEFINITIONS / "bufr" / "tables" / "0" / "wmo"
LOCAL_ROOT = DEFINITIONS / "bufr" / "tables" / "0" / "local"
V44_TEXT = ("master table version 44 is not available; messages that declare it decode with "
            "version 45")


@pytest.fixture
def bundled_only(monkeypatch):
    """No definitions tree of the machine is searched: the bundled tables alone."""
    monkeypatch.setenv(_tables.SEARCH_VARIABLE, "")
    monkeypatch.delenv(_tables.SYSTEM_TABLES_VARIABLE, raising=False)


@pytest.fixture(scope="module")
def bundle():
    found = _tables._bundle()
    assert found is not None, f"the bundled tables are missing: {_tables.BUNDLED_TABLES}"
    return found


def bundled(bundle, *sets: int) -> TableSet:
    return TableSet.from_bundle(bundle._data, list(sets))


def element_fields(tables: TableSet, code: int) -> tuple | None:
    e = tables.get_element(code)
    if e is None:
        return None
    return (e.abbreviation, e.element_type, e.name, e.unit, e.scale, e.reference, e.width)


def assert_same_tables(mine: TableSet, tree: TableSet, directory: Path) -> None:
    """Every element, sequence and code meaning that the files of `directory` define."""
    assert repr(mine) == repr(tree)
    elements = directory / "element.table"
    if elements.exists():
        for line in elements.read_text(encoding="utf-8").splitlines():
            code = line.split("|")[0]
            if code.isdigit():
                assert element_fields(mine, int(code)) == element_fields(tree, int(code)), code
    sequences = directory / "sequence.def"
    if sequences.exists():
        for code in re.findall(r'^"(\d{6})"', sequences.read_text(encoding="utf-8"), re.M):
            assert mine.get_sequence(int(code)).members == tree.get_sequence(int(code)).members
    for table in sorted((directory / "codetables").glob("*.table")):
        for line in table.read_text(encoding="utf-8").splitlines():
            figure = line.split()[0] if line.split() else ""
            if figure.isdigit():
                code = int(table.stem)
                assert mine.get_meaning(code, int(figure)) == tree.get_meaning(code, int(figure))


def tree_versions() -> list[int]:
    if not MASTER_ROOT.is_dir():
        return []
    return sorted(int(p.name) for p in MASTER_ROOT.iterdir() if p.name.isdigit())


@pytest.mark.parametrize("version", tree_versions())
def test_every_bundled_master_version_matches_the_tree(definitions_root, bundle, version):
    directory = MASTER_ROOT / str(version)
    assert_same_tables(bundled(bundle, bundle._master[version]),
                       TableSet.from_eccodes(str(directory)), directory)


def test_every_bundled_local_table_matches_the_tree(definitions_root, bundle):
    assert len(bundle._local) > 20
    for key, number in sorted(bundle._local.items()):
        local, centre, subcentre = key.split("/")
        master = 19 if local.startswith("19-") else 38
        message = parse_bytes(build_message([1001], master_version=master,
                                            local_version=int(local.removeprefix("19-")),
                                            centre=int(centre), subcentre=int(subcentre)))
        assert_same_tables(bundled(bundle, number, bundle._master[master]),
                           TableSet.from_definitions(str(DEFINITIONS), message),
                           (LOCAL_ROOT / key).resolve())


def test_the_newest_version_comes_from_the_wmo_release(wmo_tables_dir, bundle):
    newest = bundled(bundle, bundle._master[45])
    release = TableSet.from_bufr4_45(str(wmo_tables_dir))
    assert repr(newest) == repr(release)
    for code in (1001, 1125, 12101, 22043):
        assert element_fields(newest, code)[2:] == element_fields(release, code)[2:]
    # ecCodes' keys stay, so that columns can still be chosen by them.
    assert newest.get_element(12101).abbreviation == "airTemperature"
    assert newest.get_sequence(301150).members == release.get_sequence(301150).members
    # A figure given twice (020105 has a part for each state of 020104) keeps its last entry,
    # as in ecCodes' tables.
    meanings = {}
    for path in sorted((wmo_tables_dir / "codeflag").glob("*.csv")):
        with path.open(encoding="utf-8-sig", newline="") as handle:
            for row in csv.DictReader(handle):
                if row["CodeFigure"].isdigit() and row["EntryName_en"].strip():
                    meanings[int(row["FXY"]), int(row["CodeFigure"])] = row["EntryName_en"]
    assert len(meanings) > 5000
    for (code, figure), meaning in meanings.items():
        text = " ".join(meaning.split())
        element = newest.get_element(code)
        raw = figure
        if element is not None and "flag" in element.unit.lower():
            # A flag table lists bits, numbered from 1 at the most significant end.
            if not 1 <= figure <= element.width:
                continue
            raw = 1 << (element.width - figure)
        if element is not None and raw == 2**element.width - 1 and code // 1000 != 31:
            text = None  # all bits set is the missing value, which has no meaning
        assert newest.get_meaning(code, raw) == text, (code, figure)


def test_precedence_takes_each_code_from_the_first_set_holding_it(bundle):
    v13, v28 = bundle._master[13], bundle._master[28]
    assert bundled(bundle, v13).get_element(1125) is None
    filled = bundled(bundle, v13, v28)
    assert filled.get_element(1125).name == "WIGOS IDENTIFIER SERIES"
    # A code both hold keeps the first set's record, code table included.
    assert element_fields(filled, 1001) == element_fields(bundled(bundle, v13), 1001)
    assert filled.get_meaning(1033, 98) == bundled(bundle, v13).get_meaning(1033, 98)
    assert repr(bundled(bundle)) == "TableSet(elements=0, sequences=0)"


@pytest.mark.parametrize(
    ("data", "sets", "text"),
    [
        (b"", [0], "bundled tables are damaged: no QVTB header"),
        (b"QVTB\x02\x00\x00\x00\x00\x00\x00\x00", [0],
         "bundled tables are damaged: unknown format"),
        (b"QVTB\x01\x00\x00\x00\xff\x00\x00\x00", [0],
         "bundled tables are damaged: cut short in its header"),
        ("cut", [0], "bundled tables are damaged: its length does not match its counts"),
        ("whole", [64], "bundled tables have no set 64"),
    ],
    ids=["empty", "format", "index-past-end", "cut", "set-out-of-range"],
)
def test_damaged_bundles_fail_with_a_clear_error(bundle, data, sets, text):
    if data == "cut":
        data = bundle._data[:-1]
    elif data == "whole":
        data = bundle._data
    with pytest.raises(ValueError) as info:
        TableSet.from_bundle(data, sets)
    assert str(info.value) == "csv/table parse error: " + text


# ---------------------------------------------------------------------------------------------
# Reads with the bundled tables.


def station(block: int, version: int = 38, **fields) -> bytes:
    return build_message([1001], data=Bits().append(block, 7), master_version=version, **fields)


# Not marked slow: the bundled tables must give every CPython the same values and meanings.
def test_every_corpus_message_decodes_the_same_as_with_the_tree(corpus_files, definitions_root,
                                                                bundled_only):
    compared = 0
    for path in corpus_files:
        tree = {m.offset: m for m in quorvel.read(path, definitions=definitions_root,
                                                   errors="skip")}
        mine = {m.offset: m for m in quorvel.read(path, errors="skip")}
        for offset, message in tree.items():
            assert mine[offset].columns() == message.columns(), (path, offset)
            assert mine[offset].header.master_tables_version_used == \
                message.bufr.master_tables_version_number
            compared += 1
    assert compared > 1000


def test_a_corpus_message_stamped_44_decodes_with_the_newest_tables(corpus_dir, bundled_only):
    data = (corpus_dir / "0-454-2-awanambuma_2021-11-11_1455.bufr").read_bytes()
    (original,) = quorvel.read(data)
    patched = bytearray(data)
    # Section 1 of edition 4 starts at octet 8; its 14th octet is the master table version.
    assert patched[8 + 13] == original.bufr.master_tables_version_number == 32
    patched[8 + 13] = 44
    with pytest.warns(quorvel.TableVersionWarning) as caught:
        (message,) = quorvel.read(bytes(patched))
    assert [str(w.message) for w in caught] == [V44_TEXT]
    assert message.header.master_tables_version_number == 44
    assert message.header.master_tables_version_used == 45
    assert message.columns().values == original.columns().values
    assert message.columns().descriptors == original.columns().descriptors
    assert "Automatic" in message.columns().meanings


@pytest.mark.parametrize(
    ("options", "used", "warned"),
    [
        ({}, [45, 45, 45, 38], [V44_TEXT, V44_TEXT.replace("44", "43")]),
        ({"master_version": 39}, [39, 39, 39, 39], []),
        ({"master_version": 45}, [45, 45, 45, 45], []),
    ],
    ids=["nearest-newer-once-per-version", "override-39", "override-45"],
)
def test_the_version_used_and_one_warning_per_version(bundled_only, options, used, warned):
    data = concat(station(1, 44), station(2, 44), station(3, 43), station(4, 38))
    # Any other warning fails the test (filterwarnings = error).
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", quorvel.TableVersionWarning)
        messages = list(quorvel.read(data, **options))
    assert [m.header.master_tables_version_used for m in messages] == used
    assert [m.values[0].raw_value for m in messages] == [1.0, 2.0, 3.0, 4.0]
    assert [str(w.message) for w in caught] == warned


def test_a_version_older_than_every_table_uses_the_oldest(bundled_only):
    with pytest.warns(quorvel.TableVersionWarning, match="version 1 is not available; .* 2$"):
        (message,) = quorvel.read(station(5, 1))
    assert (message.header.master_tables_version_used, message.values[0].raw_value) == (2, 5.0)


def test_reads_share_the_bundled_table_sets_and_keep_the_latest_few(bundled_only, bundle):
    # Every read makes its own cache, but the bundle is read-only: a program that reads one
    # message at a time must not load the same tables again for each one.
    (first,) = quorvel.read(station(1, 39))
    (second,) = quorvel.read(station(2, 39))
    assert first.tables is second.tables
    kept = _tables._MAX_SHARED_BUNDLE_SETS
    for version in range(20, 21 + kept):
        (message,) = quorvel.read(station(3, version))
        assert message.values[0].raw_value == 3.0
    assert len(bundle._loaded) == kept
    (third,) = quorvel.read(station(4, 39))
    assert third.tables is not first.tables  # the least recently used went first
    assert (third.header.master_tables_version_used, third.values[0].raw_value) == (39, 4.0)


def test_strict_tables_refuse_and_an_unavailable_override_fails(bundled_only):
    reader = quorvel.read(concat(station(1, 44), station(2, 38)), strict_tables=True,
                          errors="skip")
    assert [m.values[0].raw_value for m in reader] == [2.0]
    assert [e.reason for e in reader.skipped] == [
        "master table 0 version 44 is not available (available: 2, 6-39, 45); without "
        "strict_tables the nearest newer version would be used"]
    with pytest.raises(quorvel.TablesError) as info:
        quorvel.read(station(1), master_version=40)
    assert str(info.value) == "master table version 40 is not available (available: 2, 6-39, 45)"


def test_a_descriptor_missing_from_the_declared_version_comes_from_a_newer_one(bundled_only):
    # 001125 (WIGOS identifier series) entered Table B in version 28.
    data = build_message([1125, 1001], data=Bits().append(0, 4).append(7, 7), master_version=13)
    with pytest.warns(quorvel.TableVersionWarning) as caught:
        (message,) = quorvel.read(data)
    assert [str(w.message) for w in caught] == [
        "master table version 13 lacks descriptor 001125; taken from newer versions"]
    assert message.header.master_tables_version_used == 13
    assert [(r.descriptor, r.value) for r in message.records[0]] == [(1125, 0.0), (1001, 7.0)]
    reader = quorvel.read(data, strict_tables=True, errors="skip")
    assert list(reader) == []
    assert reader.skipped[0].reason == "descriptor 001125 was not found in Table B"


def test_read_table_fills_a_missing_descriptor_as_read_does(bundled_only):
    # Two templates under the same section 1 numbers: only the second needs 001125 from a newer
    # version, so the table choice cannot be made by the numbers alone.
    plain = build_message([1001], data=Bits().append(6, 7), master_version=13)
    wigos = build_message([1125, 1001], data=Bits().append(0, 4).append(7, 7), master_version=13)
    data = concat(plain, wigos, plain)
    with pytest.warns(quorvel.TableVersionWarning):
        expected = [(m.index, r.descriptor, r.value) for m in quorvel.read(data)
                    for r in m.records[0]]
    assert expected == [(0, 1001, 6.0), (1, 1125, 0.0), (1, 1001, 7.0), (2, 1001, 6.0)]
    with pytest.warns(quorvel.TableVersionWarning):
        table = quorvel.read_table(data)
    assert list(zip(*(table.column(n).to_pylist() for n in ("message", "descriptor", "value")))
                ) == expected


def test_local_tables_are_needed_only_by_local_descriptors(bundled_only):
    plain = build_message([1001], data=Bits().append(7, 7), local_version=1, centre=200)
    assert [m.values[0].raw_value for m in quorvel.read(plain)] == [7.0]
    local = build_message([48001], data=Bits().append(7, 7), local_version=1, centre=200,
                          subcentre=3)
    reader = quorvel.read(local, errors="skip")
    assert list(reader) == []
    assert reader.skipped[0].reason == (
        "descriptor 048001 needs local tables version 1 of centre 200 sub-centre 3 (master "
        "table version 38), which were not found; give a definitions tree that has them "
        "(definitions=, or $ECCODES_DEFINITION_PATH); searched:\n"
        "  local tables 1/200/3 of the bundled tables")


def local_message(centre: int, subcentre: int, **fields: object) -> bytes:
    return build_message([48001], data=Bits().append(7, 7), centre=centre, subcentre=subcentre,
                         **fields)


# Messages of two centres in one read: messages without local tables share one table choice
# whatever their centre, yet each error names the message's own centre and sub-centre.
@pytest.mark.parametrize(
    ("fields", "reasons"),
    [
        (dict(local_version=0),
         [f"descriptor 048001 needs local tables of centre {owner}, but the message declares "
          "local tables version 0 (none); give tables that have it (tables= or tables_dir=)"
          for owner in ("7 sub-centre 3", "8 sub-centre 4")]),
        (dict(local_version=0, edition=3),
         [f"descriptor 048001 needs local tables of centre {owner}, but the message declares "
          "local tables version 0 (none); give tables that have it (tables= or tables_dir=)"
          for owner in ("7 sub-centre 3", "8 sub-centre 4")]),
        # Edition 2 has no sub-centre: ecCodes' local tables of sub-centre 0 are its own.
        (dict(local_version=1, edition=2),
         [f"descriptor 048001 needs local tables version 1 of centre {centre} sub-centre 0 "
          "(master table version 38), which were not found; give a definitions tree that has "
          f"them (definitions=, or $ECCODES_DEFINITION_PATH); searched:\n  local tables "
          f"1/{centre}/0 of the bundled tables" for centre in (7, 8)]),
    ],
    ids=["local-version-0", "edition-3-local-version-0", "edition-2"],
)
def test_missing_local_tables_name_each_messages_own_centre(fields, reasons, bundled_only):
    reader = quorvel.read(concat(local_message(7, 3, **fields), local_message(8, 4, **fields)),
                          errors="skip")
    assert list(reader) == []
    assert [error.reason for error in reader.skipped] == reasons


def test_edition2_finds_the_local_tables_of_sub_centre_0(bundled_only):
    # ECMWF's local tables version 1 (bufr/tables/0/local/1/98/0) have 001192.
    old, new = (build_message([1192, 1001], Bits().append(3, 8).append(7, 7), edition=edition,
                              centre=98, local_version=1) for edition in (2, 4))
    (theirs,) = quorvel.read(new)
    (ours,) = quorvel.read(old)
    assert ours.columns() == theirs.columns()
    assert ours.columns().names[0] == "MODEL VERSION NUMBER"


# ---------------------------------------------------------------------------------------------
# The order of the sources.


def write_tree(root: Path, version: int, name: str, local: dict[str, str] | None = None) -> Path:
    master = root / "bufr" / "tables" / "0" / "wmo" / str(version)
    master.mkdir(parents=True)
    (master / "element.table").write_text(f"001001|blockNumber|long|{name}|Numeric|0|0|7\n")
    (master / "sequence.def").write_text("")
    for key, elements in (local or {}).items():
        directory = root / "bufr" / "tables" / "0" / "local" / key
        directory.mkdir(parents=True)
        (directory / "element.table").write_text(elements)
    return root


def test_eccodes_definition_path_comes_before_the_bundled_tables(monkeypatch, tmp_path):
    monkeypatch.delenv(_tables.SEARCH_VARIABLE, raising=False)
    monkeypatch.setenv("ECCODES_DEFINITION_PATH", str(write_tree(tmp_path, 44, "FROM THE TREE")))
    new, known = quorvel.read(concat(station(1, 44), station(2, 38)))
    assert (new.records[0][0].name, new.header.master_tables_version_used) == ("FROM THE TREE", 44)
    assert (known.records[0][0].name, known.header.master_tables_version_used) == (
        "WMO BLOCK NUMBER", 38)


def test_the_machines_trees_are_searched_only_when_asked(monkeypatch, tmp_path):
    tree = write_tree(tmp_path / "system", 38, "SYSTEM",
                      {"1/200/0": "048001|localThing|long|LOCAL THING|Numeric|0|0|7\n"})
    monkeypatch.delenv(_tables.SEARCH_VARIABLE, raising=False)
    monkeypatch.delenv("ECCODES_DEFINITION_PATH", raising=False)
    monkeypatch.delenv(_tables.SYSTEM_TABLES_VARIABLE, raising=False)
    monkeypatch.setattr(_tables, "definition_search_path", lambda: [str(tree)])
    data = build_message([48001], data=Bits().append(7, 7), local_version=1, centre=200)
    reader = quorvel.read(data, errors="skip")
    assert list(reader) == []
    assert [e.reason.split(";")[0] for e in reader.skipped] == [
        "descriptor 048001 needs local tables version 1 of centre 200 sub-centre 0 (master "
        "table version 38), which were not found"]
    for asked in ({"system_tables": True}, {}):
        if not asked:
            monkeypatch.setenv(_tables.SYSTEM_TABLES_VARIABLE, "1")
        (message,) = quorvel.read(data, **asked)
        assert message.records[0][0][1:4] == ("LOCAL THING", "Numeric", 7.0)
    # Messages without local tables still decode with the bundled tables first.
    (plain,) = quorvel.read(station(3), system_tables=True)
    assert plain.records[0][0].name == "WMO BLOCK NUMBER"


def test_an_empty_search_variable_keeps_the_bundled_tables(monkeypatch):
    monkeypatch.setenv(_tables.SEARCH_VARIABLE, "")
    monkeypatch.setenv("ECCODES_DEFINITION_PATH", str(DEFINITIONS))
    cache = quorvel.TableCache(eager=True)
    assert cache.definitions is None
    (message,) = quorvel.read(station(9), tables=cache)
    assert message.values[0].raw_value == 9.0

"""Reading whole files, buffers and streams with quorvel.read: splitting, error reporting,
grouping by subset, records, DataFrames, arrays, table discovery and many files at once."""

from __future__ import annotations

import io
import math
import os
import pickle
import sys
from pathlib import Path

import numpy as np
import pytest

import quorvel
from bufr_builder import Bits, build_message, concat
from conftest import require
from quorvel import _quorvel, _tables
from quorvel._errors import data_reason
from quorvel._quorvel import _scan_message
from quorvel._split import split_buffer, split_stream

ELEMENTS = [
    "001001|WMOB|long|WMO BLOCK NUMBER|Numeric|0|0|7",
    "001015|STSN|string|STATION OR SITE NAME|CCITT IA5|0|0|32",
    "002001|TOST|table|TYPE OF STATION|CODE TABLE|0|0|2",
    "007004|PRLC|long|PRESSURE|Pa|-1|0|14",
    "012101|TMDB|double|TEMPERATURE/AIR TEMPERATURE|K|2|-27315|16",
    "031001|DRF|long|DELAYED DESCRIPTOR REPLICATION FACTOR|Numeric|0|0|8",
]


@pytest.fixture
def table_dir(tmp_path: Path) -> Path:
    directory = tmp_path / "tables"
    directory.mkdir()
    (directory / "element.table").write_text("\n".join(ELEMENTS) + "\n")
    (directory / "sequence.def").write_text('"300001" = [ 001001, 002001 ]\n')
    (directory / "codetables").mkdir()
    (directory / "codetables" / "2001.table").write_text("0 0 AUTOMATIC\n1 1 MANNED\n")
    return directory


@pytest.fixture
def tables(table_dir: Path) -> quorvel.TableSet:
    return quorvel.TableSet.from_eccodes(str(table_dir))


def station(block: int) -> bytes:
    return build_message(descriptors=[1001], data=Bits().append(block, 7))


# A sounding-like message: two subsets, each a station, a name, a delayed replication of
# (pressure, temperature) levels and a type of station; the subsets have 2 and 3 levels, so
# their lengths differ.
SOUNDING_LEVELS = [[(10000, 30000), (5000, None)], [(10000, 29000), (7000, 28500), (5000, 28000)]]


def sounding_message() -> bytes:
    bits = Bits()
    for number, subset in enumerate(SOUNDING_LEVELS, 1):
        bits.append(number, 7).chars(f"ST{number}", 32).append(len(subset), 8)
        for pressure, temperature in subset:
            bits.append(pressure, 14)
            bits.missing(16) if temperature is None else bits.append(temperature, 16)
        bits.append(number - 1, 2)
    return build_message(descriptors=[1001, 1015, 102000, 31001, 7004, 12101, 2001], data=bits,
                         subsets=2)


# ---------------------------------------------------------------------------------------------
# Splitting.

JUNK = b"\x00junk\xffBUF"  # ends in a partial marker, which must not confuse the search


@pytest.mark.parametrize(
    ("parts", "offsets"),
    [
        ([JUNK, station(1), JUNK, station(2), JUNK], [len(JUNK), 2 * len(JUNK) + len(station(1))]),
        ([station(1), station(2)], [0, len(station(1))]),
        ([b"no marker at all"], []),
        ([b""], []),
        ([b"BUF"], []),
    ],
    ids=["junk-around", "back-to-back", "no-marker", "empty", "partial-marker"],
)
def test_messages_are_found_where_their_markers_are(parts, offsets, tables):
    data = concat(*parts)
    messages = list(quorvel.read(data, tables=tables))
    assert [m.offset for m in messages] == offsets
    assert [m.index for m in messages] == list(range(len(offsets)))
    assert [repr(m.bufr) for m in messages] == [repr(m) for m in quorvel.parse_all_bytes(data)]
    for message in messages:
        assert data[message.offset : message.offset + message.bufr.total_length] == message.data


def test_a_marker_inside_a_message_is_not_a_new_message(tables):
    inner = build_message(descriptors=[1015], data=Bits().chars("BUFR"))
    messages = list(quorvel.read(concat(inner, station(3)), tables=tables))
    assert [m.offset for m in messages] == [0, len(inner)]
    assert messages[0].records == [[(1015, "STATION OR SITE NAME", "CCITT IA5", "BUFR", None)]]


TRUNCATED = concat(b"xx", station(1), b"BUFR\x00\x01\x00\x04")  # declares 256 octets
TOO_SHORT_AT_END = concat(station(1), b"BUFR\x00")
ZERO_LENGTH = concat(b"BUFR\x00\x00\x00\x04", station(2))
BAD_EDITION = concat(build_message(descriptors=[1001], data=Bits().append(1, 7), edition=1),
                     station(2))
CASES_WITH_ONE_BAD = [
    (TRUNCATED, 2 + len(station(1)),
     f"message is cut at offset {len(TRUNCATED)}: it declares 256 octets but the input ends 8 "
     "octets after its start"),
    (TOO_SHORT_AT_END, len(station(1)), "message is too short to be BUFR"),
    (ZERO_LENGTH, 0, "message is too short to be BUFR"),
    (BAD_EDITION, 0, "unsupported BUFR edition 1; editions 2 to 4 are implemented"),
]
BAD_IDS = ["truncated-last", "marker-near-end", "zero-length", "edition-1"]


@pytest.mark.parametrize(("data", "offset", "reason"), CASES_WITH_ONE_BAD, ids=BAD_IDS)
def test_a_bad_message_raises_with_its_offset(data, offset, reason, tables):
    with pytest.raises(quorvel.MessageError) as info:
        list(quorvel.read(data, tables=tables))
    assert str(info.value) == f"message at offset {offset}: {reason}"
    assert (info.value.offset, info.value.reason) == (offset, reason)
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize(("data", "offset", "reason"), CASES_WITH_ONE_BAD, ids=BAD_IDS)
def test_a_bad_message_is_skipped_and_reported_on_request(data, offset, reason, tables):
    reader = quorvel.read(data, tables=tables, errors="skip")
    blocks = [m.values[0].raw_value for m in reader]
    assert blocks in ([1.0], [2.0])
    assert [(e.offset, e.reason) for e in reader.skipped] == [(offset, reason)]


def test_skipping_a_truncated_message_still_finds_a_whole_one_inside_it(tables):
    # A damaged length must not hide the messages after it.
    data = concat(b"BUFR\x00\xff\xff\x04", station(5))
    reader = quorvel.read(data, tables=tables, errors="skip")
    assert [m.offset for m in reader] == [8]
    assert [e.reason for e in reader.skipped] == [
        f"message is cut at offset {len(data)}: it declares 65535 octets but the input ends "
        f"{len(data)} octets after its start"]


SPLIT_INPUTS = {
    "junk-around": concat(JUNK, station(1), JUNK, station(2), JUNK),
    "truncated-last": TRUNCATED,
    "marker-near-end": TOO_SHORT_AT_END,
    "zero-length": ZERO_LENGTH,
    "markers-only": b"BUFRBUFRBUFR\x00\x00\x00\x00",
    "short-declared": concat(b"BUFR\x00\x00\x03", b"\x04" * 9, station(4)),
}


@pytest.mark.parametrize("chunk", [1, 2, 3, 5, 64, 1 << 20])
@pytest.mark.parametrize("name", list(SPLIT_INPUTS))
def test_stream_splitting_agrees_with_buffer_splitting_at_any_chunk_size(name, chunk):
    data = SPLIT_INPUTS[name]
    assert list(split_stream(io.BytesIO(data).read, chunk)) == list(split_buffer(data))


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda: _scan_message("BUFR", 0), TypeError,
         "argument 'data': 'str' object cannot be cast as 'bytes-like object'"),
        (lambda: _scan_message(b"BUFR", -1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: _scan_message(b"BUFR", 1.0), TypeError,
         "argument 'position': 'float' object cannot be interpreted as an integer"),
    ],
    ids=["str-data", "negative-position", "float-position"],
)
def test_the_compiled_scan_refuses_bad_arguments(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


def test_the_compiled_scan_reads_any_buffer_from_any_position():
    data = concat(JUNK, station(1))
    whole = (len(JUNK), len(station(1)), len(data), None)
    assert _scan_message(bytearray(data), 0) == whole
    assert _scan_message(memoryview(data), len(JUNK)) == whole
    assert _scan_message(data, len(JUNK) + 1) is None
    assert _scan_message(data, 1 << 62) is None


def _scrambled_inputs(count: int) -> list[bytes]:
    """Buffers of whole, cut and damaged messages, junk and stray markers, from a fixed seed."""
    import random

    rng = random.Random(20240215)
    whole = [station(1), sounding_message(), build_message(descriptors=[1015],
                                                           data=Bits().chars("BUFR"))]
    buffers = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(0, 6)):
            choice = rng.random()
            message = rng.choice(whole)
            if choice < 0.4:
                parts.append(message)
            elif choice < 0.55:
                parts.append(message[: rng.randint(0, len(message))])
            elif choice < 0.75:
                damaged = bytearray(message)
                damaged[rng.randrange(len(damaged))] = rng.randrange(256)
                parts.append(bytes(damaged))
            elif choice < 0.85:
                parts.append(b"BUFR" + rng.randbytes(rng.randint(0, 9)))
            else:
                parts.append(rng.randbytes(rng.randint(0, 20)))
        buffers.append(b"".join(parts))
    return buffers


def test_damaged_input_never_escapes_the_error_report(tables):
    for data in _scrambled_inputs(200):
        pieces = list(split_buffer(data))
        for chunk in (1, 7, 4096):
            assert list(split_stream(io.BytesIO(data).read, chunk)) == pieces
        reader = quorvel.read(data, tables=tables, errors="skip")
        messages = list(reader)
        assert len(messages) + len(reader.skipped) == len(pieces)
        for message in messages:
            assert sum(len(s) for s in message.records) == len(message.values)


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview", "str-path", "pathlib",
                                  "file", "unseekable"])
def test_every_kind_of_source_reads_the_same(kind, tmp_path, tables):
    data = concat(JUNK, station(1), JUNK, station(2))
    path = tmp_path / "two.bufr"
    path.write_bytes(data)

    class Pipe(io.RawIOBase):
        def __init__(self) -> None:
            self._data = io.BytesIO(data)

        def readable(self) -> bool:
            return True

        def readinto(self, buffer) -> int:  # type: ignore[override]
            chunk = self._data.read(min(len(buffer), 3))
            buffer[: len(chunk)] = chunk
            return len(chunk)

    sources = {
        "bytes": lambda: data,
        "bytearray": lambda: bytearray(data),
        "memoryview": lambda: memoryview(data),
        "str-path": lambda: str(path),
        "pathlib": lambda: path,
        "file": lambda: open(path, "rb"),  # noqa: SIM115
        "unseekable": lambda: Pipe(),
    }
    source = sources[kind]()
    messages = list(quorvel.read(source, tables=tables))
    assert [(m.offset, m.values[0].raw_value) for m in messages] == [
        (len(JUNK), 1.0), (2 * len(JUNK) + len(station(1)), 2.0)]
    assert messages[0].source == (str(path) if "path" in kind else getattr(source, "name", None))
    if kind == "file":
        source.close()


@pytest.mark.parametrize(
    ("source", "options", "error"),
    [
        (12, {}, TypeError),
        (io.StringIO("BUFR"), {}, TypeError),
        (b"", {"errors": "ignore"}, ValueError),
        (b"", {"tables_dir": "a", "definitions": "b"}, TypeError),
        (b"", {"tables": "not a table set"}, TypeError),
        ("/no/such/file.bufr", {}, FileNotFoundError),
    ],
    ids=["int", "text-stream", "unknown-errors", "two-table-sources", "tables-not-tableset",
         "missing-file"],
)
def test_bad_arguments_are_refused(source, options, error, tables):
    if "tables" not in options and "tables_dir" not in options:
        options = {**options, "tables": tables}
    with pytest.raises(error):
        list(quorvel.read(source, **options))


def test_a_path_is_closed_when_the_reader_is_done(tmp_path, tables):
    path = tmp_path / "one.bufr"
    path.write_bytes(concat(station(1), station(2)))
    with quorvel.read(path, tables=tables) as reader:
        next(reader)
        opened = reader._opened
        assert opened is not None and not opened.closed
    assert opened.closed
    exhausted = quorvel.read(path, tables=tables)
    list(exhausted)
    assert exhausted._opened is None


# ---------------------------------------------------------------------------------------------
# Subsets, records, DataFrames and arrays.


def test_uncompressed_subsets_of_different_lengths_are_separated(tables):
    (message,) = quorvel.read(sounding_message(), tables=tables)
    lengths = [3 + 2 * 2 + 1, 3 + 2 * 3 + 1]
    assert message.subset_lengths() == lengths
    assert [len(s) for s in message.subsets] == lengths
    assert [v for s in message.subsets for v in s] == message.values
    assert [s[0].raw_value for s in message.subsets] == [1.0, 2.0]
    assert [s[-1].raw_meaning for s in message.subsets] == ["AUTOMATIC", "MANNED"]


def test_compressed_subsets_take_one_value_of_each_column(tables):
    data = Bits().compressed(0, 7, [4, 5, 6]).compressed(27000, 16, [315, None, 15])
    message = build_message(descriptors=[1001, 12101], data=data, subsets=3, compressed=True)
    (decoded,) = quorvel.read(message, tables=tables)
    assert [[v.raw_value for v in s] for s in decoded.subsets] == [
        [4.0, pytest.approx(0.0)], [5.0, None], [6.0, pytest.approx(-3.0)]]


def test_a_message_without_subsets_has_none(tables):
    (message,) = quorvel.read(build_message(descriptors=[1001], subsets=0), tables=tables)
    assert (message.values, message.subsets, message.records) == ([], [], [])


def test_records_carry_unit_value_and_meaning(tables):
    (message,) = quorvel.read(sounding_message(), tables=tables)
    first = message.records[0]
    assert first == [
        (1001, "WMO BLOCK NUMBER", "Numeric", 1.0, None),
        (1015, "STATION OR SITE NAME", "CCITT IA5", "ST1", None),
        (31001, "DELAYED DESCRIPTOR REPLICATION FACTOR", "Numeric", 2.0, None),
        (7004, "PRESSURE", "Pa", 100000.0, None),
        (12101, "TEMPERATURE/AIR TEMPERATURE", "K", pytest.approx(26.85), None),
        (7004, "PRESSURE", "Pa", 50000.0, None),
        (12101, "TEMPERATURE/AIR TEMPERATURE", "K", None, None),
        (2001, "TYPE OF STATION", "CODE TABLE", 0.0, "AUTOMATIC"),
    ]
    assert isinstance(first[0], quorvel.Record) and first[0].unit == "Numeric"


def test_a_missing_text_has_no_value(tables):
    message = build_message(descriptors=[1015], data=Bits().missing(32))
    (decoded,) = quorvel.read(message, tables=tables)
    assert decoded.values[0].raw_value is not None  # the decoder's text numbering
    assert decoded.records == [[(1015, "STATION OR SITE NAME", "CCITT IA5", None, None)]]


def test_operator_markers_have_no_unit(tables):
    message = build_message(descriptors=[222000], data=b"")
    (decoded,) = quorvel.read(message, tables=tables)
    assert decoded.records == [[(222000, "operator", "", 0.0, None)]]


def _plain(column) -> list[object]:
    """A column's cells with None for whatever marks a missing cell (None, NaN, pd.NA)."""
    return [None if cell is None or cell != cell else cell for cell in column.tolist()]


def test_dataframe_has_one_typed_row_per_value_in_order(tables):
    data = concat(sounding_message(), station(9))
    messages = list(quorvel.read(data, tables=tables))
    frame = quorvel.to_dataframe(messages, details=True)
    assert list(frame.columns) == ["message", "offset", "subset", "position", "descriptor",
                                   "name", "unit", "value", "text", "meaning"]
    # Without details the same rows lack the columns that follow from the others.
    lean = quorvel.to_dataframe(messages)
    assert list(lean.columns) == ["message", "subset", "descriptor", "value", "text", "meaning"]
    assert lean.equals(frame[lean.columns])
    flat = [(i, s, p, r) for i, m in enumerate(messages)
            for s, rs in enumerate(m.records, 1) for p, r in enumerate(rs)]
    assert frame["message"].tolist() == [i for i, _, _, _ in flat]
    assert frame["subset"].tolist() == [s for _, s, _, _ in flat]
    assert frame["position"].tolist() == [p for _, _, p, _ in flat]
    assert frame["offset"].tolist() == [messages[i].offset for i, _, _, _ in flat]
    records = [r for _, _, _, r in flat]
    assert frame["descriptor"].tolist() == [r.descriptor for r in records]
    assert _plain(frame["name"]) == [r.name for r in records]
    assert _plain(frame["unit"]) == [r.unit for r in records]
    assert _plain(frame["meaning"]) == [r.meaning for r in records]
    # Numbers and texts each in a column of their own type.
    assert _plain(frame["value"]) == [None if isinstance(r.value, str) else r.value
                                      for r in records]
    assert _plain(frame["text"]) == [r.value if isinstance(r.value, str) else None
                                     for r in records]
    assert frame["value"].dtype == np.float64 and frame["descriptor"].dtype == np.int32
    # Repeated temperatures of one subset stay apart, by position.
    temperatures = frame[(frame["descriptor"] == 12101) & (frame["subset"] == 2)]
    assert temperatures["position"].tolist() == [4, 6, 8]
    assert messages[1].to_dataframe()["value"].tolist() == [9.0]


def test_dataframe_of_nothing_has_the_columns():
    frame = quorvel.to_dataframe([])
    assert len(frame) == 0 and "value" in frame.columns


@pytest.mark.parametrize(
    ("descriptor", "occurrence", "expected"),
    [
        (12101, 0, [26.85, 16.85]),
        ("012101", -1, [math.nan, 6.85]),
        (12101, 2, [math.nan, 6.85]),
        (7004, None, [[100000.0, 50000.0, math.nan], [100000.0, 70000.0, 50000.0]]),
        (1001, 0, [1.0, 2.0]),
        (5001, 0, [math.nan, math.nan]),
        (5001, None, np.empty((2, 0))),
    ],
    ids=["first", "last", "third", "all-2d", "once", "absent", "absent-2d"],
)
def test_arrays_of_one_descriptor_across_subsets(descriptor, occurrence, expected, tables):
    (message,) = quorvel.read(sounding_message(), tables=tables)
    array = message.array(descriptor, occurrence)
    assert array.dtype == np.float64
    np.testing.assert_allclose(array, np.asarray(expected, dtype=float), equal_nan=True)


def test_text_arrays_hold_str_and_none(tables):
    named = build_message(descriptors=[1015], data=Bits().chars("AB", 32).missing(32), subsets=2)
    array = quorvel.to_array(quorvel.read(named, tables=tables), 1015)
    assert array.dtype == object and array.tolist() == ["AB", None]


@pytest.mark.parametrize("descriptor", ["12101", "abcdef", 400000, -1, True],
                         ids=["five-digits", "letters", "too-big", "negative", "bool"])
def test_arrays_refuse_what_is_not_a_descriptor(descriptor, tables):
    (message,) = quorvel.read(station(1), tables=tables)
    with pytest.raises((TypeError, ValueError)):
        message.array(descriptor)


def test_frozen_messages_pickle_with_their_records(tables):
    (message,) = quorvel.read(sounding_message(), tables=tables)
    frozen = message.freeze()
    again = pickle.loads(pickle.dumps(frozen))
    assert again == frozen
    assert again.records == message.records
    assert again.header.number_of_subsets == 2 and again.header.unexpanded_descriptors[0] == 1001
    bufr = message.bufr
    assert again.header.typical_time == (
        f"{bufr.typical_year:04}-{bufr.typical_month:02}-{bufr.typical_day:02}T"
        f"{bufr.typical_hour:02}:{bufr.typical_minute:02}:{bufr.typical_second:02}")
    np.testing.assert_array_equal(again.array(1001), message.array(1001))


@pytest.mark.parametrize(("source", "text"), [("f.bufr", "f.bufr: message at offset 12: bad"),
                                              (None, "message at offset 12: bad")],
                         ids=["path", "buffer"])
def test_message_error_names_its_source_and_pickles_with_its_fields(source, text):
    error = quorvel.MessageError(12, "bad", source, 3)
    again = pickle.loads(pickle.dumps(error))
    assert (again.offset, again.reason, again.source, again.index, str(again)) == (
        12, "bad", source, 3, text)


def test_a_short_section_4_is_not_reported_as_a_table_error(tables, tmp_path):
    # Block number 7 bits, station name 32 octets: one octet of data is far too few.
    path = tmp_path / "short.bufr"
    path.write_bytes(build_message(descriptors=[1001, 1015], data=b"\x00"))
    with pytest.raises(quorvel.MessageError) as info:
        list(quorvel.read(path, tables=tables))
    assert info.value.reason.startswith("not enough bits while reading section 4 ")
    assert str(info.value) == f"{path}: message at offset 0: {info.value.reason}"


def test_to_array_without_numpy_says_what_to_install(tables, monkeypatch):
    message = next(quorvel.read(station(1), tables=tables))
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(ImportError, match=r"^to_array needs NumPy: pip install numpy$"):
        message.array(1001)


# ---------------------------------------------------------------------------------------------
# Tables.


def test_search_path_honours_the_environment(monkeypatch, tmp_path):
    monkeypatch.delenv(_tables.SEARCH_VARIABLE, raising=False)
    # A loaded binding adds the path its library uses, which other tests may have set.
    monkeypatch.delitem(sys.modules, "gribapi", raising=False)
    monkeypatch.setenv("ECCODES_DEFINITION_PATH", f"{tmp_path / 'a'}{os.pathsep}{tmp_path / 'b'}")
    monkeypatch.setenv("CONDA_PREFIX", str(tmp_path / "conda"))
    places = quorvel.definition_search_path()
    assert places[:2] == [str(tmp_path / "a"), str(tmp_path / "b")]
    assert str(tmp_path / "conda" / "share" / "eccodes" / "definitions") in places
    assert places[-2:] == ["/usr/local/share/eccodes/definitions",
                           "/usr/share/eccodes/definitions"]
    assert not any(p.startswith("/MEMFS") for p in places)


def test_the_first_definitions_root_found_is_used(monkeypatch, tmp_path):
    empty, real = tmp_path / "empty", tmp_path / "real"
    empty.mkdir()
    (real / "bufr" / "tables").mkdir(parents=True)
    monkeypatch.setenv(_tables.SEARCH_VARIABLE, os.pathsep.join([str(empty), str(real)]))
    assert quorvel.find_definitions() == str(real)


def test_no_tables_found_lists_the_places_searched(monkeypatch, tmp_path):
    # Only an install that lost its bundled tables and has no other tables gets here.
    monkeypatch.setenv(_tables.SEARCH_VARIABLE, str(tmp_path / "nothing"))
    monkeypatch.setattr(_tables, "BUNDLED_TABLES", tmp_path / "absent.bin")
    with pytest.raises(quorvel.TablesNotFoundError) as info:
        quorvel.read(station(1))
    assert info.value.searched == [str(tmp_path / "nothing"), str(tmp_path / "absent.bin")]
    assert str(tmp_path / "nothing") in str(info.value)
    assert isinstance(info.value, FileNotFoundError)
    # Without decoding no tables are needed.
    assert [m.offset for m in quorvel.read(station(1), decode=False)] == [0]


@pytest.mark.parametrize(
    ("option", "text"),
    [
        ("tables_dir", "table directory not found: .*absent; an ecCodes table directory holds "
                       "element.table and sequence.def"),
        ("wmo_tables", "WMO CSV tables not found: .*absent; give the directory holding "),
        ("definitions", "not an ecCodes definitions root"),
    ],
)
def test_given_tables_that_do_not_exist_are_refused_at_once(option, text, tmp_path):
    with pytest.raises(quorvel.TablesError, match=text):
        quorvel.read(station(1), **{option: tmp_path / "absent"})


def test_a_broken_table_directory_names_its_failure(tmp_path):
    (tmp_path / "element.table").write_text("abcdef|X|long|NAME|Numeric|0|0|7\n")
    (tmp_path / "sequence.def").write_text("")
    text = r"^cannot load table directory .*: csv/table parse error: bad descriptor code"
    with pytest.raises(quorvel.TablesError, match=text):
        quorvel.read(station(1), tables_dir=tmp_path)


@pytest.fixture
def table_loads(monkeypatch) -> list[tuple[tuple[int, ...], int]]:
    """The table numbers and the master version loaded of every TableSet the package loads
    from definitions, in order."""
    loads: list[tuple[tuple[int, ...], int]] = []
    real = quorvel.TableSet

    class Counting:
        @staticmethod
        def from_definitions(path, message, master_version=None):
            loads.append((_tables.table_key(message), master_version))
            return real.from_definitions(path, message, master_version)

    monkeypatch.setattr(_tables, "TableSet", Counting)
    return loads


def test_tables_load_once_per_table_numbers(table_loads, definitions_root):
    loads = table_loads
    v33 = {"master_version": 33}
    data = concat(
        build_message(descriptors=[1001], data=Bits().append(1, 7), **v33),
        build_message(descriptors=[1001], data=Bits().append(2, 7), centre=98, **v33),
        build_message(descriptors=[1001], data=Bits().append(3, 7), master_version=32),
        build_message(descriptors=[1001], data=Bits().append(4, 7), **v33),
        build_message(descriptors=[1001], data=Bits().append(5, 7), master_version=99),
        build_message(descriptors=[1001], data=Bits().append(6, 7), master_version=99),
    )
    reader = quorvel.read(data, definitions=definitions_root, errors="skip")
    with pytest.warns(quorvel.TableVersionWarning) as caught:
        assert [m.values[0].raw_value for m in reader] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    # Local version 0: the centre does not choose tables, so v33 loads once for both centres;
    # version 99, newer than the tree's newest, loads that one once and warns once.
    assert loads == [((0, 33, 0, 0, 0), 33), ((0, 32, 0, 0, 0), 32), ((0, 99, 0, 0, 0), 39)]
    assert [str(w.message) for w in caught] == [
        "master table version 99 is not available; messages that declare it decode with "
        "version 39"]
    assert reader.skipped == []


def test_wmo_csv_tables_decode_without_meanings(wmo_tables_dir):
    (message,) = quorvel.read(station(7), wmo_tables=wmo_tables_dir)
    assert message.records == [[(1001, message.records[0][0].name, "Numeric", 7.0, None)]]


# ---------------------------------------------------------------------------------------------
# The corpus, whole files at once.


def _alone(data: bytes, definitions: Path, loaded: dict) -> str | list[str]:
    """What the compiled module says of one message on its own: its values or its error."""
    try:
        message = quorvel.parse_bytes(data)
        key = _tables.table_key(message)
        if key not in loaded:
            try:
                loaded[key] = quorvel.TableSet.from_definitions(str(definitions), message)
            except ValueError as error:
                loaded[key] = error
        if isinstance(loaded[key], ValueError):
            raise loaded[key]
        tables = loaded[key]
    except ValueError as error:
        return str(error)
    try:
        return [repr(v) for v in quorvel.decode_values_with_tables(data, tables)]
    except ValueError as error:
        # The package does not label a failure of the data as a table error.
        return data_reason(str(error))


@pytest.mark.slow
def test_every_corpus_file_reads_whole_as_its_messages_decode_alone(corpus_files,
                                                                    definitions_root):
    loaded: dict = {}
    for path in corpus_files:
        data = path.read_bytes()
        reader = quorvel.read(path, definitions=definitions_root, errors="skip")
        decoded = {m.offset: m for m in reader}
        failed = {e.offset: e for e in reader.skipped}
        pieces = list(split_buffer(data))
        assert len(decoded) + len(failed) == len(pieces), path
        for piece in pieces:
            if piece.data is None:
                assert failed[piece.offset].reason == piece.error
                continue
            alone = _alone(piece.data, definitions_root, loaded)
            if isinstance(alone, str):
                assert failed[piece.offset].reason == alone, (path, piece.offset)
                continue
            message = decoded[piece.offset]
            assert [repr(v) for v in message.values] == alone, (path, piece.offset)
            assert len(message.subsets) == message.bufr.number_of_subsets
            assert [v for s in message.subsets for v in s] == message.values
            assert [len(s) for s in message.records] == [len(s) for s in message.subsets]


def test_corpus_records_and_dataframes_agree_with_the_flat_values(corpus_dir, definitions_root):
    names = ["A_ISMD02LIIB201200_C_EDZW_20220320120604_11413047.bin",
             "A_IOBX18CWAO151752_C_EDZW_20240215180405_26717559.bin"]
    paths = [corpus_dir / name for name in names if (corpus_dir / name).exists()]
    if not paths:
        pytest.skip("the multi-subset corpus files are absent")
    for path in paths:
        messages = list(quorvel.read(path, definitions=definitions_root))
        frame = quorvel.to_dataframe(messages)
        flat = [v for m in messages for v in m.values]
        assert len(frame) == len(flat)
        assert frame["descriptor"].tolist() == [v.descriptor for v in flat]
        assert _plain(frame["text"]) == [v.raw_text for v in flat]
        assert _plain(frame["value"]) == [v.raw_value if v.raw is not None else None
                                          for v in flat]
        assert _plain(frame["meaning"]) == [v.raw_meaning for v in flat]
        subset_sizes = frame.groupby(["message", "subset"]).size().tolist()
        assert subset_sizes == [len(s) for m in messages for s in m.subsets]
        assert quorvel.read_table(path, definitions=definitions_root).to_pylist() == (
            quorvel.to_table(messages).to_pylist())


# ---------------------------------------------------------------------------------------------
# Many files.


@pytest.fixture
def small_files(tmp_path: Path) -> list[Path]:
    files = []
    for number in range(4):
        path = tmp_path / f"f{number}.bufr"
        path.write_bytes(concat(station(number), JUNK, station(number + 10)))
        files.append(path)
    return files


@pytest.mark.parametrize("processes", [1, 2], ids=["in-process", "pool"])
def test_many_files_decode_to_the_same_records_as_one_by_one(processes, small_files, table_dir,
                                                            tables):
    results = list(quorvel.read_many(small_files, processes, tables_dir=table_dir))
    assert [r.path for r in results] == [str(p) for p in small_files]
    for path, result in zip(small_files, results):
        expected = [m.freeze() for m in quorvel.read(path, tables=tables)]
        assert result.table.equals(quorvel.read_table(path, tables=tables, details=True))
        assert result.messages == expected
        assert result.skipped == []
        assert tuple(result) == (result.path, result.messages, result.skipped)


def test_many_files_raise_or_skip_a_bad_message(small_files, table_dir):
    small_files[2].write_bytes(concat(station(1), b"BUFR\x00\x01\x00"))
    with pytest.raises(quorvel.MessageError) as info:
        list(quorvel.read_many(small_files, 2, tables_dir=table_dir))
    assert info.value.source == str(small_files[2])
    assert info.value.offset == len(station(1))
    results = list(quorvel.read_many(small_files, 2, tables_dir=table_dir, errors="skip"))
    assert [len(r.messages) for r in results] == [2, 2, 1, 2]
    assert [e.offset for e in results[2].skipped] == [len(station(1))]


def test_many_files_check_tables_before_any_work(monkeypatch, tmp_path, small_files):
    monkeypatch.setenv(_tables.SEARCH_VARIABLE, "")
    monkeypatch.setattr(_tables, "BUNDLED_TABLES", tmp_path / "absent.bin")
    with pytest.raises(quorvel.TablesNotFoundError):
        quorvel.read_many(small_files)
    with pytest.raises(quorvel.TablesError):
        quorvel.read_many(small_files, tables_dir=tmp_path / "absent")


# ---------------------------------------------------------------------------------------------
# The compiled helper behind subsets and records.


def _decoded(data: bytes, tables: quorvel.TableSet) -> _quorvel._DecodedMessage:
    return _quorvel._decode_message(quorvel.parse_bytes(data), data, tables)


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda t: _quorvel._decode_message(quorvel.parse_bytes(station(1)),
                                            station(1).decode("latin-1"), t), TypeError,
         "argument 'data': 'str' object cannot be cast as 'bytes-like object'"),
        (lambda t: _decoded(station(1), "tables"), TypeError,  # type: ignore[arg-type]
         "argument 'tables': 'str' object cannot be cast as 'TableSet'"),
        (lambda t: _decoded(station(1), t).records(list), TypeError,
         "argument 'record': 'type' object cannot be cast as 'tuple subclass'"),
        (lambda t: _decoded(station(1), t).records(), TypeError, None),
        (lambda t: _quorvel._decode_message(quorvel.parse_bytes(station(1)), b"BUFR", t),
         ValueError, "data do not hold the section 4 of the message"),
        (lambda t: _decoded(build_message(descriptors=[5001], data=b"\0\0"), t), ValueError,
         "descriptor 005001 was not found in Table B"),
        (lambda t: _decoded(station(1), t).table(-1, 0, False), OverflowError, None),
        (lambda t: _quorvel._read_table(station(1), None, False, False), TypeError,
         "argument 'tables_for': 'NoneType' object cannot be cast as 'callable'"),
        (lambda t: _quorvel._read_table(station(1), lambda m: "tables", False, False),
         TypeError,
         "argument 'tables_for()': 'str' object cannot be cast as 'TableSet'"),
        (lambda t: _quorvel._read_table(station(1), lambda m: t, False, "001001"), TypeError,
         "argument 'rows': a str cannot be taken as a list of descriptor codes"),
        (lambda t: _quorvel._join_tables([(_decoded(station(1), t), 0)], False), TypeError,
         "argument 'parts': 'tuple' object cannot be cast as "
         "'list of (decoded message, index, offset)'"),
        (lambda t: _quorvel._join_tables([(t, 0, 0)], False), TypeError,
         "argument 'parts': 'TableSet' object cannot be cast as '_DecodedMessage'"),
        (lambda t: _quorvel._group_records(quorvel.Record, ([1], [1], ["n"], ["u"], [1.0], [])),
         ValueError, "columns differ in length: 1 descriptors, 0 meanings"),
        (lambda t: _quorvel._group_records(quorvel.Record, ([2], [1], ["n"], ["u"], [1.0], [None])),
         ValueError, "subset lengths do not add up to the columns"),
        (lambda t: _quorvel._group_records(quorvel.Record, ([0], [1], ["n"], ["u"], [1.0], [None])),
         ValueError, "subset lengths do not add up to the columns"),
        (lambda t: _quorvel._group_records(quorvel.Record, ([-1, 2], [1], ["n"], ["u"], [1.0],
                                                            [None])),
         ValueError, "subset lengths do not add up to the columns"),
        (lambda t: _quorvel._group_records(quorvel.Record, ([1], (1,), ["n"], ["u"], [1.0],
                                                            [None])),
         TypeError, "argument 'descriptors': 'tuple' object cannot be cast as 'list'"),
    ],
    ids=["str-data", "not-tables", "not-a-tuple-type", "missing-argument", "short-data",
         "missing-element", "negative-index", "chooser-not-callable", "chooser-gives-str",
         "rows-a-str",
         "join-short-part", "join-not-decoded",
         "short-column", "lengths-too-long", "lengths-too-short", "negative-length",
         "column-not-a-list"],
)
def test_the_private_entry_points_refuse_and_fail_as_the_decoder_does(call, error, text, tables):
    with pytest.raises(error) as info:
        call(tables)
    if text is not None:
        assert str(info.value) == text


def test_records_are_plain_tuples_the_collector_need_not_track(tables):
    import gc

    (message,) = quorvel.read(sounding_message(), tables=tables)
    record = message.records[1][3]
    assert type(record) is quorvel.Record and record == (7004, "PRESSURE", "Pa", 100000.0, None)
    assert not gc.is_tracked(record)


def test_records_rebuilt_from_columns_equal_the_decoded_ones(tables):
    import gc

    (message,) = quorvel.read(sounding_message(), tables=tables)
    frozen = pickle.loads(pickle.dumps(message.freeze()))
    assert frozen.records == message.records
    assert not gc.is_tracked(frozen.records[0][0])
    # A field that can hold references keeps its record visible to the collector.
    holder: list[object] = []
    (row,), = _quorvel._group_records(quorvel.Record, ([1], [1], ["n"], ["u"], [holder], [None]))
    assert row.value is holder and gc.is_tracked(row)
    with pytest.raises(AttributeError):
        frozen.index = 3  # type: ignore[misc]


def test_a_table_cache_shared_by_reads_loads_each_table_set_once(table_loads, definitions_root):
    loads = table_loads
    cache = quorvel.TableCache(definitions=definitions_root)
    for block in (1, 2, 3):
        (message,) = quorvel.read(station(block), tables=cache)
        assert message.values[0].raw_value == block
    assert len(loads) == 1
    with pytest.raises(TypeError):
        quorvel.read(station(1), tables=cache, tables_dir=definitions_root)


def test_a_loaded_binding_adds_its_definitions_unless_they_live_in_memory(monkeypatch, tmp_path):
    monkeypatch.delenv(_tables.SEARCH_VARIABLE, raising=False)
    for reported, added in [(str(tmp_path / "defs"), True), ("/MEMFS/definitions", False)]:
        binding = type(sys)("gribapi")
        binding.codes_definition_path = lambda r=reported: r  # type: ignore[attr-defined]
        monkeypatch.setitem(sys.modules, "gribapi", binding)
        assert (reported in quorvel.definition_search_path()) == added


@pytest.mark.parametrize("subsets", [1, 2], ids=["one-subset", "two-subsets"])
def test_compressed_subset_lengths_count_every_value(subsets, tables):
    data = Bits().compressed(0, 7, [4] * subsets).compressed(0, 7, [5] * subsets)
    message = build_message(descriptors=[1001, 1001], data=data, subsets=subsets, compressed=True)
    (decoded,) = quorvel.read(message, tables=tables)
    assert decoded.subset_lengths() == [2] * subsets
    assert [len(s) for s in decoded.records] == [2] * subsets


# ---------------------------------------------------------------------------------------------
# One decode per message, and tables of values.


def compressed_stations() -> bytes:
    # Three subsets of (block, name, type of station), compressed: a numeric column with
    # increments, a text column with a missing text, a code column with meanings.
    data = (Bits().compressed(1, 7, [0, 1, None]).compressed_chars(["AB", None, "CD"], 32)
            .compressed(0, 2, [0, 1, 0]))
    return build_message(descriptors=[1001, 1015, 2001], data=data, subsets=3, compressed=True)


def test_every_view_of_a_message_reads_its_one_decode(tables):
    before = _quorvel._decode_count()
    (message,) = quorvel.read(sounding_message(), tables=tables)
    assert _quorvel._decode_count() == before + 1
    message.values, message.subsets, message.records, message.subset_lengths()
    message.columns(), message.freeze(), message.table(), message.to_dataframe()
    message.array(12101), message.array(1015, None)
    assert _quorvel._decode_count() == before + 1
    quorvel.read_table(concat(sounding_message(), station(1)), tables=tables)
    assert _quorvel._decode_count() == before + 3


DETAILS = ("offset", "position", "name", "unit")


@pytest.mark.parametrize("details", [False, True], ids=["default", "details"])
def test_read_table_holds_every_value_of_every_message_in_order(tables, details):
    data = concat(JUNK, sounding_message(), station(9), JUNK, compressed_stations())
    messages = list(quorvel.read(data, tables=tables))
    table = quorvel.read_table(data, tables=tables, details=details)
    names = ["message", "offset", "subset", "position", "descriptor", "name", "unit", "value",
             "text", "meaning"]
    assert table.schema.names == [n for n in names if details or n not in DETAILS]
    rows = table.to_pylist()
    expected = [(m.index, m.offset, s, p, r) for m in messages
                for s, records in enumerate(m.records, 1) for p, r in enumerate(records)]
    assert len(rows) == len(expected)
    for row, (index, offset, subset, position, record) in zip(rows, expected):
        text = record.value if isinstance(record.value, str) else None
        number = None if record.unit == "CCITT IA5" else record.value
        full = {"message": index, "offset": offset, "subset": subset, "position": position,
                "descriptor": record.descriptor, "name": record.name, "unit": record.unit,
                "value": number, "text": text, "meaning": record.meaning}
        assert row == {k: v for k, v in full.items() if k in table.schema.names}
    # The per-message tables are the same rows, cut by message.
    assert quorvel.to_table(messages, details).to_pylist() == rows
    assert [m.table(details).num_rows for m in messages] == [len(m.values) for m in messages]
    frozen = [pickle.loads(pickle.dumps(m.freeze())) for m in messages]
    assert quorvel.to_table(frozen, details).to_pylist() == rows
    assert quorvel.to_table([], details).schema == table.schema


@pytest.mark.parametrize(("data", "offset", "reason"), CASES_WITH_ONE_BAD, ids=BAD_IDS)
def test_read_table_raises_or_skips_a_bad_message_as_read_does(data, offset, reason, tables):
    with pytest.raises(quorvel.MessageError) as info:
        quorvel.read_table(data, tables=tables)
    assert (info.value.offset, info.value.reason) == (offset, reason)
    reader = quorvel.read(data, tables=tables, errors="skip")
    indexes = [m.index for m in reader]
    skipped: list[quorvel.MessageError] = []
    table = quorvel.read_table(data, tables=tables, errors="skip", skipped=skipped)
    assert [(e.offset, e.reason, e.index) for e in skipped] == [
        (e.offset, e.reason, e.index) for e in reader.skipped]
    assert sorted(set(table.column("message").to_pylist())) == indexes


@pytest.mark.parametrize("details", [False, True], ids=["default", "details"])
def test_read_table_keeps_nothing_of_a_message_whose_data_run_out(tables, details):
    # The walk writes a message's rows as it reads them: one that fails after a few values,
    # one of them a code figure no other message has, must leave no row and no meaning.
    cut = build_message(descriptors=[1001, 2001, 12101], data=Bits().append(3, 7).append(2, 2))
    skipped: list[quorvel.MessageError] = []
    table = quorvel.read_table(concat(sounding_message(), cut, station(9)), tables=tables,
                               errors="skip", skipped=skipped, details=details)
    assert [(e.index, e.offset) for e in skipped] == [(1, len(sounding_message()))]
    assert skipped[0].reason == (
        "not enough bits while reading section 4 at bit 9 for width 16 (16 bits available)")
    alone = quorvel.read_table(concat(sounding_message(), station(9)), tables=tables,
                               details=details)
    assert set(table.column("message").to_pylist()) == {0, 2}
    unchanged = [n for n in alone.schema.names if n not in ("message", "offset")]
    assert table.select(unchanged).equals(alone.select(unchanged))
    assert table.column("meaning").chunks[-1].dictionary.equals(
        alone.column("meaning").chunks[-1].dictionary)


def test_read_table_reports_tables_a_message_cannot_have(definitions_root):
    unknown = build_message(descriptors=[1001], data=Bits().append(1, 7), master_version=250)
    data = concat(station(4), unknown, station(5))
    # Strict: no other version stands in for the one the message declares.
    strict = quorvel.TableCache(definitions=definitions_root, strict_tables=True)
    reader = quorvel.read(data, tables=strict, errors="skip")
    blocks = [m.values[0].raw_value for m in reader]
    skipped: list[quorvel.MessageError] = []
    table = quorvel.read_table(data, tables=strict, errors="skip", skipped=skipped)
    assert table.column("value").to_pylist() == blocks == [4.0, 5.0]
    assert [(e.offset, e.reason) for e in skipped] == [
        (e.offset, e.reason) for e in reader.skipped]
    assert len(skipped) == 1


def test_read_table_takes_every_kind_of_source(tmp_path, tables):
    data = concat(station(1), JUNK, station(2))
    path = tmp_path / "two.bufr"
    path.write_bytes(data)
    expected = quorvel.read_table(data, tables=tables)
    for source in (path, str(path), bytearray(data), memoryview(data), io.BytesIO(data)):
        assert quorvel.read_table(source, tables=tables).equals(expected)  # one dictionary each
    with pytest.raises(TypeError):
        quorvel.read_table(io.StringIO("BUFR"), tables=tables)
    with pytest.raises(ValueError):
        quorvel.read_table(data, tables=tables, errors="ignore")  # type: ignore[arg-type]
    assert quorvel.read_table(b"", tables=tables).num_rows == 0


def test_a_value_stream_is_handed_to_arrow_once(tables):
    import pyarrow as pa

    stream = _quorvel._decode_message(quorvel.parse_bytes(station(3)), station(3),
                                      tables).table(0, 0, False)
    assert stream.rows == 1 and pa.table(stream).column("value").to_pylist() == [3.0]
    with pytest.raises(ValueError, match="already handed to Arrow"):
        pa.table(stream)


def test_a_large_compressed_message_spans_table_chunks(corpus_dir, definitions_root):
    path = require(corpus_dir / "derived-ed4" / "ias1_240.bufr", "the ias1_240 corpus file")
    messages = list(quorvel.read(path, definitions=definitions_root))
    table = quorvel.read_table(path, definitions=definitions_root)
    assert table.column("value").num_chunks > 1
    values = [v for m in messages for v in m.values]
    assert table.num_rows == len(values)
    assert table.column("value").to_pylist() == [v.raw_value if v.raw is not None else None
                                                 for v in values]
    assert table.column("descriptor").to_pylist() == [v.descriptor for v in values]
    assert table.column("subset").to_pylist() == [
        s for m in messages for s, n in enumerate(m.subset_lengths(), 1) for _ in range(n)]
    # Every chunk carries the whole dictionary, so the column converts without unifying them.
    chunks = table.column("meaning").chunks
    assert all(chunk.dictionary.equals(chunks[-1].dictionary) for chunk in chunks)


@pytest.mark.parametrize("name", ["derived-ed4/ias1_240.bufr", "derived-ed4/magics-synop.bufr",
                                  "IUSK73_AMMC_040000.bufr"])
def test_a_read_of_some_descriptors_keeps_exactly_their_rows(name, corpus_dir, definitions_root):
    # A selection asks the decoder for the values of a few descriptors only; compressed columns
    # are then read one by one instead of laid out whole.
    import pyarrow as pa
    import pyarrow.compute as pc

    path = require(corpus_dir / name, f"the {name} corpus file")
    data = path.read_bytes()
    cache = quorvel.TableCache(definitions=definitions_root)
    full = pa.table(_quorvel._read_table(data, cache.for_message, True, False)[0])
    codes = [int(c) for c in pc.unique(full.column("descriptor")).to_numpy()[::7]]
    kept = pa.table(_quorvel._read_table(data, cache.for_message, True, [*codes, 999999])[0])
    wanted = full.filter(pc.is_in(full.column("descriptor"), pa.array(codes, pa.int32())))
    assert kept.num_rows == wanted.num_rows > 0
    assert kept.to_pylist() == wanted.to_pylist()


# ---------------------------------------------------------------------------------------------
# The compiled scan that cuts large files into blocks.


def _ends(*parts: bytes) -> list[int]:
    """Where split_buffer ends each message of the parts joined: -1 for a failure and for a
    message declaring less than section 0."""
    data = concat(*parts)
    return [-1 if piece.data is None or len(piece.data) < 8 else piece.offset + len(piece.data)
            for piece in split_buffer(data)]


@pytest.mark.parametrize(
    "parts",
    [(), (JUNK,), (station(1),), (station(1), JUNK, station(2), JUNK),
     (station(1), station(2)[:-5]), (station(1), b"BUFR\x00"),
     (b"BUFR\x00\x00\x00\x04", station(3)), (b"BUFR\x00\x00\x06\x04", station(3))],
    ids=["empty", "junk", "one", "junk-between", "cut-last", "too-short", "zero-length",
         "shorter-than-section-0"])
def test_scan_ends_where_the_split_does(parts):
    data = concat(*parts)
    ends = _quorvel._scan_ends(bytearray(data))
    assert ends == _ends(*parts)
    # Cut after any message that scanned whole, both pieces scan to the same messages.
    for at, end in enumerate(ends[:-1]):
        if end >= 0:
            tail = [e - end if e >= 0 else e for e in ends[at + 1:]]
            assert _quorvel._scan_ends(data[:end]) == ends[: at + 1]
            assert _quorvel._scan_ends(data[end:]) == tail


def test_a_local_element_announced_by_206_needs_no_local_tables():
    # A JMA wind profiler's 206008 then 025192: no local tables of centre 34 exist anywhere,
    # and none are needed, since 206008 gives the element's width.
    from bufr_builder import Bits, build_message

    data = Bits().append(0x5A, 8).append(42, 7)
    message = build_message([206008, 25192, 1001], data, centre=34, local_version=1)
    (read,) = quorvel.read(message)
    assert [(v.descriptor, v.name, v.data) for v in read.values] == [
        (25192, "unknown", 90.0), (1001, "WMO BLOCK NUMBER", 42.0)]

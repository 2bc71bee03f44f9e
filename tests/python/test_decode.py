"""The decode entry points and DecodedValue, on messages built in code and tables written to a
temporary directory."""

from pathlib import Path

import pytest

import quorvel
from bufr_builder import Bits, build_message, concat

ELEMENTS = [
    "001001|WMOB|long|WMO BLOCK NUMBER|Numeric|0|0|7",
    "001015|STSN|string|STATION OR SITE NAME|CCITT IA5|0|0|32",
    "002001|TOST|table|TYPE OF STATION|CODE TABLE|0|0|2",
    "012101|TMDB|double|TEMPERATURE/AIR TEMPERATURE|K|2|-27315|16",
    "031001|DRF|long|DELAYED DESCRIPTOR REPLICATION FACTOR|Numeric|0|0|8",
    "031031|DPI|long|DATA PRESENT INDICATOR|FLAG TABLE|0|0|1",
]
SEQUENCES = ['"300001" = [ 001001, 002001 ]']


@pytest.fixture
def table_dir(tmp_path: Path) -> Path:
    (tmp_path / "element.table").write_text("\n".join(ELEMENTS) + "\n")
    (tmp_path / "sequence.def").write_text("\n".join(SEQUENCES) + "\n")
    codetables = tmp_path / "codetables"
    codetables.mkdir()
    (codetables / "2001.table").write_text("0 0 AUTOMATIC\n1 1 MANNED\n3 3 MISSING VALUE\n")
    return tmp_path


@pytest.fixture
def tables(table_dir: Path) -> quorvel.TableSet:
    return quorvel.TableSet.from_eccodes(str(table_dir))


STATION = build_message(
    descriptors=[300001, 12101, 1015, 1015],
    data=Bits().append(6, 7).append(1, 2).missing(16).chars("AB  ").missing(32),
)


def test_values_carry_every_field(table_dir):
    values = quorvel.decode_values(STATION, str(table_dir))
    rows = [(v.descriptor, v.name, v.raw_value, v.raw, v.raw_text, v.raw_meaning, v.data) for v in values]
    assert rows == [
        (1001, "WMO BLOCK NUMBER", 6.0, 6, None, None, 6.0),
        (2001, "TYPE OF STATION", 1.0, 1, None, "MANNED", "MANNED"),
        (12101, "TEMPERATURE/AIR TEMPERATURE", None, 65535, None, None, None),
        (1015, "STATION OR SITE NAME", 1004.0, None, "AB", None, "AB"),
        # An all-0xFF text is absent, so data falls back to the text number.
        (1015, "STATION OR SITE NAME", 2004.0, None, None, None, 2004.0),
    ]
    assert [repr(v) for v in values] == [
        "DecodedValue(001001, Some(6.0))",
        'DecodedValue(002001, "MANNED")',
        "DecodedValue(012101, None)",
        'DecodedValue(001015, "AB")',
        "DecodedValue(001015, Some(2004.0))",
    ]


def test_decoded_value_is_read_only_and_not_constructible(tables):
    value = quorvel.decode_values_with_tables(STATION, tables)[0]
    with pytest.raises(TypeError):
        quorvel.DecodedValue()
    with pytest.raises(TypeError):
        type("Sub", (quorvel.DecodedValue,), {})
    for attribute in ["descriptor", "name", "raw_value", "raw", "raw_text", "raw_meaning", "data"]:
        with pytest.raises(AttributeError):
            setattr(value, attribute, 1)
    assert value.name == value.name and repr(value) == repr(value)
    assert type(value).__module__ == "builtins"


def test_three_entry_points_agree(table_dir, tables, definitions_root):
    by_dir = [repr(v) for v in quorvel.decode_values(STATION, str(table_dir))]
    by_tables = [repr(v) for v in quorvel.decode_values_with_tables(STATION, tables)]
    assert by_dir == by_tables
    # The same twice with one TableSet, which stays unchanged.
    assert [repr(v) for v in quorvel.decode_values_with_tables(STATION, tables)] == by_tables
    assert tables.element_count == len(ELEMENTS)
    # Master tables version 38 of the definitions tree.
    message = build_message(descriptors=[1001, 2001], data=Bits().append(10, 7).append(0, 2))
    values = quorvel.decode_values_with_definitions(message, str(definitions_root))
    assert [(v.name, v.data) for v in values] == [("WMO BLOCK NUMBER", 10.0), ("TYPE OF STATION", "AUTOMATIC")]


def test_values_of_one_element_keep_their_own_fields_across_calls(tables):
    # One element present, missing, with and without a meaning: values share what they have
    # in common (within a call and, through the TableSet, across calls) and nothing else.
    message = build_message(
        descriptors=[12101, 12101, 2001, 2001, 2001],
        data=Bits().append(29315, 16).missing(16).append(1, 2).append(2, 2).missing(2),
    )
    first = quorvel.decode_values_with_tables(message, tables)
    second = quorvel.decode_values_with_tables(message, tables)
    rows = [(v.descriptor, v.raw_value, v.raw, v.raw_meaning, v.data) for v in second]
    assert rows == [
        (12101, 20.0, 29315, None, 20.0),
        (12101, None, 65535, None, None),
        (2001, 1.0, 1, "MANNED", "MANNED"),
        (2001, 2.0, 2, None, 2.0),
        (2001, None, 3, None, None),
    ]
    assert [repr(v) for v in first] == [repr(v) for v in second]
    assert all(a.name is b.name for a, b in zip(first, second))
    assert first[2].raw_meaning is second[2].raw_meaning


def test_only_the_first_message_is_decoded(tables):
    second = build_message(descriptors=[1001], data=Bits().append(9, 7))
    alone = [repr(v) for v in quorvel.decode_values_with_tables(STATION, tables)]
    both = [repr(v) for v in quorvel.decode_values_with_tables(concat(STATION, b"junk", second), tables)]
    assert both == alone


def test_subsets_are_flat_and_zero_subsets_give_nothing(tables):
    two = build_message(descriptors=[1001], subsets=2, data=Bits().append(1, 7).append(2, 7))
    assert [v.data for v in quorvel.decode_values_with_tables(two, tables)] == [1.0, 2.0]
    none = build_message(descriptors=[1001], subsets=0)
    assert quorvel.decode_values_with_tables(none, tables) == []


TRUNCATED = concat(STATION, STATION[:30])


@pytest.mark.parametrize(
    "data, text",
    [
        (b"no marker here", "missing BUFR marker"),
        (b"", "missing BUFR marker"),
        (TRUNCATED, f"section 0 at offset {len(STATION)} is truncated"),
        (build_message(descriptors=[1255]), "descriptor 001255 was not found in Table B"),
        (build_message(descriptors=[301255]), "descriptor 301255 was not found in Table D"),
        (
            build_message(descriptors=[1001, 1001], data=b"\x02"),
            "csv/table parse error: not enough bits while reading section 4 at bit 7 for width 7 "
            "(8 bits available)",
        ),
        (
            build_message(descriptors=[101000, 31001]),
            "delayed replication descriptor 101000 is missing its replication factor or replicated descriptors",
        ),
        (build_message(descriptors=[1001], edition=3), "unsupported BUFR edition 3; only edition 4 is implemented"),
    ],
    ids=["no-marker", "empty", "truncated-second", "missing-element", "missing-sequence", "short-data",
         "incomplete-delayed", "edition-3"],
)
def test_failures_raise_value_error_in_every_entry_point(table_dir, tables, definitions_root, data, text):
    calls = [
        lambda: quorvel.decode_values(data, str(table_dir)),
        lambda: quorvel.decode_values_with_tables(data, tables),
        lambda: quorvel.decode_values_with_definitions(data, str(definitions_root)),
    ]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text


def test_message_error_comes_before_table_error(tmp_path):
    with pytest.raises(ValueError) as info:
        quorvel.decode_values(build_message(edition=3), str(tmp_path / "absent"))
    assert str(info.value) == "unsupported BUFR edition 3; only edition 4 is implemented"
    with pytest.raises(ValueError) as info:
        quorvel.decode_values(STATION, str(tmp_path / "absent"))
    assert str(info.value) == f"table file or directory not found: {tmp_path}/absent/element.table"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda t: quorvel.decode_values(STATION.decode("latin-1"), "x"),
         "argument 'data': 'str' object cannot be cast as 'bytes-like object'"),
        (lambda t: quorvel.decode_values_with_tables(STATION, "tables"),
         "argument 'tables': 'str' object cannot be cast as 'TableSet'"),
        (lambda t: quorvel.decode_values(STATION, 5), "argument 'table_dir': 'int' object cannot be cast as 'str'"),
        (lambda t: quorvel.decode_values_with_definitions(STATION),
         "decode_values_with_definitions() missing required argument 'definitions_root' (pos 2)"),
    ],
    ids=["str-data", "tables-str", "table-dir-int", "missing-root"],
)
def test_argument_errors(tables, call, text):
    with pytest.raises(TypeError) as info:
        call(tables)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "wrap", [bytearray, memoryview, lambda data: memoryview(data).cast("c")],
    ids=["bytearray", "memoryview", "char-memoryview"])
def test_any_bytes_like_data(tables, wrap):
    expected = [(v.descriptor, v.data) for v in quorvel.decode_values_with_tables(STATION, tables)]
    decoded = quorvel.decode_values_with_tables(wrap(STATION), tables)
    assert [(v.descriptor, v.data) for v in decoded] == expected


def test_keywords_are_accepted(tables, table_dir):
    assert len(quorvel.decode_values_with_tables(tables=tables, data=STATION)) == 5
    assert len(quorvel.decode_values(data=STATION, table_dir=str(table_dir))) == 5


@pytest.mark.parametrize(
    "descriptors, data, text",
    [
        # 255^4 passes over an operator that neither reads nor outputs anything.
        ([104255, 103255, 102255, 101255, 201000], b"", "descriptor steps"),
        # 255^3 operator markers, each a value.
        ([103255, 102255, 101255, 222000], b"", "decoded values"),
        # A 64-bit factor (widened by 201) over a marker.
        ([201184, 101000, 31001, 222000], b"\xff" * 8, "decoded values"),
    ],
    ids=["steps", "markers", "wide-factor"],
)
def test_runaway_replication_fails_quickly(tables, descriptors, data, text):
    with pytest.raises(ValueError) as info:
        quorvel.decode_values_with_tables(build_message(descriptors=descriptors, data=data), tables)
    assert str(info.value).startswith("csv/table parse error: data walk exceeded its limit of ")
    assert str(info.value).endswith(text)

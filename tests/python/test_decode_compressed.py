"""Compressed messages, built in code: they must decode to what the same subsets give when written
uncompressed, apart from the few rules that belong to compression (one bitmap, one replication
count and one text numbering for all subsets)."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import pytest

import quorvel
from bufr_builder import Bits, build_message

ELEMENTS = [
    "001001|WMOB|long|WMO BLOCK NUMBER|Numeric|0|0|7",
    "001015|STSN|string|STATION OR SITE NAME|CCITT IA5|0|0|32",
    "002001|TOST|table|TYPE OF STATION|CODE TABLE|0|0|2",
    "012101|TMDB|double|TEMPERATURE/AIR TEMPERATURE|K|2|-27315|16",
    "031001|DRF|long|DELAYED DESCRIPTOR REPLICATION FACTOR|Numeric|0|0|8",
    "031002|EDRF|long|EXTENDED DELAYED DESCRIPTOR REPLICATION FACTOR|Numeric|0|0|16",
    "031021|AFSI|table|ASSOCIATED FIELD SIGNIFICANCE|CODE TABLE|0|0|6",
    "031031|DPI|long|DATA PRESENT INDICATOR|FLAG TABLE|0|0|1",
]
SEQUENCES = ['"300001" = [ 001001, 002001 ]']


@pytest.fixture(scope="module")
def tables(tmp_path_factory: pytest.TempPathFactory) -> quorvel.TableSet:
    directory: Path = tmp_path_factory.mktemp("tables")
    (directory / "element.table").write_text("\n".join(ELEMENTS) + "\n")
    (directory / "sequence.def").write_text("\n".join(SEQUENCES) + "\n")
    codetables = directory / "codetables"
    codetables.mkdir()
    (codetables / "2001.table").write_text("0 0 AUTOMATIC\n1 1 MANNED\n3 3 MISSING VALUE\n")
    return quorvel.TableSet.from_eccodes(str(directory))


@dataclass
class Field:
    """One element occurrence: its width and each subset's raw value (None: missing, all ones),
    or for a character field each subset's text (None: all 0xFF octets)."""

    width: int
    values: list
    text: bool = False


def number(width: int, *values: int | None) -> Field:
    return Field(width, list(values))


def text(width: int, *values: str | None) -> Field:
    return Field(width, list(values), text=True)


def uncompressed_bits(fields: list[Field], subsets: int) -> Bits:
    bits = Bits()
    for subset in range(subsets):
        for field in fields:
            value = field.values[subset]
            if value is None:
                bits.missing(field.width)
            elif field.text:
                bits.chars(value, field.width)
            else:
                bits.append(value, field.width)
    return bits


def compressed_bits(fields: list[Field], subsets: int) -> Bits:
    bits = Bits()
    for field in fields:
        values = field.values[:subsets]
        if field.text:
            bits.compressed_chars(values, field.width)
            continue
        present = [v for v in values if v is not None]
        if not present:
            bits.missing(field.width).append(0, 6)
            continue
        base = min(present)
        increments = [None if v is None else v - base for v in values]
        largest = max(present) - base
        # Room for the all-ones pattern, which would make a present value missing.
        width = 0 if largest == 0 and None not in increments else (largest + 1).bit_length()
        bits.compressed(base, field.width, increments, increment_width=width)
    return bits


def rows(values: list[quorvel.DecodedValue]) -> list[tuple]:
    return [(v.descriptor, v.name, v.raw_value, v.raw, v.raw_text, v.raw_meaning) for v in values]


def decode(tables, descriptors, data, subsets, compressed=True):
    message = build_message(descriptors=descriptors, data=data, subsets=subsets, compressed=compressed)
    return quorvel.decode_values_with_tables(message, tables)


# Each case: descriptors and the element occurrences they read, in walk order, for up to three
# subsets.
# At most one character element per subset, since compression numbers texts column by column.
SAME_AS_UNCOMPRESSED = {
    "numbers-missing-meanings": (
        [1001, 2001, 12101],
        [number(7, 5, None, 126), number(2, 1, None, 0), number(16, 27315, None, 0)],
    ),
    "all-missing-column": ([12101, 1001], [number(16, None, None, None), number(7, 9, 9, 9)]),
    "texts": ([1015, 1001], [text(32, "AB", None, "ABCD"), number(7, 1, 2, 3)]),
    "sequence-and-delayed-replication": (
        [300001, 101000, 31001, 12101],
        [number(7, 1, 2, 3), number(2, 0, 0, 1), number(8, 2, 2, 2), number(16, 1, 2, 3),
         number(16, 4, None, 6)],
    ),
    "zero-factor": ([101000, 31001, 12101, 1001], [number(8, 0, 0, 0), number(7, 4, 5, 6)]),
    "width-scale-reference-operators": (
        [201129, 12101, 201000, 202129, 12101, 202000, 207001, 12101, 207000, 1001],
        [number(17, 1, 2, 3), number(16, 4, 5, 6), number(20, 70000, 0, None), number(7, 1, 2, 3)],
    ),
    "local-width": ([206012, 12101, 12101], [number(12, 1, None, 3), number(16, 2, 2, 2)]),
    "text-width": ([208002, 1015, 208000, 1001], [text(16, "X", "YZ", None), number(7, 0, 1, 2)]),
    # An associated field comes before every element but those of class 31; all ones is a value.
    "associated-fields": (
        [204004, 31021, 1001, 2001, 204000, 1001],
        [number(6, 1, 1, 1), number(4, 15, 0, 3), number(7, 1, 2, 3), number(4, 0, 15, 15),
         number(2, None, 1, 0), number(7, 4, 5, 6)],
    ),
    "markers-and-bitmap": (
        [1001, 2001, 12101, 222000, 236000, 101003, 31031, 223000, 223255, 223255, 223255, 237000,
         223255],
        [number(7, 1, 2, 3), number(2, 0, 1, 2), number(16, 10, 20, None),
         number(1, 0, 0, 0), number(1, 1, 1, 1), number(1, 0, 0, 0),
         number(7, 10, 11, None), number(16, 1, 2, 3), number(7, 20, 21, 22)],
    ),
}


@pytest.mark.parametrize("subsets", [1, 3])
@pytest.mark.parametrize("case", SAME_AS_UNCOMPRESSED.values(), ids=SAME_AS_UNCOMPRESSED.keys())
def test_compressed_subsets_equal_uncompressed_ones(tables, case, subsets):
    descriptors, fields = case
    plain = decode(tables, descriptors, uncompressed_bits(fields, subsets), subsets, compressed=False)
    packed = decode(tables, descriptors, compressed_bits(fields, subsets), subsets)
    assert rows(packed) == rows(plain)
    assert [repr(v) for v in packed] == [repr(v) for v in plain]


def test_texts_are_numbered_column_by_column(tables):
    fields = [text(32, "A", "B", "C"), text(32, "D", "E", "F")]
    values = decode(tables, [1015, 1015], compressed_bits(fields, 3), 3)
    assert [(v.raw_value, v.raw_text) for v in values] == [
        (1004.0, "A"), (4004.0, "D"), (2004.0, "B"), (5004.0, "E"), (3004.0, "C"), (6004.0, "F")
    ]


def test_text_without_increments_repeats_its_reference_text(tables):
    data = Bits().chars("SAME").append(0, 6).missing(32).append(0, 6)
    values = decode(tables, [1015, 1015], data, 2)
    assert [(v.raw_value, v.raw_text) for v in values] == [
        (1004.0, "SAME"), (3004.0, None), (2004.0, "SAME"), (4004.0, None)
    ]


def test_bitmap_is_taken_from_the_first_subset(tables):
    # Subset 1 marks 001001 as present and 012101 as absent, subset 2 the reverse; both subsets
    # read the one substituted column with 001001's definition, as subset 1's bitmap says.
    fields = [number(7, 1, 2), number(16, 100, 200), number(1, 0, 1), number(1, 1, 0), number(7, 50, 51)]
    values = decode(
        tables, [1001, 12101, 223000, 236000, 31031, 31031, 223255, 223255], compressed_bits(fields, 2), 2
    )
    assert len(values) == 14
    assert [(v.descriptor, v.data) for v in values[4:7]] == [(31031, 0.0), (31031, 1.0), (1001, 50.0)]
    assert [(v.descriptor, v.data) for v in values[11:]] == [(31031, 1.0), (31031, 0.0), (1001, 51.0)]


VARYING = "csv/table parse error: compressed delayed replication with varying factors is not implemented"


@pytest.mark.parametrize(
    "descriptors, data, subsets, text",
    [
        ([101000, 31001, 1001], Bits().compressed(2, 8, [0, 1]), 2, VARYING),
        # 002001 as a factor: present in subset 1, missing in subset 2.
        ([101000, 2001, 1001], Bits().compressed(1, 2, [0, None]), 2, VARYING),
        (
            [1001, 1001],
            Bits().compressed(1, 7, [0, 0]).append(3, 5),
            2,
            "csv/table parse error: not enough bits while reading section 4 at bit 20 for width 6 "
            "(24 bits available)",
        ),
        # No subsets: nothing is returned, but every reference value and increment width is read.
        (
            [1001, 1015],
            Bits().append(1, 7).append(0, 6).chars("AB"),
            0,
            "csv/table parse error: not enough bits while reading section 4 at bit 29 for width 8 "
            "(32 bits available)",
        ),
    ],
    ids=["factor-2-and-3", "factor-missing-in-one-subset", "short-increment-width", "zero-subsets-short"],
)
def test_failures(tables, descriptors, data, subsets, text):
    with pytest.raises(ValueError) as info:
        decode(tables, descriptors, data, subsets)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "descriptors, data, subsets, text",
    [
        # Without subsets no value is kept, so only the step bound stops 255^4 passes.
        ([104255, 103255, 102255, 101255, 222000], b"", 0, "descriptor steps"),
        # One subset: every marker goes straight to the output.
        ([103255, 102255, 101255, 222000], b"", 1, "decoded values"),
        # 65535 subsets of a marker, repeated by a uniform 16-bit factor of 65535.
        ([101000, 31002, 222000], Bits().append(65535, 16).append(0, 6), 65535, "decoded values"),
    ],
    ids=["no-subsets", "one-subset", "many-subsets"],
)
def test_runaway_replication_fails_quickly(tables, descriptors, data, subsets, text):
    with pytest.raises(ValueError) as info:
        decode(tables, descriptors, data, subsets)
    assert str(info.value).startswith("csv/table parse error: data walk exceeded its limit of ")
    assert str(info.value).endswith(text)


def test_zero_subsets_read_columns_and_return_nothing(tables):
    data = Bits().append(1, 7).append(3, 6).chars("ABCD").append(0, 6)
    assert decode(tables, [1001, 1015], data, 0) == []


def test_uniform_factor_replicates_for_all_subsets(tables):
    fields = [number(8, 2, 2, 2), number(7, 1, 2, 3), number(7, 5, 5, 5)]
    values = decode(tables, [101000, 31001, 1001], compressed_bits(fields, 3), 3)
    assert [v.data for v in values] == [2.0, 1.0, 5.0, 2.0, 2.0, 5.0, 2.0, 3.0, 5.0]


def test_missing_code_figures_read_as_missing_in_real_data(corpus_dir, definitions_root):
    """Height assignment methods of satellite winds, missing in some subsets of columns whose
    other subsets hold real methods: a missing value carries the all-ones figure and no meaning,
    neither that of the column's reference value (such as "WV HEIGHT ASSIGNMENT") nor the
    table's entry for the all-ones figure."""
    data = (corpus_dir / "derived-ed4" / "amv3_87.bufr").read_bytes()
    values = quorvel.decode_values_with_definitions(data, str(definitions_root))
    methods = [v for v in values if v.descriptor == 2231]
    assert {v.data for v in methods if v.raw_value is not None} >= {"WV HEIGHT ASSIGNMENT"}
    missing = {(v.raw, v.data) for v in methods if v.raw_value is None}
    assert missing == {(15, None)}


def dump_text(decoded: object, lay_out_first: bool) -> bytes:
    """What `quorvel dump` writes for a decode: from its columns, or, when the values were asked
    for first, from the values laid out subset after subset."""
    from quorvel._quorvel import _dump_text

    if lay_out_first:
        decoded.values()  # type: ignore[attr-defined]
    written: list[bytes] = []
    _dump_text([(decoded, b"", 0)], "text", written.append, 1 << 16)
    return b"".join(written)


@pytest.mark.parametrize("case", SAME_AS_UNCOMPRESSED.values(), ids=SAME_AS_UNCOMPRESSED.keys())
def test_dump_from_columns_equals_dump_of_laid_out_values(tables, case):
    from quorvel._quorvel import _decode_message

    descriptors, fields = case
    data = build_message(descriptors=descriptors, data=compressed_bits(fields, 3), subsets=3,
                         compressed=True)
    message = quorvel.parse_bytes(data)
    decoded = _decode_message(message, data, tables)
    assert decoded.value_count == len(_decode_message(message, data, tables).values())
    assert dump_text(decoded, False) == dump_text(_decode_message(message, data, tables), True)


def test_dump_from_columns_of_real_compressed_messages(corpus_dir):
    """Satellite winds and scatterometer data: texts, code tables with meanings, missing values
    and columns without increments, compared message by message."""
    from quorvel._quorvel import _decode_message

    compared = 0
    for name in ("amv3_87.bufr", "asca_139.bufr", "cmwi_87.bufr"):
        for message in list(quorvel.read(corpus_dir / "derived-ed4" / name))[:4]:
            assert message.bufr.compressed_data and message.bufr.number_of_subsets > 1
            def decode() -> object:
                return _decode_message(message.bufr, message.data, message.tables)
            assert dump_text(decode(), False) == dump_text(decode(), True)
            compared += 1
    assert compared == 9  # asca_139 holds a single message

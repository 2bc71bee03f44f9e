"""Table C operators that change what section 4 holds (203YYY new reference values, 205YYY
inserted text, 206YYY before a local descriptor the tables lack, 221YYY data not present) and
negative scales, in both walks, on messages built in code against ecCodes' master tables. Where
ecCodes decodes the message, its values are checked too."""

import pytest

import quorvel
from quorvel import _quorvel
from bufr_builder import Bits, build_message
from conftest import DEFINITIONS

ec = pytest.importorskip("eccodes")

from test_crosscheck import compare_message  # noqa: E402


def decode(message: bytes) -> list:
    parsed = quorvel.parse_bytes(message)
    tables = quorvel.TableSet.from_definitions(str(DEFINITIONS), parsed)
    return quorvel.decode_values_with_tables(message, tables)


def data_of(message: bytes) -> list:
    return [(v.descriptor, v.data) for v in decode(message)]


# 012101 has scale 2, reference 0 and 16 bits; 002067 scale -5 and 15 bits; 025250 is in no table.
CASES = [
    # A new reference value is a value of its own (descriptor 203YYY, the reference as number),
    # which ecCodes does not list (see test_crosscheck.is_new_reference).
    pytest.param(
        [203012, 12101, 203255, 12101, 203000, 12101],
        Bits().append(0x805, 12).append(10, 16).append(10, 16),
        {},
        [(203012, -5.0), (12101, 0.05), (12101, 0.1)],
        True,
        id="203-negative-reference-until-cancelled",
    ),
    pytest.param(
        [203010, 12101, 203255, 12101, 203010, 12101, 203255, 12101],
        Bits().append(3, 10).append(7, 16).append(0x201, 10).append(7, 16),
        {},
        [(203010, 3.0), (12101, 0.1), (203010, -1.0), (12101, 0.06)],
        True,
        id="203-redefined",
    ),
    pytest.param(
        [203012, 12101, 203255, 12101],
        Bits().append(0x805, 12).append(0, 6).compressed(10, 16, [0, 1], increment_width=2),
        {"compressed": True, "subsets": 2},
        [(203012, -5.0), (12101, 0.05), (203012, -5.0), (12101, 0.06)],
        False,
        id="203-compressed",
    ),
    pytest.param(
        [205003, 12101, 205002],
        Bits().chars("AB ").append(2900, 16).missing(16),
        {},
        [(205003, "AB"), (12101, 29.0), (205002, 2002.0)],
        True,
        id="205-text-then-missing-text",
    ),
    pytest.param(
        [205003, 12101],
        Bits().compressed_chars(["ABC", "XYZ"], 24).compressed(2900, 16, [0, 100]),
        {"compressed": True, "subsets": 2},
        [(205003, "ABC"), (12101, 29.0), (205003, "XYZ"), (12101, 30.0)],
        True,
        id="205-compressed",
    ),
    pytest.param(
        [206008, 25250, 12101, 206008, 25250],
        Bits().append(200, 8).append(2900, 16).missing(8),
        {},
        [(25250, 200.0), (12101, 29.0), (25250, None)],
        True,
        id="206-unknown-local-descriptor",
    ),
    pytest.param(
        [206008, 25250, 12101],
        Bits().compressed(200, 8, [0, 5]).compressed(2900, 16, [0, 0]),
        {"compressed": True, "subsets": 2},
        [(25250, 200.0), (12101, 29.0), (25250, 205.0), (12101, 29.0)],
        False,
        id="206-unknown-compressed",
    ),
    pytest.param(
        [221003, 12101, 1001, 101000, 31001, 12101, 12101],
        Bits().append(5, 7).append(1, 8).append(2900, 16).append(3000, 16),
        {},
        [(1001, 5.0), (31001, 1.0), (12101, 29.0), (12101, 30.0)],
        False,
        id="221-leaves-out-all-but-classes-1-to-9-and-31",
    ),
    pytest.param(
        [221002, 12101, 1001, 12101],
        Bits().compressed(5, 7, [0, 1], increment_width=2).compressed(2900, 16, [0, 0]),
        {"compressed": True, "subsets": 2},
        [(1001, 5.0), (12101, 29.0), (1001, 6.0), (12101, 29.0)],
        False,
        id="221-compressed",
    ),
    pytest.param(
        [2067], Bits().append(4015, 15), {}, [(2067, 401500000.0)], True,
        id="negative-scale-exact",
    ),
    pytest.param(
        [2067], Bits().compressed(4015, 15, [0, 22]), {"compressed": True, "subsets": 2},
        [(2067, 401500000.0), (2067, 403700000.0)], True,
        id="negative-scale-exact-compressed",
    ),
]


@pytest.mark.parametrize(("descriptors", "data", "layout", "expected", "eccodes_reads"), CASES)
def test_operator(descriptors, data, layout, expected, eccodes_reads, definitions_root):
    message = build_message(descriptors, data, **layout)
    assert data_of(message) == expected
    if eccodes_reads:
        assert compare_message(message) is None


NEW_REFERENCES = [
    pytest.param(
        Bits().append(0x805, 12).append(10, 16).append(10, 16), {}, True, id="uncompressed"),
    pytest.param(
        Bits().append(0x805, 12).append(0, 6).compressed(10, 16, [0, 2]).compressed(10, 16, [0, 4]),
        {"compressed": True, "subsets": 2}, False, id="compressed"),
]


@pytest.mark.parametrize(("data", "layout", "eccodes_reads"), NEW_REFERENCES)
def test_new_reference_values_are_written_back(data, layout, eccodes_reads, definitions_root):
    """A message comes back from its values with its 2-03-YYY new reference values, from their
    figures or their numbers alone; a changed value is written over the reference in force, and
    a changed reference makes the figures after it stand for other numbers."""
    original = build_message([203012, 12101, 203255, 12101, 203000, 12101], data, **layout)
    (message,) = quorvel.read(original, definitions=DEFINITIONS)
    assert message.write() == original
    assert _quorvel._write_message(message._decode(), original, False, (), ()) == original
    message.set_value(0, -7)  # the new reference value, in every subset
    # The figure after it, 10, now stands for (10 - 7) / 100.
    assert facts_of(message.write(), eccodes_reads) == [
        (203012, 0x807, -7.0), (12101, 10, 0.03), (12101, 10, 0.1)]
    # 0.2 is written as 20 - (-7).
    message.set_value("airTemperature", 0.2)
    assert facts_of(message.write(), eccodes_reads) == [
        (203012, 0x807, -7.0), (12101, 27, 0.2), (12101, 10, 0.1)]


def facts_of(rewritten: bytes, eccodes_reads: bool) -> list[tuple[object, ...]]:
    """The values of the first subset of a rewrite, which ecCodes must read as we do."""
    if eccodes_reads:
        assert compare_message(rewritten) is None
    (again,) = quorvel.read(rewritten, definitions=DEFINITIONS)
    return [(v.descriptor, v.raw, v.raw_value) for v in again.subsets[0]]


def test_new_reference_wider_than_64_bits_fails(definitions_root):
    message = build_message([203070, 12101], Bits().append(0, 70))
    with pytest.raises(ValueError) as info:
        decode(message)
    assert str(info.value) == "csv/table parse error: cannot read 70 bits into u64"


def test_compressed_new_reference_must_agree_between_subsets(definitions_root):
    message = build_message([203012, 12101, 203255], Bits().append(5, 12).append(1, 6).append(0, 1).append(1, 1),
                            compressed=True, subsets=2)
    with pytest.raises(ValueError) as info:
        decode(message)
    assert str(info.value) == ("csv/table parse error: compressed new reference value of 012101 "
                               "varies between subsets")


def test_a_table_local_descriptor_without_206_still_fails(definitions_root):
    with pytest.raises(ValueError) as info:
        decode(build_message([25250], Bits().append(1, 8)))
    assert str(info.value) == "descriptor 025250 was not found in Table B"


def test_records_give_inserted_text_as_text(definitions_root):
    message = build_message([205002, 205002], Bits().chars("OK").missing(16))
    (messages,) = list(quorvel.read(message, definitions=DEFINITIONS))
    assert [(r.descriptor, r.name, r.unit, r.value) for r in messages.records[0]] == [
        (205002, "text", "", "OK"),
        (205002, "text", "", None),
    ]


def test_negative_scale_in_real_data_is_exact(corpus_dir):
    """IUSK73_AMMC_040000.bufr codes 401.5 MHz as 4015 × 10^5: dividing by a rounded 10^-5 would
    give 401499999.99999994."""
    (message,) = list(quorvel.read(corpus_dir / "IUSK73_AMMC_040000.bufr", definitions=DEFINITIONS))
    frequencies = {v.raw_value for v in message.values if v.descriptor == 2067}
    assert frequencies == {401500000.0}

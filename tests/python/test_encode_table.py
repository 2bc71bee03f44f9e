"""quorvel.encode_table: messages built from a template, a header and one row per subset."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import quorvel
from conftest import CORPUS, require
from quorvel._quorvel import _parse_message, _template_slots

os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")

# A version that both the bundled tables and ecCodes' definitions hold.
VERSION = 39
HEADER = {"masterTablesVersionNumber": VERSION, "bufrHeaderCentre": 98, "dataCategory": 0}

SYNOP = {
    "blockNumber": [6, 7, 10],
    "#1#stationNumber": [123, 456, 789],
    "stationOrSiteName": ["GENEVE", None, "A" * 20],
    "year": [2024, 2024, 2024],
    "month": [1, 1, 1],
    "day": [31, 31, 31],
    "hour": [12, 12, 12],
    "minute": [0, 0, 30],
    "latitude": [46.25, -33.5, 0.0],
    "longitude": [6.125, 151.0, -179.99],
    "012101": [280.15, float("nan"), 300.0],  # airTemperature by code
    "#1#pressureReducedToMeanSeaLevel": [101320.0, None, 99000.0],
    "presentWeather": [10, 299, 508],  # 299: not an entry of code table 020003
}

# Levels of a TEMP: lists per row (two soundings of 3 and 1 levels), and one row without.
TEMP_LEVELS = {
    "pressure": [[100000.0, 85000.0, 50000.0], [92500.0], None],
    "airTemperature": [[288.15, 280.0, None], [270.5], None],
    "nonCoordinateGeopotentialHeight": [[110, 1500, 5600], [800], None],
    "windSpeed": [[3.5, 10.0, 25.0], [None], None],
}
TEMP_STATIONS = {"blockNumber": [11, 12, 13], "stationNumber": [520, 330, 1],
                 "year": [2024, 2024, 2024], "month": [6, 6, 6], "day": [1, 1, 2],
                 "hour": [0, 12, 0], "minute": [0, 0, 0], "second": [0, 0, 0]}


def decoded(messages: list[bytes]) -> list[quorvel.Message]:
    return list(quorvel.read(b"".join(messages)))


def values_of(message: quorvel.Message, subset: int = 0) -> list[tuple[int, Any]]:
    """(descriptor, number or text) of a subset, None where missing."""
    return [(value.descriptor, value_of(message, value)) for value in message.subsets[subset]]


def value_of(message: quorvel.Message, value: Any) -> Any:
    """A value's text or number; None for a missing text, whose number means nothing."""
    element = message.tables.get_element(value.descriptor)
    if element is not None and element.element_type == "string":
        return value.raw_text
    return value.raw_value


def first(message: quorvel.Message, code: int, subset: int = 0) -> Any:
    return next(v for c, v in values_of(message, subset) if c == code)


def test_synop_from_values_decodes_back():
    messages = quorvel.encode_table(SYNOP, template=307080, header=HEADER, subsets=1)
    assert len(messages) == 3
    read = decoded(messages)
    expected = [(6, 123, "GENEVE", 280.15, 101320.0), (7, 456, None, None, None),
                (10, 789, "A" * 20, 300.0, 99000.0)]
    for message, (block, station, name, kelvin, pressure) in zip(read, expected):
        assert message.header.master_tables_version_number == VERSION
        assert message.header.originating_centre == 98
        assert message.number_of_subsets == 1
        assert first(message, 1001) == block
        assert first(message, 1002) == station
        assert first(message, 1015) == name
        assert first(message, 12101) == kelvin
        assert first(message, 10051) == pressure
        assert first(message, 20003) == SYNOP["presentWeather"][read.index(message)]
        # Elements without a column are missing.
        assert first(message, 2001) is None
    # The typical time comes from the rows' date and time elements.
    assert (read[2].header.typical_day, read[2].header.typical_minute) == (31, 30)


def test_synop_agrees_with_eccodes():
    ec = pytest.importorskip("eccodes")
    [message] = quorvel.encode_table(SYNOP, template="307080", header=HEADER)
    handle = ec.codes_new_from_message(message)
    try:
        ec.codes_set(handle, "unpack", 1)
        assert ec.codes_get(handle, "numberOfSubsets") == 3
        assert str(ec.codes_get(handle, "typicalDate")) == "20240131"
        assert list(ec.codes_get_array(handle, "blockNumber")) == [6, 7, 10]
        assert list(ec.codes_get_array(handle, "stationNumber")) == [123, 456, 789]
        kelvin = ec.codes_get_array(handle, "airTemperature")
        assert kelvin[0] == pytest.approx(280.15) and kelvin[2] == pytest.approx(300.0)
        assert kelvin[1] == ec.CODES_MISSING_DOUBLE
        names = ec.codes_get_string_array(handle, "stationOrSiteName")
        assert [n.strip() for n in names] == ["GENEVE", "", "A" * 20]
        assert list(ec.codes_get_array(handle, "presentWeather")) == [10, 299, 508]
    finally:
        ec.codes_release(handle)


@pytest.mark.parametrize("levels_by", ["lists", "factor key", "factor key by rank"])
def test_temp_replications_from_lists_or_factor_keys(levels_by: str):
    table: dict[str, Any] = {**TEMP_STATIONS, **TEMP_LEVELS}
    if levels_by != "lists":
        key = ("extendedDelayedDescriptorReplicationFactor" if levels_by == "factor key"
               else "#1#031002")
        table[key] = [3, 1, 0]
    # The wind shear replication by its factor alone: two repetitions of missing values.
    table["delayedDescriptorReplicationFactor"] = [2, 0, 0]
    read = decoded(quorvel.encode_table(table, template=[309052], header=HEADER, subsets=1))
    pressures = [[v for c, v in values_of(m) if c == 7004] for m in read]
    assert pressures == [[100000.0, 85000.0, 50000.0, None, None], [92500.0], []]
    assert [v for c, v in values_of(read[0]) if c == 12101] == [288.15, 280.0, None]
    assert [v for c, v in values_of(read[0]) if c == 10009] == [110, 1500, 5600]
    assert [v for c, v in values_of(read[1]) if c == 11002] == [None]


def test_temp_agrees_with_eccodes():
    ec = pytest.importorskip("eccodes")
    table = {**TEMP_STATIONS, **TEMP_LEVELS}
    messages = quorvel.encode_table(table, template=[309052], header=HEADER, subsets=1)
    for message, row in zip(messages, range(3)):
        handle = ec.codes_new_from_message(message)
        try:
            ec.codes_set(handle, "unpack", 1)
            count = len(TEMP_LEVELS["pressure"][row] or [])
            assert ec.codes_get(handle, "extendedDelayedDescriptorReplicationFactor") == count
            if count:
                got = list(ec.codes_get_array(handle, "pressure"))
                assert got == TEMP_LEVELS["pressure"][row]
            assert ec.codes_get(handle, "stationNumber") == TEMP_STATIONS["stationNumber"][row]
        finally:
            ec.codes_release(handle)


def arrow_and_pandas(table: dict[str, Any]) -> list[Any]:
    pa = pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    return [pa.table(table), pd.DataFrame(table), {k: np.asarray(v, dtype=object) if any(
        isinstance(c, (list, str)) or c is None for c in v) else np.asarray(v, dtype=float)
        for k, v in table.items()}]


@pytest.mark.parametrize("kind", ["pyarrow", "pandas", "numpy"])
def test_tables_of_every_kind_give_the_same_octets(kind: str):
    table = {**TEMP_STATIONS, **TEMP_LEVELS}
    expected = quorvel.encode_table(table, template=[309052], header=HEADER)
    given = arrow_and_pandas(table)[["pyarrow", "pandas", "numpy"].index(kind)]
    assert quorvel.encode_table(given, template=[309052], header=HEADER) == expected


def test_octets_are_deterministic_and_column_order_does_not_matter():
    table = {**TEMP_STATIONS, **TEMP_LEVELS, "#1#031002": [3, 1, 0]}
    once = quorvel.encode_table(table, template=[309052], header=HEADER)
    reversed_table = dict(reversed(list(table.items())))
    assert quorvel.encode_table(reversed_table, template=[309052], header=HEADER) == once
    assert quorvel.encode_table(table, template=[309052], header=HEADER) == once


@pytest.mark.parametrize(
    ("rows", "subsets", "counts"),
    [(65536, None, [65535, 1]), (5, 2, [2, 2, 1]), (3, 65535, [3]), (0, None, [])],
    ids=["split at 65535", "two per message", "one message", "no rows"],
)
def test_rows_are_split_into_messages(rows: int, subsets: int | None, counts: list[int]):
    table = {"blockNumber": np.arange(rows, dtype=float) % 100}
    messages = quorvel.encode_table(table, template=[1001], header=HEADER, subsets=subsets)
    assert [_parse_message(m).number_of_subsets for m in messages] == counts
    if rows:
        last = decoded(messages[-1:])[0]
        assert last.values[-1].raw_value == (rows - 1) % 100


def test_header_keys_and_defaults():
    [plain] = quorvel.encode_table({"blockNumber": [1]}, template=[1001])
    parsed = _parse_message(plain)
    newest = max(quorvel._tables._bundle().versions(0))
    assert (parsed.edition, parsed.originating_centre, parsed.master_tables_version_number,
            parsed.typical_year, parsed.typical_month, parsed.typical_day) == (4, 0, newest,
                                                                               2000, 1, 1)
    assert parsed.observed_data and not parsed.compressed_data
    header = {**HEADER, "edition": 3, "typicalDate": "20230405", "typicalTime": "061500",
              "dataSubCategory": 7, "updateSequenceNumber": 2}
    [message] = quorvel.encode_table({"blockNumber": [1], "year": [1999]},
                                     template=[1001, 4001], header=header)
    read = decoded([message])[0]
    assert quorvel._keys.header_value(read.bufr, "typicalDate") == "20230405"
    assert (read.header.edition, read.header.typical_hour, read.header.typical_minute,
            read.header.local_data_subcategory, read.header.update_sequence_number) == (
        3, 6, 15, 7, 2)


@pytest.mark.parametrize("compressed", [False, True], ids=["uncompressed", "compressed"])
def test_out_of_range_values_can_be_written_missing(compressed: bool):
    table = {"blockNumber": [1, 200, 3], "stationOrSiteName": ["X" * 21, "OK", None]}
    messages = quorvel.encode_table(table, template=[1001, 1015], header=HEADER,
                                    on_range="missing", compressed=compressed)
    read = decoded(messages)[0]
    assert [values_of(read, s) for s in range(3)] == [
        [(1001, 1), (1015, None)], [(1001, None), (1015, "OK")],
        [(1001, 3), (1015, None)]]


SYNOP_ERRORS = [
    ({"blockNumber": [1, 128]}, {},
     "row 1, column 'blockNumber': 128.0 is outside 0.0 to 126.0 (7 bits)"),
    ({"airTemperature": [-1000.0]}, {},
     "row 0, column 'airTemperature': -1000.0 is outside 0.0 to 655.34 (16 bits)"),
    ({"stationOrSiteName": ["x" * 21]}, {},
     "row 0, column 'stationOrSiteName': a text of 21 characters is longer than the 20 its "
     "element holds"),
    ({"blockNumber": [1, "six"]}, {}, "row 1, column 'blockNumber': 'six' is not a number"),
    ({"stationOrSiteName": [5]}, {}, "row 0, column 'stationOrSiteName': 5 is not a text"),
    ({"airTemprature": [1.0], "bogus": [2]}, {},
     "columns that name no element of template 307080: 'airTemprature' (closest: "
     "airTemperature"),
    ({"#3#blockNumber": [1]}, {}, "columns that name no element of template 307080: "
                                  "'#3#blockNumber'"),
    ({"blockNumber": [1], "001001": [1]}, {},
     "columns 'blockNumber' and '001001' name the same element"),
    ({"blockNumber": [[1, 2]]}, {},
     "column 'blockNumber' holds lists, but its element is outside every delayed replication"),
    ({"blockNumber": [1]}, {"on_range": "clip"}, "on_range: 'clip' is neither"),
    ({"blockNumber": [1]}, {"subsets": 65536}, "subsets: 65536 is outside 1 to 65535"),
    ({"blockNumber": [1]}, {"template": [307080, 347001]},
     "template 307080,347001: descriptor 347001 was not found in Table D"),
]


SYNOP_ERRORS += [
    ({"blockNumber": [1, 128]}, {"compressed": True},
     "row 1, column 'blockNumber': 128.0 is outside 0.0 to 127.0 (7 bits)"),
    ({"stationOrSiteName": ["ok", "x" * 21]}, {"compressed": True},
     "row 1, column 'stationOrSiteName': a text of 21 characters is longer than the 20 its "
     "element holds"),
]


@pytest.mark.parametrize(("table", "options", "text"), SYNOP_ERRORS,
                         ids=["too large", "too small", "text too long", "not a number",
                              "not a text", "unknown columns", "rank past the template",
                              "one element twice", "list outside a replication",
                              "bad on_range", "too many subsets", "unresolvable template",
                              "too large, compressed", "text too long, compressed"])
def test_errors_name_the_column_row_and_range(table, options, text):
    options = {"template": [307080], "header": HEADER, **options}
    with pytest.raises(ValueError) as info:
        quorvel.encode_table(table, **options)
    assert text in str(info.value)


TEMP_ERRORS = [
    ({"pressure": [[1.0, 2.0]], "airTemperature": [[280.0]]},
     "row 0, column 'airTemperature': a list of 1 values where column 'pressure' holds 2"),
    ({"pressure": [[1.0, 2.0]], "extendedDelayedDescriptorReplicationFactor": [3]},
     "row 0, column 'pressure': a list of 2 values where column "
     "'extendedDelayedDescriptorReplicationFactor' gives a count of 3"),
    ({"extendedDelayedDescriptorReplicationFactor": [None]},
     "row 0, column 'extendedDelayedDescriptorReplicationFactor': a replication count cannot "
     "be missing"),
    ({"delayedDescriptorReplicationFactor": [1.5]},
     "row 0, column 'delayedDescriptorReplicationFactor': 1.5 is not a replication count"),
    ({"pressure": [[100000.0, "high"]]}, "row 0 item 1, column 'pressure': 'high' is not a "
                                         "number"),
    ({"pressure": [[100000.0, 1e9]]},
     "row 0, column 'pressure' item 1: 1000000000.0 is outside 0.0 to 163820.0 (14 bits)"),
    ({"pressure": [[1.0], 5.0]}, "row 1, column 'pressure': 5.0 is not a list"),
    ({"delayedDescriptorReplicationFactor": [256]},
     "row 0, column 'delayedDescriptorReplicationFactor': a count of 256 is more than factor "
     "031001 holds (255)"),
    ({"extendedDelayedDescriptorReplicationFactor": [10**9]},
     "row 0, column 'extendedDelayedDescriptorReplicationFactor': a count of 1000000000 is more "
     "than factor 031002 holds (65535)"),
    # One value a row and no count: the value must not vanish with zero repetitions.
    ({"blockNumber": [1.0], "pressure": [85000.0]},
     "column 'pressure' lies inside the delayed replication of factor 031002 "
     "(extendedDelayedDescriptorReplicationFactor), which no column counts: give its cells a "
     "list a row (one value a repetition), or the counts in a column of the factor's key"),
]


@pytest.mark.parametrize(("table", "text"), TEMP_ERRORS,
                         ids=["lists differ", "list and factor differ", "missing count",
                              "count not whole", "not a number in a list",
                              "out of range in a list", "scalar among lists",
                              "count past its factor", "huge count", "value without count"])
def test_replication_errors_name_row_and_column(table, text):
    with pytest.raises(ValueError) as info:
        quorvel.encode_table(table, template=[309052], header=HEADER)
    assert text in str(info.value)


def test_a_message_too_long_for_its_length_fails_early():
    # 40 soundings of 65535 levels, each from one scalar: far past the 24-bit total length.
    table = {"extendedDelayedDescriptorReplicationFactor": [65535] * 40, "pressure": [5e4] * 40}
    with pytest.raises(ValueError, match="outgrow the 16777215 octets a message can hold"):
        quorvel.encode_table(table, template=[309052], header=HEADER)


def test_nothing_is_written_for_a_template_the_tables_cannot_resolve():
    with pytest.raises(ValueError, match="descriptor 047001 was not found in Table B"):
        quorvel.encode_table({"blockNumber": [1]}, template=[1001, 47001], header=HEADER)


def rows_of(message: quorvel.Message) -> dict[str, list[Any]]:
    """The decoded values of a message as encode_table's columns, named "#rank#code"."""
    slots = _template_slots(message.tables, list(message.bufr.unexpanded_descriptors))
    ranks: dict[int, int] = {}
    names = []
    for code, *_ in slots:
        ranks[code] = ranks.get(code, 0) + 1
        names.append(f"#{ranks[code]}#{code:06}")
    columns: dict[str, list[Any]] = {name: [] for name in names}
    for subset in message.subsets:
        values = iter(subset)

        def value() -> Any:
            return value_of(message, next(values))

        slot = 0
        while slot < len(slots):
            code, _, replication, factor, *_ = slots[slot]
            if not factor:
                columns[names[slot]].append(value())
                slot += 1
                continue
            count = int(value())
            body = [k for k in range(slot + 1, len(slots)) if slots[k][2] == replication]
            lists: dict[int, list[Any]] = {k: [] for k in body}
            for _ in range(count):
                for k in body:
                    lists[k].append(value())
            for k in body:
                columns[names[k]].append(lists[k])
            del columns[names[slot]]  # the counts come from the lists
            slot = body[-1] + 1 if body else slot + 1
    return columns


@pytest.mark.parametrize("name", ["derived-ed4/IUSD40_OKLI.bufr", "derived-ed4/bssh_170.bufr"],
                         ids=["TEMP 309052", "SYNOP 307080"])
def test_a_corpus_message_rebuilt_from_its_values_has_the_same_section4(name: str):
    path = require(CORPUS / name, "the BUFR corpus")
    with quorvel.read(path) as reader:
        message = next(iter(reader))
    assert not message.bufr.compressed_data
    header = {"masterTablesVersionNumber": message.header.master_tables_version_number}
    [built] = quorvel.encode_table(rows_of(message), template=message.bufr.unexpanded_descriptors,
                                   header=header, tables=message.tables)
    original = bytes(message.data)
    start, length = message.bufr.section4_data_offset, message.bufr.section4_data_length
    new = _parse_message(built)
    data = built[new.section4_data_offset :][: new.section4_data_length]
    assert original[start : start + len(data)] == data
    # Whatever the original padded its section 4 with is zero bits here.
    assert not any(original[start + len(data) : start + length])


def test_missing_values_are_nan_and_none():
    table = {"blockNumber": [None, math.nan, 5]}
    read = decoded(quorvel.encode_table(table, template=[1001], header=HEADER))[0]
    assert [values_of(read, s) for s in range(3)] == [[(1001, None)], [(1001, None)],
                                                     [(1001, 5)]]


def test_compressed_messages_hold_the_same_values():
    plain = decoded(quorvel.encode_table(SYNOP, template=[307080], header=HEADER))[0]
    [octets] = quorvel.encode_table(SYNOP, template=[307080], header=HEADER, compressed=True)
    packed = decoded([octets])[0]
    assert packed.bufr.compressed_data and packed.number_of_subsets == 3
    assert [values_of(packed, s) for s in range(3)] == [values_of(plain, s) for s in range(3)]
    ec = pytest.importorskip("eccodes")
    handle = ec.codes_new_from_message(octets)
    try:
        ec.codes_set(handle, "unpack", 1)
        assert list(ec.codes_get_array(handle, "stationNumber")) == [123, 456, 789]
    finally:
        ec.codes_release(handle)


@pytest.mark.parametrize("kelvins", [[280.15, 281.0, None], [280.151, 281.004, 279.995]],
                         ids=["exact figures", "rounded figures"])
def test_compressed_and_uncompressed_round_alike(kelvins: list[float | None]):
    table = {"airTemperature": kelvins, "blockNumber": [1, 2, 3]}
    plain, packed = (decoded(quorvel.encode_table(table, template=[12101, 1001], header=HEADER,
                                                  compressed=compressed))[0]
                     for compressed in (False, True))
    assert [values_of(packed, s) for s in range(3)] == [values_of(plain, s) for s in range(3)]
    assert [first(plain, 12101, s) for s in range(3)] == [
        None if k is None else round(k, 2) for k in kelvins]


def test_compressed_subsets_must_share_their_replication_counts():
    table = {**TEMP_STATIONS, **TEMP_LEVELS}
    with pytest.raises(ValueError, match=r"row 1: delayed replication 1 runs 1 times where row "
                                         r"0's runs 3: a compressed message holds one"):
        quorvel.encode_table(table, template=[309052], header=HEADER, compressed=True)
    # Equal counts: the same values as uncompressed.
    same = {**TEMP_STATIONS, "pressure": [[1e5, 5e4], [9e4, 8e4], None],
            "airTemperature": [[280.0, 250.5], None, [1.0, 2.0]]}
    plain = decoded(quorvel.encode_table(same, template=[309052], header=HEADER))[0]
    packed = decoded(quorvel.encode_table(same, template=[309052], header=HEADER,
                                          compressed=True))[0]
    assert [values_of(packed, s) for s in range(3)] == [values_of(plain, s) for s in range(3)]


def test_unknown_header_keys_name_the_closest():
    with pytest.raises(quorvel.UnknownKeyError, match="dataCategory"):
        quorvel.encode_table({"blockNumber": [1]}, template=[1001],
                             header={"dataCategori": 2})
    with pytest.raises(ValueError, match="totalLength: computed by the writer"):
        quorvel.encode_table({"blockNumber": [1]}, template=[1001], header={"totalLength": 9})
    # Checked against the octets of the edition, as set_header_keys checks them.
    with pytest.raises(ValueError, match="bufrHeaderCentre 300 is outside 0 to 255 .edition 3."):
        quorvel.encode_table({"blockNumber": [1]}, template=[1001],
                             header={"edition": 3, "bufrHeaderCentre": 300})


def test_the_package_exports_encode_table():
    assert "encode_table" in quorvel.__all__
    assert Path(quorvel.encode_table.__code__.co_filename).name == "_encode.py"


# Jet streams of SIGWX, 3-16-003: a delayed replication of features, each with a delayed
# replication of points (latitude, longitude, height, wind speed) inside. Two rows: two jets of
# 3 and 2 points, and one jet of 1 point whose wind speeds are all missing.
JETS = {
    "#1#meteorologicalFeature": [[10, 10], [10]],
    "#1#dimensionalSignificance": [[1, 1], [1]],
    "latitude": [[[50.0, 51.5, 53.0], [40.0, 41.0]], [[60.25]]],
    "longitude": [[[-10.0, 0.0, 10.0], [100.0, 110.0]], [[5.5]]],
    "nonCoordinateHeight": [[[10000, 10500, None], [9000, 9000]], [[12000]]],
    "windSpeed": [[[40.0, 55.5, 45.0], [35.0, 30.0]], [None]],
}


def jet_values(row: int) -> list[tuple[int, Any]]:
    """The values a subset of JETS decodes to: each feature, its points, then the two elements
    that end it, missing."""
    values: list[tuple[int, Any]] = [(31001, len(JETS["latitude"][row]))]
    for jet, latitudes in enumerate(JETS["latitude"][row]):
        values += [(8011, 10), (8007, 1), (31001, len(latitudes))]
        for point in range(len(latitudes)):
            for key, code in (("latitude", 5002), ("longitude", 6002),
                              ("nonCoordinateHeight", 10002), ("windSpeed", 11002)):
                group = JETS[key][row][jet]
                values.append((code, None if group is None else group[point]))
        values += [(8007, None), (8011, None)]
    return values


@pytest.mark.parametrize("counts_by", ["lists", "factor keys", "factor keys by rank"])
def test_nested_replications_from_lists_of_lists(counts_by: str):
    table: dict[str, Any] = dict(JETS)
    if counts_by != "lists":
        outer, inner = ("#1#031001", "#2#031001")
        if counts_by == "factor keys":
            outer, inner = ("delayedDescriptorReplicationFactor",
                            "#2#delayedDescriptorReplicationFactor")
        # The inner factor takes a count per jet: a list per row.
        table[outer] = [2, 1]
        table[inner] = [[3, 2], [1]]
    messages = quorvel.encode_table(table, template=316003, header=HEADER, subsets=1)
    read = decoded(messages)
    for row, message in enumerate(read):
        got = values_of(message)
        assert [c for c, _ in got] == [c for c, _ in jet_values(row)]
        for (code, ours), (_, expected) in zip(got, jet_values(row)):
            assert ours == (None if expected is None else pytest.approx(expected)), code
    # The order of the columns never matters.
    assert quorvel.encode_table(dict(reversed(table.items())), template=316003, header=HEADER,
                                subsets=1) == messages


@pytest.mark.parametrize("compressed", [False, True], ids=["uncompressed", "compressed"])
def test_nested_replications_agree_with_eccodes(compressed: bool):
    pytest.importorskip("eccodes")
    from test_crosscheck import compare_message

    # A compressed message's subsets share their counts: the first row twice.
    table = {key: [column[0], column[0]] for key, column in JETS.items()} if compressed else JETS
    [message] = quorvel.encode_table(table, template=316003, header=HEADER, compressed=compressed)
    assert compare_message(message) is None
    [read] = decoded([message])
    assert len(read.subsets) == 2


NESTED_ERRORS = [
    ({"latitude": [[[1.0, 2.0], [3.0]]], "longitude": [[[1.0], [3.0]]]},
     {}, "row 0, column 'longitude' list 0: a list of 1 values where column 'latitude' holds 2"),
    ({"latitude": [[[1.0, 2.0], [3.0]]], "#2#delayedDescriptorReplicationFactor": [[2, 2]]},
     {}, "row 0, column 'latitude' list 1: a list of 1 values where column "
         "'#2#delayedDescriptorReplicationFactor' gives a count of 2"),
    ({"latitude": [[[1.0], [2.0]]], "#1#meteorologicalFeature": [[10]]},
     {}, "row 0, column 'latitude': a list of 2 values where column '#1#meteorologicalFeature' "
         "holds 1"),
    ({"#2#delayedDescriptorReplicationFactor": [[2, None]], "latitude": [[[1.0, 2.0], None]]},
     {}, "row 0, column '#2#delayedDescriptorReplicationFactor' item 1: a replication count "
         "cannot be missing"),
    ({"#1#meteorologicalFeature": [[[10]]]},
     {}, "column '#1#meteorologicalFeature' holds lists of lists, but its element lies inside "
         "one delayed replication: give one list a row"),
    ({"latitude": [[[1.0, "x"]]]},
     {}, "row 0 list 0 item 1, column 'latitude': 'x' is not a number"),
    ({"latitude": [[[1.0, 300.0]]]},
     {}, "row 0, column 'latitude' list 0 item 1: 300.0 is outside -90.0 to 237.66 (15 bits)"),
    ({"latitude": [[[1.0], [2.0]], [[1.0]]]}, {"compressed": True},
     "row 1: delayed replication 1 runs 1 times where row 0's runs 2"),
    ({"latitude": [[[1.0, 2.0]], [[1.0]]]}, {"compressed": True},
     "row 1: delayed replication 2 runs 1 times in repetition 0 of delayed replication 1 where "
     "row 0's runs 2"),
    ({"latitude": [[1.0, 2.0]]}, {},
     "column 'latitude' lies inside the delayed replication of factor 031001 "
     "(delayedDescriptorReplicationFactor), which no column counts: give its cells lists of "
     "lists (one list a repetition of the replication around it)"),
]


@pytest.mark.parametrize(("table", "options", "text"), NESTED_ERRORS,
                         ids=["inner lists differ", "inner list and factor differ",
                              "outer lists differ", "missing inner count",
                              "lists of lists one level in", "not a number",
                              "out of range", "compressed outer counts differ",
                              "compressed inner counts differ", "inner value without count"])
def test_nested_replication_errors_name_row_list_and_column(table, options, text):
    with pytest.raises(ValueError) as info:
        quorvel.encode_table(table, template=316003, header=HEADER, **options)
    assert text in str(info.value)

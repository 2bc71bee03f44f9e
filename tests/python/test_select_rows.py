"""How read_table lays selected keys out in rows, on small built messages whose rows are known:
the leading coordinate, ranks, first occurrences, required keys and OR filters, the same for a
message written compressed and uncompressed."""

import pytest

import quorvel
from bufr_builder import Bits, build_message

# (code, width) of the elements used: block number, station number, pressure (scale -1, Pa)
# and air temperature (scale 2, K), as Table B gives them.
WIDTHS = {1001: 7, 1002: 10, 7004: 14, 12101: 16}


def message(descriptors: list[int], subsets: list[list[int | None]], compressed: bool) -> bytes:
    """One message of `descriptors` (elements only), one list of raw values per subset (None:
    missing), written compressed or not."""
    bits = Bits()
    if compressed:
        for place, code in enumerate(descriptors):
            values = [subset[place] for subset in subsets]
            present = [v for v in values if v is not None]
            base = min(present, default=0)
            increments = [None if v is None else v - base for v in values]
            # Room for the all-ones increment, which marks a missing value.
            largest = max(present, default=0) - base
            width = 0 if largest == 0 and None not in values else (largest + 1).bit_length()
            bits.compressed(base, WIDTHS[code], increments, increment_width=width)
    else:
        for subset in subsets:
            for code, value in zip(descriptors, subset):
                bits.missing(WIDTHS[code]) if value is None else bits.append(value, WIDTHS[code])
    return build_message(descriptors, bits, subsets=len(subsets), compressed=compressed)


def rows(table) -> list[tuple]:
    return [tuple(row.values()) for row in table.to_pylist()]


# Two stations of three levels each; station 2's second temperature is missing.
LEVELS = [1001, 1002, 7004, 12101, 7004, 12101, 7004, 12101]
SOUNDINGS = [[40, 1, 8500, 28000, 7000, 27000, 5000, 26000],
             [40, 2, 8600, 28100, 7100, None, 5100, 26100]]

CASES = [
    pytest.param(
        LEVELS, SOUNDINGS, ["stationNumber", "pressure", "airTemperature"], None,
        [(1, 85000.0, 280.0), (1, 70000.0, 270.0), (1, 50000.0, 260.0),
         (2, 86000.0, 281.0), (2, 71000.0, None), (2, 51000.0, 261.0)],
        id="levels-with-station-spread-and-missing-value-kept"),
    pytest.param(
        LEVELS, SOUNDINGS, ["#2#pressure", "airTemperature"], {"stationNumber": 1},
        [(70000.0, 280.0), (70000.0, 270.0), (70000.0, 260.0)],
        id="rank-fills-every-row"),
    pytest.param(
        LEVELS, SOUNDINGS, ["#3#airTemperature", "#1#pressure"], None,
        [(260.0, 85000.0), (261.0, 86000.0)],
        id="ranks-only-give-a-row-per-subset"),
    pytest.param(
        [1002, 7004, 12101, 12101, 7004, 12101], [[1, 8500, 28000, 27500, 7000, 27000]],
        ["pressure", "airTemperature"], None,
        [(85000.0, 280.0), (70000.0, 270.0)],
        id="first-occurrence-after-a-level-wins"),
    pytest.param(
        [1002, 12101, 7004, 12101, 7004], [[1, 28000, 8500, 27000, 7000]],
        ["pressure", "airTemperature"], None,
        [(85000.0, 280.0), (70000.0, 270.0)],
        id="the-coordinate-occurring-first-leads"),
    pytest.param(
        [1002, 7004, 12101, 7004], [[1, 8500, 28000, 7000]],
        ["pressure", "airTemperature"], None,
        [(85000.0, 280.0), (70000.0, 280.0)],
        id="an-element-occurring-once-fills-the-levels"),
    pytest.param(
        LEVELS, SOUNDINGS, ["stationNumber", "airTemperature"],
        [{"stationNumber": 1, "airTemperature": slice(265, 275)},
         {"airTemperature": [281.0, 261.0]}],
        [(1, 270.0), (2, 281.0), (2, 261.0)],
        id="filter-dicts-are-alternatives"),
]


@pytest.mark.parametrize("compressed", [False, True], ids=["uncompressed", "compressed"])
@pytest.mark.parametrize(("descriptors", "subsets", "columns", "filters", "expected"), CASES)
def test_rows(descriptors, subsets, columns, filters, expected, compressed):
    data = message(descriptors, subsets, compressed)
    table = quorvel.read_table(data, columns=columns, filters=filters)
    assert table.column_names == columns
    assert rows(table) == expected


@pytest.mark.parametrize("compressed", [False, True], ids=["uncompressed", "compressed"])
def test_rows_lacking_a_required_key(compressed):
    # The second message has no pressure: its station is dropped unless pressure is optional.
    data = (message(LEVELS, SOUNDINGS, compressed)
            + message([1001, 1002], [[40, 3]], compressed))
    columns = ["stationNumber", "pressure"]
    kept = quorvel.read_table(data, columns=columns)
    assert sorted(set(kept.column("stationNumber").to_pylist())) == [1, 2]
    everything = quorvel.read_table(data, columns=columns, required_columns=["stationNumber"])
    assert rows(everything)[-1] == (3, None)
    assert everything.num_rows == kept.num_rows + 1


@pytest.mark.parametrize("columns", [["stationNumber"], ["stationNumber", "dataCategory"]],
                         ids=["elements", "with-a-header-key"])
def test_bad_messages_are_reported_once_whether_headers_are_read_or_not(columns):
    good = message(LEVELS, SOUNDINGS, compressed=False)
    unknown_edition = bytearray(good)
    unknown_edition[7] = 9
    data = good + bytes(unknown_edition) + good + good[:-5]
    skipped: list[quorvel.MessageError] = []
    table = quorvel.read_table(data, columns=columns, errors="skip", skipped=skipped)
    assert table.column("stationNumber").to_pylist() == [1, 2, 1, 2]
    assert [(error.offset, error.index) for error in skipped] == [
        (len(good), 1), (3 * len(good), 3)]
    assert "editions 2 to 4" in str(skipped[0]) and "is cut" in str(skipped[1])


@pytest.mark.parametrize("columns", [["stationNumber"], ["stationNumber", "dataCategory"]],
                         ids=["elements", "with-a-header-key"])
@pytest.mark.parametrize("edition", [3, 4])
def test_every_edition_gives_its_rows(columns, edition):
    bits = Bits()
    for subset in SOUNDINGS:
        for code, value in zip(LEVELS, subset):
            bits.missing(WIDTHS[code]) if value is None else bits.append(value, WIDTHS[code])
    data = build_message(LEVELS, bits, subsets=2, edition=edition)
    table = quorvel.read_table(data, columns=columns)
    assert table.column("stationNumber").to_pylist() == [1, 2]


def test_whole_values_of_scale_zero_are_integers_and_texts_stay_texts():
    data = message(LEVELS, SOUNDINGS, compressed=True)
    table = quorvel.read_table(data, columns=["blockNumber", "pressure", "typicalDate"])
    assert [str(field.type) for field in table.schema] == ["int64", "double", "string"]
    assert table.num_rows == 6


def test_a_stream_selected_from_is_still_handed_to_arrow_once():
    pa = pytest.importorskip("pyarrow")
    from quorvel._quorvel import TableSet, _read_table

    data = message(LEVELS, SOUNDINGS, compressed=False)
    tables = next(iter(quorvel.read(data))).tables
    assert isinstance(tables, TableSet)
    stream, failures = _read_table(data, lambda _: tables, True, [7004])
    assert failures == [] and stream.descriptors() == [7004]
    rows, _, _ = stream.select([((7004,), 2, False)])
    assert rows == 2
    assert pa.table(stream).num_rows == 6
    with pytest.raises(ValueError, match="already handed to Arrow"):
        stream.select([((7004,), 0, False)])

"""read_table with columns and filters: keys, ranks, filters, header filters and bad messages."""

import pickle

import pytest

import quorvel
from conftest import CORPUS, CORPUS_EDITION3, require

SYNOP = CORPUS / "derived-ed4" / "magics-synop.bufr"


@pytest.fixture(scope="module")
def synop() -> bytes:
    return require(SYNOP, "the SYNOP file").read_bytes()


def test_unknown_key_names_the_closest(synop):
    with pytest.raises(quorvel.UnknownKeyError) as info:
        quorvel.read_table(synop, columns=["latitude", "airTemperatureAt2m"])
    assert "airTemperatureAt2M" in str(info.value)


def test_keys_by_abbreviation_code_and_name_agree(synop):
    by_key = quorvel.read_table(synop, columns=["stationNumber"]).column(0)
    by_code = quorvel.read_table(synop, columns=["001002"]).column(0)
    by_name = quorvel.read_table(synop, columns=["WMO STATION NUMBER"]).column(0)
    assert by_key.equals(by_code) and by_key.equals(by_name)


@pytest.mark.parametrize(
    ("filters", "expected"),
    [
        ({"WMO_station_id": 40310}, {40310}),
        ({"WMO_station_id": [40310, 40296]}, {40310, 40296}),
        ({"WMO_station_id": slice(40296, 40310), "blockNumber": 40},
         {40296, 40310, 40305, 40300}),
        ([{"WMO_station_id": 40310}, {"WMO_station_id": 40296}], {40310, 40296}),
        ({"WMO_station_id": lambda station: station in (40310, 40296)}, {40310, 40296}),
    ],
    ids=["value", "any-of", "inclusive-range", "list-of-dicts-is-or", "callable"],
)
def test_filters(synop, filters, expected):
    table = quorvel.read_table(synop, columns=["WMO_station_id"], filters=filters)
    found = set(table.column("WMO_station_id").to_pylist())
    if isinstance(filters, dict) and isinstance(filters.get("WMO_station_id"), slice):
        assert found and all(40296 <= station <= 40310 for station in found)
    else:
        assert found == expected


def test_ranked_key_takes_that_occurrence(synop):
    table = quorvel.read_table(synop, columns=["#1#cloudType", "#2#cloudType"],
                               filters={"WMO_station_id": 40310})
    assert table.to_pylist() == [{"#1#cloudType": 30, "#2#cloudType": 23}]


def test_header_filter_skips_messages_before_decoding(synop):
    # A message whose data cannot be decoded is never seen when its header is filtered out.
    broken = bytearray(synop[: int.from_bytes(synop[4:7], "big")])
    broken[-10:-4] = b"\xff" * 6
    table = quorvel.read_table(synop + bytes(broken), columns=["WMO_station_id"],
                               filters={"numberOfSubsets": 2})
    assert table.num_rows == 0
    assert table.schema.metadata[b"quorvel.messages_skipped_by_header"] == b"4831"


def test_bad_message_is_skipped_with_its_offset(synop):
    length = int.from_bytes(synop[4:7], "big")
    data = synop[:length] + synop[length : 2 * length - 5]  # the second one is cut
    skipped: list[quorvel.MessageError] = []
    table = quorvel.read_table(data + b"BUFR", columns=["WMO_station_id"], errors="skip",
                               skipped=skipped)
    assert table.column(0).to_pylist() == [40310]
    assert [error.offset for error in skipped][:1] == [length]
    with pytest.raises(quorvel.MessageError):
        quorvel.read_table(data, columns=["WMO_station_id"])


def test_header_keys_as_columns(synop):
    table = quorvel.read_table(synop, columns=["typicalDate", "dataCategory", "WMO_station_id"],
                               filters={"WMO_station_id": 40310})
    assert table.to_pylist() == [
        {"typicalDate": "20140112", "dataCategory": 0, "WMO_station_id": 40310}]


def test_header_keys_alone_give_a_row_per_subset(synop):
    table = quorvel.read_table(synop, columns=["typicalDate"], filters={"blockNumber": 40})
    assert table.num_rows == quorvel.read_table(synop, columns=["blockNumber"],
                                                filters={"blockNumber": 40}).num_rows > 0
    assert set(table.column(0).to_pylist()) == {"20140112"}


def test_header_keys_of_edition3_messages_select_and_filter():
    # Edition 3 codes no second: ecCodes gives typicalSecond 0 and typicalTime "HHMM00".
    path = require(CORPUS_EDITION3 / "IUSD40_OKLI.bufr", "the edition 3 corpus")
    table = quorvel.read_table(path, columns=["typicalDate", "typicalTime", "typicalSecond",
                                              "WMO_station_id"],
                               filters={"typicalTime": "060000"})
    assert table.to_pylist() == [{"typicalDate": "20071120", "typicalTime": "060000",
                                  "typicalSecond": 0, "WMO_station_id": 11520}]


def test_a_source_without_messages_gives_no_rows():
    table = quorvel.read_table(b"", columns=["latitude", "typicalDate"])
    assert table.column_names == ["latitude", "typicalDate"] and table.num_rows == 0


# Table version 13 SYNOPs report the 2 m temperature as 012004, airTemperatureAt2M, where newer
# ones have 012101, airTemperature: keys known to the tables that these messages never hold.
SYNOP_2M = CORPUS / "derived-ed4" / "syno_4.bufr"
SYNOP_2M_EDITION3 = CORPUS_EDITION3 / "syno_4.bufr"
LIKE_2M = ["airTemperatureAt2M", "dewpointTemperatureAt2M"]
README_COLUMNS = ["WMO_station_id", "latitude", "longitude", "data_datetime", "airTemperature"]
README_FILTERS = {"blockNumber": [10, 11], "airTemperature": slice(250, 320)}


def test_the_readme_example_warns_when_no_message_holds_a_key():
    path = require(SYNOP_2M, "the table version 13 SYNOP file")
    pytest.importorskip("pandas")
    with pytest.warns(quorvel.AbsentKeyWarning) as caught:
        frame = quorvel.read_dataframe(path, columns=README_COLUMNS, filters=README_FILTERS)
    assert len(frame) == 0
    assert [str(warning.message) for warning in caught] == [
        f"key 'airTemperature' occurs in no message read from {path} (50 messages), so every "
        "row lacks it and none is kept; the closest keys present are 'airTemperatureAt2M', "
        "'dewpointTemperatureAt2M'"]
    # Told at the caller's line, not inside the package.
    assert caught[0].filename == __file__


def test_the_readme_example_is_quiet_where_the_messages_hold_its_keys():
    # Edition 4 SYNOPs of table version 13 that carry 012101 (the warnings are errors here).
    path = require(CORPUS / "ISMD01_OKPR.bufr", "the SYNOP file with airTemperature")
    table = quorvel.read_table(path, columns=README_COLUMNS, filters=README_FILTERS)
    assert table.num_rows > 0


@pytest.mark.parametrize(
    ("path", "options", "rows", "absent"),
    [
        (SYNOP_2M, {"columns": ["blockNumber"], "filters": {"pressure": slice(5e4, 1.1e5)}}, 0,
         ("pressure", "its filter matches no row", ["pressureReducedToMeanSeaLevel"])),
        (SYNOP_2M, {"columns": ["blockNumber"],
                    "filters": [{"airTemperature": slice(250, 320)}, {"blockNumber": 10}]}, 50,
         ("airTemperature", "its filter matches no row", LIKE_2M)),
        (SYNOP_2M, {"columns": ["blockNumber", "airTemperature"], "required_columns": False}, 50,
         ("airTemperature", "its column holds no value", LIKE_2M)),
        (SYNOP_2M, {"columns": ["012101"]}, 0,
         ("012101", "every row lacks it and none is kept", LIKE_2M)),
        (SYNOP_2M, {"columns": ["#2#airTemperatureAt2M"]}, 0,
         ("#2#airTemperatureAt2M", "every row lacks it and none is kept",
          ["airTemperatureAt2M"])),
        (SYNOP_2M, {"columns": ["WIGOS_station_id"]}, 0,
         ("WIGOS_station_id", "every row lacks it and none is kept",
          ["WMO_station_id", "heightOfStation"])),
        (SYNOP_2M_EDITION3, {"columns": ["blockNumber"],
                             "filters": {"internationalDataSubCategory": 2}}, 0,
         ("internationalDataSubCategory", "its filter matches no row", [])),
    ],
    ids=["filter-key", "one-alternative-of-filters", "column-not-required", "code",
         "rank-never-reached", "computed-key", "header-field-the-edition-lacks"],
)
def test_a_known_key_that_no_message_holds_warns(path, options, rows, absent):
    require(path, "the table version 13 SYNOP file")
    with pytest.warns(quorvel.AbsentKeyWarning) as caught:
        table = quorvel.read_table(path, **options)
    assert table.num_rows == rows
    assert [(w.message.key, w.message.effect, w.message.closest) for w in caught] == [absent]
    assert caught[0].message.where.startswith(f"no message read from {path} (50 messages")


def test_the_warning_pickles_with_its_parts():
    warning = quorvel.AbsentKeyWarning("airTemperature", "no message read (2 messages)",
                                       "its column holds no value", ["airTemperatureAt2M"])
    assert str(warning) == ("key 'airTemperature' occurs in no message read (2 messages), so "
                            "its column holds no value; the closest key present is "
                            "'airTemperatureAt2M'")
    again = pickle.loads(pickle.dumps(warning))
    assert (type(again), str(again), again.closest) == (type(warning), str(warning),
                                                        warning.closest)

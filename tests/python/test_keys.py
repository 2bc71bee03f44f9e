"""Header and element keys: ecCodes' names, values and types, and the errors for unknown keys."""

from __future__ import annotations

import pickle

import pytest

import quorvel
from bufr_builder import Bits, build_message
from conftest import CORPUS, CORPUS_EDITION3, require
from quorvel import _keys, _quorvel

MESSAGE = quorvel.parse_bytes(build_message(
    descriptors=[1001, 12101], data=b"\x00" * 4, subsets=3, centre=98, subcentre=7,
    data_category=2, year=2024, month=2, day=5, hour=6, minute=7, second=8, compressed=True))


@pytest.mark.parametrize(
    ("key", "value"),
    [
        ("edition", 4),
        ("bufrHeaderCentre", 98),
        ("centre", 98),
        ("bufrHeaderSubCentre", 7),
        ("dataCategory", 2),
        ("typicalYearOfCentury", 24),
        ("typicalDate", "20240205"),
        ("typicalTime", "060708"),
        ("typicalDateTime", 2460345.754953704),  # as ecCodes gives it
        ("numberOfSubsets", 3),
        ("compressedData", 1),
        ("observedData", 1),
        ("section3Flags", 192),
        ("unexpandedDescriptors", (1001, 12101)),
        ("numberOfUnexpandedDescriptors", 2),
    ],
    ids=lambda case: case if isinstance(case, str) else None,
)
def test_header_keys_give_ecCodes_values_and_types(key, value):
    got = _keys.header_value(MESSAGE, key)
    assert (got, type(got)) == (value, type(value))
    assert _keys.header_value(quorvel.Header.of(MESSAGE), key) == value


def test_every_header_key_reads_a_header_as_a_message_does():
    assert _keys.header_values(quorvel.Header.of(MESSAGE)) == _keys.header_values(MESSAGE)
    assert list(_keys.header_values(MESSAGE)) == list(_keys.HEADER_KEYS)


def edition_message(edition: int, **fields: object) -> bytes:
    """A message of `edition` with section 2 present and every section 1 field set."""
    values = dict(centre=98, subcentre=7, data_category=2, year=2019, month=11, day=12, hour=13,
                  minute=14, second=15, section2=b"local")
    return build_message([1001, 12101], Bits().append(5, 7).append(2900, 16), edition=edition,
                         **{**values, **fields})


# What ecCodes defines for the older editions: edition 3 reads its year of the century in the
# 21st century and has second 0; edition 2 has no year, second, date or time, and sub-centre 0.
@pytest.mark.parametrize(
    ("edition", "expected"),
    [
        (3, {"bufrHeaderSubCentre": 7, "internationalDataSubCategory": None,
             "typicalCentury": 21, "typicalYear": 2019, "typicalYearOfCentury": 19,
             "typicalSecond": 0, "typicalDate": "20191112", "typicalTime": "131400",
             "typicalDateTime": 2458800.051388889, "section1Flags": 128,
             "localSectionPresent": 1}),
        (2, {"bufrHeaderSubCentre": 0, "internationalDataSubCategory": None,
             "typicalCentury": None, "typicalYear": None, "typicalYearOfCentury": 19,
             "typicalSecond": None, "typicalDate": None, "typicalTime": None,
             "typicalDateTime": None, "section1Flags": 128, "localSectionPresent": 1}),
        (4, {"bufrHeaderSubCentre": 7, "internationalDataSubCategory": 0,
             "typicalCentury": 21, "typicalYear": 2019, "typicalYearOfCentury": 19,
             "typicalSecond": 15, "typicalDate": "20191112", "typicalTime": "131415",
             "typicalDateTime": 2458800.0515625, "section1Flags": 128,
             "localSectionPresent": 1}),
    ],
    ids=["edition-3", "edition-2", "edition-4"],
)
def test_each_edition_gives_the_keys_ecCodes_defines_for_it(edition, expected):
    parsed = _quorvel._parse_message(edition_message(edition))
    for sections in (parsed, quorvel.Header.of(parsed)):
        got = {key: _keys.header_value(sections, key) for key in expected}
        assert {k: (v, type(v)) for k, v in got.items()} == {
            k: (v, type(v)) for k, v in expected.items()}


def _eccodes_header(eccodes, handle, key):
    """ecCodes' value of a header key, None for a key it does not define for the message."""
    try:
        if eccodes.codes_get_size(handle, key) > 1 or key == "unexpandedDescriptors":
            return tuple(int(code) for code in eccodes.codes_get_array(handle, key))
        return eccodes.codes_get(handle, key)
    except eccodes.KeyValueNotFoundError:
        return None


# Keys that ecCodes defines for an edition in some versions of its definitions only: the
# definitions of ecCodes 2.28 (Debian's, and bufr_ls's) compute edition 4's typicalCentury;
# those embedded in newer Python wheels do not define it.
NOT_IN_EVERY_VERSION = {("typicalCentury", 4)}


def assert_header_keys_agree(eccodes, handle, sections, where: object) -> None:
    for key in _keys.HEADER_KEYS:
        theirs = _eccodes_header(eccodes, handle, key)
        ours = _keys.header_value(sections, key)
        if theirs is None and (key, sections.edition) in NOT_IN_EVERY_VERSION:
            continue
        assert (ours, type(ours)) == (theirs, type(theirs)), (where, key)


def with_octet(message: bytes, offset: int, value: int) -> bytes:
    return message[:offset] + bytes([value]) + message[offset + 1 :]


# Dates that the typical date and the Julian day must read as ecCodes does: a 29 February of a
# common year (carried over to 1 March), a year of the century coded past 99 (edition 3 octet
# 13 of section 1, message octet 20), a two-digit year in edition 4, and dates before the
# Gregorian calendar.
@pytest.mark.parametrize(
    ("edition", "fields", "octet"),
    [
        *(pytest.param(edition, fields, None, id=f"edition-{edition}-{name}")
          for edition in (2, 3, 4)
          for name, fields in (("plain", {}), ("29-february-2019", dict(year=2019, month=2, day=29)),
                               ("midnight-2000", dict(year=2000, hour=0, minute=0)))),
        pytest.param(3, {}, 112, id="edition-3-year-of-century-112"),
        pytest.param(2, {}, 255, id="edition-2-year-of-century-255"),
        pytest.param(4, dict(year=24), None, id="edition-4-two-digit-year"),
        pytest.param(4, dict(year=1582, month=10, day=4), None, id="edition-4-last-julian-day"),
        pytest.param(4, dict(year=1582, month=10, day=15), None, id="edition-4-first-gregorian-day"),
        pytest.param(4, dict(year=112, month=2, day=29), None, id="edition-4-year-112"),
    ],
)
def test_header_keys_of_built_messages_agree_with_ecCodes(edition, fields, octet):
    eccodes = pytest.importorskip("eccodes")
    message = edition_message(edition, **fields)
    if octet is not None:
        message = with_octet(message, 20, octet)
    handle = eccodes.codes_new_from_message(message)
    try:
        assert_header_keys_agree(eccodes, handle, _quorvel._parse_message(message), message)
    finally:
        eccodes.codes_release(handle)


def test_a_two_digit_year_is_read_as_this_century_like_ecCodes():
    data = build_message(descriptors=[1001], data=b"\x00", year=24, month=1, day=31)
    assert _keys.header_value(quorvel.parse_bytes(data), "typicalDate") == "20240131"


@pytest.mark.parametrize(
    ("key", "text", "closest"),
    [
        ("typicalDat", "unknown header key 'typicalDat'; did you mean 'typicalDate' or "
         "'typicalDay' or 'typicalDateTime'?", ["typicalDate", "typicalDay", "typicalDateTime"]),
        ("datacategory", "unknown header key 'datacategory'; did you mean 'dataCategory' or "
         "'dataSubCategory' or 'internationalDataSubCategory'?",
         ["dataCategory", "dataSubCategory", "internationalDataSubCategory"]),
        ("zzz", "unknown header key 'zzz'", []),
    ],
    ids=["near-miss", "wrong-case", "nothing-close"],
)
def test_an_unknown_header_key_names_the_closest(key, text, closest):
    with pytest.raises(quorvel.UnknownKeyError) as info:
        _keys.header_getter(key)
    assert str(info.value) == text
    assert (info.value.key, info.value.closest) == (key, closest)
    assert isinstance(info.value, KeyError)
    again = pickle.loads(pickle.dumps(info.value))
    assert (type(again), str(again), again.closest) == (type(info.value), text, closest)


@pytest.mark.parametrize(
    ("key", "parsed"),
    [
        ("airTemperature", ("airTemperature", None, None)),
        ("#2#airTemperature", ("airTemperature", None, 2)),
        ("012101", ("012101", 12101, None)),
        ("#10#012101", ("012101", 12101, 10)),
        ("#0#airTemperature", ("#0#airTemperature", None, None)),
        ("301001", ("301001", None, None)),
    ],
    ids=["abbreviation", "ranked", "code", "ranked-code", "rank-zero", "sequence-code"],
)
def test_element_keys_take_ranks_and_codes_apart(key, parsed):
    assert _keys.parse_element_key(key) == parsed


@pytest.mark.parametrize(
    ("key", "present", "closest"),
    [
        ("airTemperature", ["latitude", "dewpointTemperatureAt2M", "airTemperatureAt2M"],
         ["airTemperatureAt2M", "dewpointTemperatureAt2M"]),
        ("pressure", ["nonCoordinatePressure", "pressureReducedToMeanSeaLevel", "latitude"],
         ["pressureReducedToMeanSeaLevel"]),
        ("windSpeedAt10M", ["latitude", "windDirectionAt10M", "windSpeed"],
         ["windSpeed", "windDirectionAt10M"]),
        ("AIRTEMPERATURE", ["airTemperatureAt2M", "airTemperature"], ["airTemperatureAt2M"]),
        ("cloud", ["cloudType", "cloudAmount", "cloudCoverTotal", "cloudTopHeight"],
         ["cloudType", "cloudAmount", "cloudTopHeight"]),
        ("cloudType", ["latitude", "year"], []),
    ],
    ids=["extended-first", "prefix-that-spelling-misses", "key-extends-present", "case-and-self",
         "at-most-three", "nothing-close"],
)
def test_the_present_keys_closest_to_an_absent_one(key, present, closest):
    assert _keys.closest_present_keys(key, present) == closest


def test_element_index_finds_abbreviations_and_suggests_for_typos(definitions_root):
    message = next(quorvel.read(build_message(descriptors=[1001], data=b"\x00"),
                                definitions=definitions_root, decode=False))
    index = _keys.ElementIndex()
    tables = message.tables
    # ecCodes' tables give the old tenth-of-a-kelvin 012001 the same abbreviation as 012101.
    assert index.codes(tables, _keys.parse_element_key("airTemperature")) == (12001, 12101)
    assert index.codes(tables, _keys.parse_element_key("#3#012101")) == (12101,)
    assert index.check(tables, "blockNumber").name == "blockNumber"
    with pytest.raises(quorvel.UnknownKeyError) as info:
        index.check(tables, "#2#airTemprature")
    assert info.value.closest[0] == "airTemperature"
    assert str(info.value).startswith("unknown key '#2#airTemprature'; did you mean ")


@pytest.mark.parametrize(("corpus", "edition"), [(CORPUS, 4), (CORPUS_EDITION3, 3)],
                         ids=["edition-4", "edition-3"])
def test_header_keys_agree_with_ecCodes_on_the_corpus(corpus, edition):
    eccodes = pytest.importorskip("eccodes")
    root = require(corpus, f"the edition {edition} corpus")
    paths = sorted(p for p in root.rglob("*")
                   if p.is_file() and p.name not in ("MANIFEST.tsv", "SOURCES.md"))
    editions = set()
    for path in paths:
        messages = list(quorvel.read(path, decode=False, errors="skip"))
        with open(path, "rb") as stream:
            for message in messages:
                handle = eccodes.codes_bufr_new_from_file(stream)
                assert handle is not None, path
                try:
                    assert_header_keys_agree(eccodes, handle, message.bufr, path)
                finally:
                    eccodes.codes_release(handle)
                editions.add(message.bufr.edition)
    assert editions == {edition}


def test_a_table_set_lists_its_elements_for_resolving_keys_by_name():
    message = quorvel.parse_bytes(build_message([1001]))
    tables = quorvel.TableCache().for_message(message)
    expected = [(code, element.abbreviation, element.name) for code in range(64000)
                if (element := tables.get_element(code)) is not None]
    assert tables._element_keys() == expected
    assert len(expected) == tables.element_count

"""Header and element keys: ecCodes' names, values and types, and the errors for unknown keys."""

from __future__ import annotations

import pickle

import pytest

import quorvel
from bufr_builder import build_message
from quorvel import _keys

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


class OlderEdition:
    """A message of an edition whose section 1 lacks some fields: the parser gives None."""

    def __init__(self, **missing: None) -> None:
        self._missing = missing

    def __getattr__(self, name: str) -> object:
        if name in self._missing:
            return None
        return getattr(MESSAGE, name)


@pytest.mark.parametrize(
    ("missing", "key"),
    [("typical_second", "typicalTime"), ("typical_second", "typicalDateTime"),
     ("typical_year", "typicalDate"), ("typical_year", "typicalYearOfCentury"),
     ("international_data_subcategory", "internationalDataSubCategory"),
     ("local_section_present", "section1Flags")],
    ids=lambda case: case,
)
def test_a_field_the_edition_lacks_gives_None(missing, key):
    assert _keys.header_value(OlderEdition(**{missing: None}), key) is None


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


def _eccodes_header(eccodes, handle, key):
    if eccodes.codes_get_size(handle, key) > 1 or key == "unexpandedDescriptors":
        return tuple(int(code) for code in eccodes.codes_get_array(handle, key))
    return eccodes.codes_get(handle, key)


def test_header_keys_agree_with_ecCodes_on_the_corpus(corpus_files):
    eccodes = pytest.importorskip("eccodes")
    compared = 0
    for path in corpus_files:
        messages = list(quorvel.read(path, decode=False, errors="skip"))
        with open(path, "rb") as stream:
            for message in messages:
                handle = eccodes.codes_bufr_new_from_file(stream)
                assert handle is not None, path
                try:
                    for key in _keys.HEADER_KEYS:
                        theirs = _eccodes_header(eccodes, handle, key)
                        ours = _keys.header_value(message.bufr, key)
                        assert (ours, type(ours)) == (theirs, type(theirs)), (path, key)
                finally:
                    eccodes.codes_release(handle)
                compared += 1
    assert compared > 0


def test_a_table_set_lists_its_elements_for_resolving_keys_by_name():
    message = quorvel.parse_bytes(build_message([1001]))
    tables = quorvel.TableCache().for_message(message)
    expected = [(code, element.abbreviation, element.name) for code in range(64000)
                if (element := tables.get_element(code)) is not None]
    assert tables._element_keys() == expected
    assert len(expected) == tables.element_count

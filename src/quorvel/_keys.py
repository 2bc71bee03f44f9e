"""Keys: ecCodes' names for what a message holds, so that code written against ecCodes, bufr_ls
or pdbufr finds the same fields here.

Header keys name the fields of sections 0 to 3 (and the length of section 4); they are read
from the parsed sections, never by decoding the data. Their values have the types the ecCodes
Python bindings give: int for numbers and flags, str for `typicalDate` ("20180404") and
`typicalTime` ("120000"), float for the Julian day `typicalDateTime`, and a tuple of ints for
`unexpandedDescriptors`. A key that ecCodes does not define for the message's edition is None
(bufr_ls prints "not_found"): `internationalDataSubCategory` for editions 2 and 3, and the
typical year, century, second, date, time and Julian day for edition 2. Edition 3, which codes
no second, has `typicalSecond` 0 and its year of the century in the 21st century
(`typicalCentury` 21), as in ecCodes.

Element keys name Table B entries by ecCodes' abbreviation (`airTemperature`), by a six-digit
code ("012101") or by either with a rank, as ecCodes writes the n-th occurrence in a subset
(`#2#airTemperature`).
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, NamedTuple, Union

from quorvel._errors import UnknownKeyError
from quorvel._quorvel import BufrMessage, TableSet

if TYPE_CHECKING:
    from quorvel._header import Header

HeaderValue = Union[int, float, str, tuple[int, ...], None]


# What header keys read: a BufrMessage, or its plain copy quorvel.Header (same field names).
Sections = Union[BufrMessage, "Header"]


Getter = Callable[[Sections], HeaderValue]


def _field(name: str) -> Getter:
    def get(sections: Sections) -> HeaderValue:
        value = getattr(sections, name)
        # Flags come as bool from the parser; ecCodes gives 0 or 1.
        return int(value) if isinstance(value, bool) else value

    return get


# Editions 2 and 3 code the year of the century in one octet of section 1 (edition 4 the whole
# year in two), and no second. ecCodes reads edition 3's as a year of the 21st century and its
# second as 0, so that its typical date and time keys read as edition 4's do, but defines no
# year, second, date or time for edition 2 (its section 1 definitions stop at the minute).
# The parser gives the year of editions 2 and 3 as 2000 + the coded year of the century.
_CENTURY_BASE = 2000


def _calendar_year(sections: Sections) -> int:
    """The year of the typical date, for every edition."""
    year: int = sections.typical_year
    # A two-digit year in the four-digit field of edition 4 is taken as 20YY, as ecCodes does
    # for typicalDate (ECC-556).
    return year + _CENTURY_BASE if year < 100 else year


def _year(sections: Sections) -> int | None:
    """The year as ecCodes' typicalDate and typicalDateTime read it (none for edition 2)."""
    return None if sections.edition == 2 else _calendar_year(sections)


def _typical_year(sections: Sections) -> int | None:
    # As coded for edition 4 (a two-digit year stays two digits, as in ecCodes' typicalYear).
    return None if sections.edition == 2 else sections.typical_year


def _year_of_century(sections: Sections) -> int:
    year: int = sections.typical_year
    if sections.edition in (2, 3):
        return year - _CENTURY_BASE  # the octet as coded, even past 99
    return year % 100


def _century(sections: Sections) -> int | None:
    if sections.edition == 3:
        return 21  # a constant of ecCodes' edition 3 definitions, whatever the year
    year = _year(sections)
    return None if year is None else year // 100 + 1


def _second(sections: Sections) -> int | None:
    if sections.edition == 2:
        return None
    return 0 if sections.edition == 3 else sections.typical_second


def _subcentre(sections: Sections) -> int | None:
    # Edition 2 has no sub-centre; ecCodes gives 0, and chooses local tables by it.
    subcentre = sections.originating_subcentre
    return 0 if subcentre is None else subcentre


def _digits(*parts: tuple[int | None, int]) -> str | None:
    if any(value is None for value, _ in parts):
        return None
    return "".join(f"{value:0{width}}" for value, width in parts)


def _typical_date(sections: Sections) -> str | None:
    return _digits((_year(sections), 4), (sections.typical_month, 2), (sections.typical_day, 2))


def _typical_time(sections: Sections) -> str | None:
    return _digits((sections.typical_hour, 2), (sections.typical_minute, 2),
                   (_second(sections), 2))


def _typical_julian_day(sections: Sections) -> float | None:
    year, second = _year(sections), _second(sections)
    if year is None or second is None:
        return None
    month, day = sections.typical_month, sections.typical_day
    hour, minute = sections.typical_hour, sections.typical_minute
    # The Julian day by the astronomers' rule (Meeus, Astronomical Algorithms, chapter 7):
    # Gregorian calendar from 1582-10-15, Julian before, and fields out of range carried over
    # (29 February of a common year is 1 March), which gives exactly ecCodes' values.
    if month <= 2:
        year, month = year - 1, month + 12
    century = year // 100
    leap_days = 2 - century + century // 4 if (year, month, day) >= (1582, 10, 15) else 0
    days = day + (hour * 3600 + minute * 60 + second) / 86400.0
    return (math.floor(365.25 * (year + 4716)) + math.floor(30.6001 * (month + 1)) + days
            + leap_days - 1524.5)


def iso_time(sections: Sections) -> str:
    """The typical date and time of section 1 as "YYYY-MM-DDTHH:MM:SS" for every edition (what
    ls and dump show): a year of the century as 20YY, seconds 00 where the edition has none."""
    second = sections.typical_second if sections.edition == 4 else 0
    return (f"{_calendar_year(sections):04}-{sections.typical_month:02}-"
            f"{sections.typical_day:02}T{sections.typical_hour:02}:"
            f"{sections.typical_minute:02}:{second:02}")


def _section1_flags(sections: Sections) -> int | None:
    # Octet 10 of section 1 (edition 4; octet 8 of editions 2 and 3): bit 1 set when the
    # optional section 2 is present.
    present = sections.local_section_present
    return None if present is None else 128 * int(present)


def _section3_flags(sections: Sections) -> int | None:
    # Octet 7 of section 3: bit 1 observed data, bit 2 compressed data, the others reserved.
    observed, compressed = sections.observed_data, sections.compressed_data
    if observed is None or compressed is None:
        return None
    return 128 * int(observed) + 64 * int(compressed)


def _descriptor_count(sections: Sections) -> int:
    # As ecCodes counts them: the octets after the first seven of section 3, two per descriptor.
    return (sections.section3_length - 7) // 2


def _descriptors(sections: Sections) -> tuple[int, ...]:
    return tuple(sections.unexpanded_descriptors)


# In the order of the sections, as ecCodes lists them.
_HEADER: dict[str, Getter] = {
    "edition": _field("edition"),
    "totalLength": _field("total_length"),
    "section1Length": _field("section1_length"),
    "masterTableNumber": _field("master_table_number"),
    "bufrHeaderCentre": _field("originating_centre"),
    "bufrHeaderSubCentre": _subcentre,
    "centre": _field("originating_centre"),
    "updateSequenceNumber": _field("update_sequence_number"),
    "section1Flags": _section1_flags,
    "localSectionPresent": _field("local_section_present"),
    "dataCategory": _field("data_category"),
    "internationalDataSubCategory": _field("international_data_subcategory"),
    "dataSubCategory": _field("local_data_subcategory"),
    "masterTablesVersionNumber": _field("master_tables_version_number"),
    "localTablesVersionNumber": _field("local_tables_version_number"),
    "typicalCentury": _century,
    "typicalYear": _typical_year,
    "typicalYearOfCentury": _year_of_century,
    "typicalMonth": _field("typical_month"),
    "typicalDay": _field("typical_day"),
    "typicalHour": _field("typical_hour"),
    "typicalMinute": _field("typical_minute"),
    "typicalSecond": _second,
    "typicalDate": _typical_date,
    "typicalTime": _typical_time,
    "typicalDateTime": _typical_julian_day,
    "section2Length": _field("section2_length"),
    "section3Length": _field("section3_length"),
    "numberOfSubsets": _field("number_of_subsets"),
    "section3Flags": _section3_flags,
    "observedData": _field("observed_data"),
    "compressedData": _field("compressed_data"),
    "numberOfUnexpandedDescriptors": _descriptor_count,
    "unexpandedDescriptors": _descriptors,
    "section4Length": _field("section4_length"),
}

HEADER_KEYS: tuple[str, ...] = tuple(_HEADER)


def closest_keys(key: str, known: Iterable[str], count: int = 3) -> list[str]:
    """Up to `count` of the `known` keys most like `key`, the likeliest first.

    Case is ignored in the comparison, so `airtemperature` finds `airTemperature`.
    """
    import difflib  # only when a key is unknown

    by_folded: dict[str, str] = {}
    for name in known:
        by_folded.setdefault(name.casefold(), name)
    found = difflib.get_close_matches(key.casefold(), list(by_folded), n=count, cutoff=0.6)
    return [by_folded[name] for name in found]


def closest_present_keys(key: str, present: Iterable[str], count: int = 3) -> list[str]:
    """Up to `count` of the `present` keys most like `key`, the likeliest first: those that
    begin with it or that it begins with, then those spelt most alike; case is ignored.

    The first rule finds what spelling alone misses when one name extends the other: older
    reports carry `airTemperatureAt2M` (012004) where newer ones carry `airTemperature`
    (012101), and `pressure` is a short start of `pressureReducedToMeanSeaLevel`.
    """
    import difflib  # only when a key is absent

    wanted = key.casefold()
    by_folded: dict[str, str] = {}
    for name in present:
        by_folded.setdefault(name.casefold(), name)
    by_folded.pop(wanted, None)

    def likeness(folded: str) -> float:
        return difflib.SequenceMatcher(None, wanted, folded).ratio()

    extending = sorted((folded for folded in by_folded
                        if folded.startswith(wanted) or wanted.startswith(folded)),
                       key=lambda folded: (-likeness(folded), folded))
    alike = difflib.get_close_matches(wanted, list(by_folded), n=count, cutoff=0.6)
    found = list(dict.fromkeys([*extending, *alike]))[:count]
    return [by_folded[folded] for folded in found]


def unknown_key(key: str, known: Iterable[str], what: str = "key") -> UnknownKeyError:
    """The error for a `key` that is none of `known`, naming the closest ones."""
    return UnknownKeyError(key, closest_keys(key, known), what)


def is_header_key(key: str) -> bool:
    return key in _HEADER


def header_getter(key: str) -> Getter:
    """The function that reads header key `key` from a BufrMessage or Header.

    Resolve a key once and call the getter per message. Raises UnknownKeyError, naming the
    closest header keys, for a name that is not one.
    """
    try:
        return _HEADER[key]
    except KeyError:
        raise unknown_key(key, HEADER_KEYS, "header key") from None


def header_value(sections: Sections, key: str) -> HeaderValue:
    """The value of header key `key` (an ecCodes name, e.g. "typicalDate") of a message."""
    return header_getter(key)(sections)


def header_values(sections: Sections, keys: Iterable[str] = HEADER_KEYS) -> dict[str, HeaderValue]:
    """The values of `keys` (all header keys by default) of a message, by name."""
    return {key: header_getter(key)(sections) for key in keys}


# ---------------------------------------------------------------------------------------------
# Element keys.

_RANKED = re.compile(r"#([1-9][0-9]*)#(.+)")


class ElementKey(NamedTuple):
    """An element key taken apart: `name` as written (abbreviation or six-digit code), `code`
    when it was written as a code, and the 1-based `rank` of a "#n#" prefix (None for any)."""

    name: str
    code: int | None
    rank: int | None


def parse_element_key(key: str) -> ElementKey:
    """Splits an element key: "#2#airTemperature" gives rank 2, "012101" gives code 12101.

    Whether an abbreviation exists depends on the tables: see ElementIndex.
    """
    rank: int | None = None
    ranked = _RANKED.fullmatch(key)
    name = key
    if ranked is not None:
        rank, name = int(ranked.group(1)), ranked.group(2)
    code: int | None = None
    # Only class 0 descriptors (Table B elements, F = 0) have values of their own.
    if len(name) == 6 and name.isdigit() and name[0] == "0":
        code = int(name)
    return ElementKey(name, code, rank)


class ElementIndex:
    """The Table B abbreviations of the table sets a caller uses, each listed once.

    Keep one index for a run; it holds each table set it has seen.
    """

    def __init__(self) -> None:
        self._by_tables: dict[int, tuple[TableSet, dict[str, tuple[int, ...]]]] = {}

    def abbreviations(self, tables: TableSet) -> dict[str, tuple[int, ...]]:
        """Every abbreviation of `tables` with the element codes that carry it (local tables
        may reuse one)."""
        entry = self._by_tables.get(id(tables))
        if entry is None or entry[0] is not tables:
            found: dict[str, list[int]] = {}
            # Element descriptors are F = 0, X 0-63, Y 0-255 (WMO FM 94, 94.5.3).
            for code in range(64 * 1000):
                if code % 1000 > 255:
                    continue
                element = tables.get_element(code)
                if element is not None and element.abbreviation:
                    found.setdefault(element.abbreviation, []).append(code)
            entry = (tables, {name: tuple(codes) for name, codes in found.items()})
            self._by_tables[id(tables)] = entry
        return entry[1]

    def codes(self, tables: TableSet, key: ElementKey) -> tuple[int, ...]:
        """The element codes `key` names in `tables` (none when the tables lack it)."""
        if key.code is not None:
            return (key.code,)
        return self.abbreviations(tables).get(key.name, ())

    def check(self, tables: TableSet, key: str) -> ElementKey:
        """Parses `key` and makes sure `tables` know its abbreviation.

        Raises UnknownKeyError naming the closest abbreviations and header keys otherwise.
        """
        parsed = parse_element_key(key)
        if parsed.code is None and parsed.name not in self.abbreviations(tables):
            known = [*self.abbreviations(tables), *HEADER_KEYS]
            raise UnknownKeyError(key, closest_keys(parsed.name, known), "key")
        return parsed

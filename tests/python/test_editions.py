"""Editions 2 and 3: the package reads them (their own section 1 layouts, the fields they lack as
None), the compiled public entry points keep refusing them, and editions 0, 1 and above 4 stay
refused everywhere. Real edition 3 files decode exactly as their edition 4 twins."""

from pathlib import Path

import pytest

import quorvel
from bufr_builder import Bits, build_message
from conftest import CORPUS, CORPUS_EDITION3, DEFINITIONS, require, shared_cases
from quorvel import _quorvel

SECTION1 = dict(master_table=0, centre=0x0102, subcentre=7, update_sequence=2, data_category=21,
                international_subcategory=9, local_subcategory=5, master_version=13, local_version=1,
                year=2019, month=11, day=12, hour=13, minute=14, second=15)
HEADER_FIELDS = ["edition", "originating_centre", "originating_subcentre", "update_sequence_number",
                 "data_category", "international_data_subcategory", "local_data_subcategory",
                 "master_tables_version_number", "local_tables_version_number", "typical_year",
                 "typical_second", "local_section_present", "number_of_subsets"]


@pytest.mark.parametrize(
    ("edition", "fields", "centre"),
    [
        # Edition 3 codes the centre in one octet: 0x0102 is written as 0x02.
        (3, dict(SECTION1, centre=2), [3, 2, 7, 2, 21, None, 5, 13, 1, 2019, None, True, 1]),
        (2, SECTION1, [2, 0x0102, None, 2, 21, None, 5, 13, 1, 2019, None, True, 1]),
        (4, SECTION1, [4, 0x0102, 7, 2, 21, 9, 5, 13, 1, 2019, 15, True, 1]),
    ],
    ids=["edition-3", "edition-2", "edition-4"],
)
def test_section1_of_each_edition(edition, fields, centre):
    message = build_message([1001], Bits().append(5, 7), edition=edition, section2=b"local", **fields)
    parsed = _quorvel._parse_message(message)
    assert [getattr(parsed, name) for name in HEADER_FIELDS] == centre
    (read,) = list(quorvel.read(message, definitions=DEFINITIONS, decode=False))
    assert [getattr(read.header, name) for name in HEADER_FIELDS] == centre
    expected_time = "2019-11-12T13:14:15" if edition == 4 else "2019-11-12T13:14:00"
    assert read.header.typical_time == expected_time


def test_package_decodes_edition3_like_edition4(definitions_root):
    fields = dict(master_version=38, centre=98)
    data = Bits().append(5, 7).append(2900, 16)
    old, new = (build_message([1001, 12101], data, edition=e, **fields) for e in (3, 4))
    old_values, new_values = (list(quorvel.read(m, definitions=DEFINITIONS))[0].columns() for m in (old, new))
    assert old_values == new_values
    assert old_values.values == [5.0, 29.0]


@pytest.mark.parametrize(
    ("message", "public", "package"),
    [
        (build_message([1001], edition=3), "unsupported BUFR edition 3; only edition 4 is implemented", None),
        (build_message([1001], edition=2), "unsupported BUFR edition 2; only edition 4 is implemented", None),
        (build_message([1001], edition=1), "unsupported BUFR edition 1; only edition 4 is implemented",
         "unsupported BUFR edition 1; editions 2 to 4 are implemented"),
        (build_message([1001], edition=0), "unsupported BUFR edition 0; only edition 4 is implemented",
         "unsupported BUFR edition 0; editions 2 to 4 are implemented"),
        (build_message([1001], edition=5), "unsupported BUFR edition 5; only edition 4 is implemented",
         "unsupported BUFR edition 5; editions 2 to 4 are implemented"),
    ],
    ids=["edition-3", "edition-2", "edition-1", "edition-0", "edition-5"],
)
def test_editions_refused(message, public, package, tables_for_refusals):
    for call in (lambda: quorvel.parse_bytes(message),
                 lambda: quorvel.decode_values_with_tables(message, tables_for_refusals)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == public
    if package is None:
        assert _quorvel._parse_message(message).edition == message[7]
        return
    # The package decodes only what it has parsed, so the parse is where it refuses.
    with pytest.raises(ValueError) as info:
        _quorvel._parse_message(message)
    assert str(info.value) == package


@pytest.fixture(scope="module")
def tables_for_refusals() -> quorvel.TableSet:
    return quorvel.TableSet()


def edition3_files() -> list[Path]:
    if not CORPUS_EDITION3.exists():
        return []
    return sorted(p for p in CORPUS_EDITION3.iterdir() if p.suffix not in (".tsv", ".md"))


ECCODES_KEYS = {
    "edition": "edition",
    "master_table_number": "masterTableNumber",
    "originating_centre": "bufrHeaderCentre",
    "originating_subcentre": "bufrHeaderSubCentre",
    "update_sequence_number": "updateSequenceNumber",
    "data_category": "dataCategory",
    "local_data_subcategory": "dataSubCategory",
    "master_tables_version_number": "masterTablesVersionNumber",
    "local_tables_version_number": "localTablesVersionNumber",
    "typical_year": "typicalYear",
    "typical_month": "typicalMonth",
    "typical_day": "typicalDay",
    "typical_hour": "typicalHour",
    "typical_minute": "typicalMinute",
    "number_of_subsets": "numberOfSubsets",
    "compressed_data": "compressedData",
}


@pytest.mark.parametrize("path", shared_cases(edition3_files(), CORPUS_EDITION3,
                                              "the edition 3 corpus"), ids=lambda p: p.name)
def test_edition3_file_matches_its_edition4_twin_and_eccodes(path: Path):
    ec = pytest.importorskip("eccodes")
    twin = require(CORPUS / "derived-ed4" / path.name, "the edition 4 twin")
    ours = list(quorvel.read(path, definitions=DEFINITIONS))
    theirs = list(quorvel.read(twin, definitions=DEFINITIONS))
    assert len(ours) == len(theirs)
    for old, new in zip(ours, theirs):
        assert old.header.edition == 3
        assert (old.header.international_data_subcategory, old.header.typical_second) == (None, None)
        assert old.columns() == new.columns(), f"message {old.index}"
    with path.open("rb") as stream:
        for message in ours:
            handle = ec.codes_bufr_new_from_file(stream)
            try:
                expected = {name: ec.codes_get_long(handle, key) for name, key in ECCODES_KEYS.items()}
            finally:
                ec.codes_release(handle)
            header = message.header
            assert {name: int(getattr(header, name)) for name in ECCODES_KEYS} == expected


def test_edition3_corpus_is_there(corpus_dir):
    """Without it the test above has no cases; under CI that must fail."""
    require(CORPUS_EDITION3, "the edition 3 corpus")

"""Changing messages before writing them: header keys, values, the edition, and the set and copy
commands."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

import quorvel
from conftest import CORPUS, CORPUS_EDITION3, require, shared_cases
from quorvel import cli
from test_write import only_message, station_message


def reread(message: quorvel.Message) -> quorvel.Message:
    return only_message(message.write())


# ---------------------------------------------------------------------------------------------
# Header keys


@pytest.mark.parametrize(
    ("edition", "keys", "fields"),
    [
        (4, {"bufrHeaderCentre": 300, "bufrHeaderSubCentre": 2, "dataCategory": 7},
         {"originating_centre": 300, "originating_subcentre": 2, "data_category": 7}),
        (4, {"typicalDate": 20250704, "typicalTime": 61530},
         {"typical_year": 2025, "typical_month": 7, "typical_day": 4, "typical_hour": 6,
          "typical_minute": 15, "typical_second": 30}),
        (3, {"typicalYear": 2031, "updateSequenceNumber": 2, "observedData": 0},
         {"typical_year": 2031, "update_sequence_number": 2, "observed_data": False}),
        (3, {"edition": 4, "internationalDataSubCategory": 6},
         {"edition": 4, "international_data_subcategory": 6, "typical_second": 0}),
        (4, {"bufrHeaderCentre": 98, "edition": 3},
         {"edition": 3, "originating_centre": 98, "international_data_subcategory": None}),
    ],
    ids=["centres", "date and time", "edition 3", "to edition 4", "to edition 3"],
)
def test_header_keys_are_written_in_their_editions_octets(edition, keys, fields):
    message = only_message(station_message(edition=edition, centre=700 if edition == 4 else 70))
    message.set(**keys)
    header = reread(message).header
    assert {name: getattr(header, name) for name in fields} == fields
    # The values are those read.
    assert [repr(v) for v in reread(message).values] == [repr(v) for v in message.values]


@pytest.mark.parametrize(
    ("edition", "keys", "error", "text"),
    [
        (4, {"bufrHeaderCentre": 70000}, ValueError,
         "bufrHeaderCentre 70000 is outside 0 to 65535 (edition 4)"),
        (3, {"bufrHeaderCentre": 256}, ValueError,
         "bufrHeaderCentre 256 is outside 0 to 255 (edition 3)"),
        (4, {"edition": 3}, ValueError, "bufrHeaderCentre 700 is outside 0 to 255 (edition 3)"),
        (3, {"typicalSecond": 5}, ValueError, "edition 3 has no typicalSecond in section 1"),
        (4, {"typicalDate": 20251301}, ValueError,
         "typicalDate 20251301 is not a date YYYYMMDD (month 01 to 12, day 01 to 31)"),
        (4, {"numberOfSubsets": 3}, ValueError,
         "header key numberOfSubsets follows from the message's data and sections and cannot be set"),
        (4, {"centreX": 3}, ValueError, "unknown header key 'centreX'"),
        (4, {"dataCategory": 2.5}, TypeError, "dataCategory: expected an int, not float"),
    ],
    ids=["centre", "edition 3 centre", "edition move", "second", "date", "read-only", "unknown",
         "type"],
)
def test_header_keys_refuse_what_their_octets_cannot_hold(edition, keys, error, text):
    message = only_message(station_message(edition=edition, centre=700 if edition == 4 else 70))
    message.set(dataCategory=9)
    with pytest.raises(error) as info:
        message.set(**keys)
    assert str(info.value) == text
    # The keys set before stay, and nothing of the failing call is kept.
    assert reread(message).bufr.data_category == 9
    assert reread(message).bufr.edition == edition


# ---------------------------------------------------------------------------------------------
# Values


def test_values_change_by_key_or_position_in_one_subset_or_all():
    message = only_message(station_message())
    message.set_value("airTemperature", 300.15, subset=0)
    message.set_value(0, 9)  # blockNumber, the first value of every subset
    message.set_value("stationNumber", None, subset=1)
    message.set_value("#2#blockNumber", 4, subset=0)  # the first replicated one
    changed = reread(message)
    first, second = ([(r.descriptor, r.value) for r in subset] for subset in changed.records)
    was_first, was_second = ([(r.descriptor, r.value) for r in subset]
                             for subset in message.records)
    assert first == [(1001, 9.0), (1002, 772.0), (1015, "LONDON"), (12101, 300.15),
                     (31001, 2.0), (1001, 4.0), (1001, 6.0)]
    assert second == [(1001, 9.0), (1002, None), *was_second[2:]]
    assert was_first[0] == (1001, 3.0)


@pytest.mark.parametrize(
    ("key", "value", "subset", "error", "text"),
    [
        ("#3#blockNumber", 1, 1, ValueError, "subsets[1] has no #3#blockNumber"),
        (9, 1, None, ValueError, "value 9 is outside subsets[0], of 7 values"),
        ("airTemperature", 1, 2, ValueError,
         "subset 2 is outside 0 to 1 (subsets[i] counts from 0)"),
        ("stationOrSiteName", 5, None, TypeError,
         "stationOrSiteName in subsets[0] takes a text, not 5"),
        ("airTemperature", "warm", None, TypeError,
         "airTemperature in subsets[0] takes a number, not 'warm'"),
        ("airTemperatur", 1, None, KeyError, "unknown key 'airTemperatur'; did you mean "
         "'airTemperature'"),
    ],
    ids=["absent rank", "position", "subset", "text", "number", "unknown key"],
)
def test_values_refuse_keys_subsets_and_kinds_they_cannot_take(key, value, subset, error, text):
    message = only_message(station_message())
    with pytest.raises(error) as info:
        message.set_value(key, value, subset)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize(
    ("key", "value", "text"),
    [
        ("airTemperature", 700.0, "airTemperature: subset 1, value 4 (012101): 700.0 is outside "
         "0.0 to 655.34 (16 bits)"),
        ("delayedDescriptorReplicationFactor", 1, "delayedDescriptorReplicationFactor: subset 1, "
         "value 5 (031001): a replication factor fixes how many values follow and cannot be "
         "changed"),
        ("stationOrSiteName", "A VERY LONG STATION NAME", "stationOrSiteName: subset 1, value 3 "
         "(001015): a "
         "text of 24 characters is longer than the 20 its element holds"),
    ],
    ids=["too large", "replication factor", "text too long"],
)
def test_a_value_the_template_cannot_hold_fails_at_write_naming_its_key(key, value, text):
    message = only_message(station_message())
    message.set_value(key, value, subset=0)
    with pytest.raises(quorvel.MessageError) as info:
        message.write()
    assert str(info.value).endswith(text)


# ---------------------------------------------------------------------------------------------
# Edition changes against ecCodes' bufr_set -s edition=4


def twins() -> list[tuple[Path, Path]]:
    """Each file of corpus-edition3 with the edition 4 file ecCodes made of it."""
    listing = CORPUS_EDITION3 / "MANIFEST.tsv"
    if not listing.exists():
        return []
    lines = listing.read_text(encoding="utf-8").splitlines()
    header = lines[0].split("\t")
    rows = [dict(zip(header, line.split("\t"))) for line in lines[1:]]
    return [(CORPUS_EDITION3 / row["name"], (CORPUS_EDITION3 / row["edition4_twin"]).resolve())
            for row in rows if row.get("edition4_twin")]


def moved(path: Path, edition: int) -> tuple[list[bytes], list[quorvel.Message], int]:
    """The messages of `path` written with the edition changed (compressed ones compressed),
    the messages they came from, and how many could not be written."""
    written, messages, unwritable = [], [], 0
    for message in quorvel.read(path):
        message.set(edition=edition)
        try:
            written.append(message.write())
        except NotImplementedError:
            unwritable += 1
            continue
        messages.append(message)
    return written, messages, unwritable


def same_values(ours: list[bytes], twin: list[quorvel.Message]) -> None:
    # Headers message by message, values all at once: read_table compares every value and text
    # of a 4,830-message file in a fraction of the time that Record lists take.
    assert len(ours) == len(twin)
    lengths = ("total_length", "section1_length", "section4_data_offset", "section2_length",
               "section3_length", "section4_length")
    # One read of them all: one table cache, where a read per message would load tables anew.
    for mine, theirs in zip(quorvel.read(b"".join(ours)), twin, strict=True):
        header, expected = mine.header._asdict(), theirs.header._asdict()
        for name in lengths:
            header.pop(name), expected.pop(name)
        assert header == expected
    assert_same_table(b"".join(ours), b"".join(m.data for m in twin))


def assert_same_table(ours: bytes, theirs: bytes) -> None:
    mine, expected = quorvel.read_table(ours), quorvel.read_table(theirs)
    assert mine.num_rows == expected.num_rows
    assert mine.equals(expected)


@pytest.mark.parametrize("pair", shared_cases(twins(), CORPUS_EDITION3,
                                              "the edition 3 corpus"),
                         ids=lambda pair: pair[0].name)
def test_edition_4_as_ecCodes_writes_it(pair):
    path, twin = pair
    ours, messages, _ = moved(path, 4)
    theirs = list(quorvel.read(require(twin, "the edition 4 twin")))
    same_values(ours, theirs)
    # Back to edition 3 the values are those of the original.
    back = list(quorvel.read(path))
    again = []
    for message in quorvel.read(b"".join(ours)):
        message.set(edition=3)
        again.append(message.write())
    assert_same_table(b"".join(again), b"".join(m.data for m in back))


@pytest.mark.parametrize("name", ["syno_3.bufr", "temp.bufr", "buoy_27.bufr", "rado_250.bufr"])
def test_edition_4_is_octet_for_octet_what_ecCodes_writes(name):
    # Section 1 rewritten, its local octets dropped (buoy_27, temp's third message), the other
    # sections as they were.
    path = require(CORPUS_EDITION3 / name, "the edition 3 corpus")
    ours, _, unwritable = moved(path, 4)
    assert not unwritable
    assert b"".join(ours) == require(CORPUS / "derived-ed4" / name, "the twin").read_bytes()


def test_edition_3_comes_back_from_the_ecCodes_twin():
    twin = require(CORPUS / "derived-ed4" / "syno_3.bufr", "the edition 4 twin")
    ours, _, _ = moved(twin, 3)
    assert b"".join(ours) == require(CORPUS_EDITION3 / "syno_3.bufr", "the original").read_bytes()


# ---------------------------------------------------------------------------------------------
# quorvel set and quorvel copy


@pytest.mark.parametrize(
    ("path", "keys"),
    # Not the centre of ECMWF's messages: ecCodes lays their section 2 out by the centre.
    [(CORPUS_EDITION3 / "syno_3.bufr", "typicalMonth=11,updateSequenceNumber=1,dataSubCategory=5"),
     (CORPUS / "derived-ed4" / "syno_3.bufr",
      "bufrHeaderSubCentre=3,typicalYear=2025,typicalSecond=30"),
     (CORPUS / "WIGOS_0-20000-0-15015_20230321T120000.bufr4", "bufrHeaderCentre=80,edition=4")],
    ids=["edition 3", "edition 4", "centre"],
)
def test_set_writes_what_bufr_set_writes(path, keys, tmp_path):
    source = require(path, "the corpus")
    if shutil.which("bufr_set") is None:
        pytest.skip("ecCodes' bufr_set is not installed")
    expected = tmp_path / "eccodes.bufr"
    subprocess.run(["bufr_set", "-s", keys, str(source), str(expected)], check=True)
    out = tmp_path / "ours.bufr"
    first, _, rest = keys.partition(",")
    assert cli.main(["set", "-s", first, "-s", rest, str(source), "-o", str(out)]) == 0
    assert out.read_bytes() == expected.read_bytes()


def test_set_changes_an_element_in_every_subset(tmp_path):
    source = require(CORPUS_EDITION3 / "syno_3.bufr", "the edition 3 corpus")
    out = tmp_path / "out.bufr"
    assert cli.main(["set", "-s", "heightOfStation=450,dataCategory=1", str(source),
                     "-o", str(out)]) == 0
    for message, original in zip(quorvel.read(out), quorvel.read(source), strict=True):
        assert message.bufr.data_category == 1
        for subset, was in zip(message.records, original.records, strict=True):
            assert [r.value for r in subset if r.descriptor == 7001] == [450.0]
            assert [r for r in subset if r.descriptor != 7001] == [
                r for r in was if r.descriptor != 7001]


@pytest.mark.parametrize(
    ("changes", "status", "text"),
    [
        (["-s", "bufrHeaderCentre=70000"], 2,
         "message 1: bufrHeaderCentre 70000 is outside 0 to 255 (edition 3)"),
        (["-s", "dataCategory=x"], 2, "dataCategory=x: expected a whole number"),
        (["-s", "airTemperatureAt2M=999"], 1,
         "airTemperatureAt2M: subset 1, value 18 (012004): 999.0 is outside"),
        (["-s", "noSuchKey=1"], 2, "unknown key 'noSuchKey'"),
    ],
    ids=["range", "not a number", "value range", "unknown key"],
)
def test_set_fails_without_leaving_a_file(changes, status, text, tmp_path, capsys):
    source = require(CORPUS_EDITION3 / "syno_3.bufr", "the edition 3 corpus")
    out = tmp_path / "out.bufr"
    try:
        found = cli.main(["set", *changes, str(source), "-o", str(out)])
    except SystemExit as exit:  # argparse's usage errors
        found = exit.code
    assert found == status
    assert text in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


def test_copy_rewrites_every_message_and_filters_with_where(tmp_path):
    source = require(CORPUS_EDITION3 / "syno_3.bufr", "the edition 3 corpus")
    out = tmp_path / "copy.bufr"
    assert cli.main(["copy", str(source), "-o", str(out)]) == 0
    assert out.read_bytes() == source.read_bytes()
    assert cli.main(["copy", str(source), "-w", "dataSubCategory=4", "-o", str(out)]) == 0
    assert [m.bufr.local_data_subcategory for m in quorvel.read(out)] == [4]

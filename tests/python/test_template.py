"""`quorvel template`: the keys it prints are the column names encode_table takes."""

from __future__ import annotations

import csv
import io

import pytest

import quorvel
from quorvel import cli


@pytest.fixture(autouse=True)
def bundled_tables_only(monkeypatch):
    # The bundled tables, whatever the machine has, so the layouts below are always the same.
    monkeypatch.delenv("ECCODES_DEFINITION_PATH", raising=False)
    monkeypatch.setenv(quorvel._tables.SEARCH_VARIABLE, "")


def template(capsys, *args: str) -> tuple[int, list[str], str]:
    status = cli.main(["template", *args])
    out, err = capsys.readouterr()
    return status, out.splitlines(), err


def by_key(lines: list[str]) -> dict[str, str]:
    return {line.split()[0]: " ".join(line.split()) for line in lines[1:]}


@pytest.mark.parametrize(
    ("descriptors", "lines"),
    [
        ("307080", [
            "blockNumber 001001 Numeric 0 7 - -",
            "stationOrSiteName 001015 CCITT IA5 0 160 - -",
            "stationType 002001 Code table 0 2 002001 -",
            "airTemperature 012101 K 2 16 - -",
            "#2#heightOfSensorAboveLocalGroundOrDeckOfMarinePlatform 007032 m 2 16 - -",
            "#1#delayedDescriptorReplicationFactor 031001 Numeric 0 8 - factor of delayed 1",
            "#2#cloudAmount 020011 Code table 0 4 020011 delayed 1 by "
            "#1#delayedDescriptorReplicationFactor",
            "heightOfTopOfCloud 020014 m -1 11 - delayed 2 by "
            "#2#delayedDescriptorReplicationFactor",
            "#5#verticalSignificanceSurfaceObservations 008002 Code table 0 6 008002 fixed 3",
            "#2#totalSunshine 014031 min 0 11 - fixed 2",
        ]),
        ("309052", [
            "shipOrMobileLandStationIdentifier 001011 CCITT IA5 0 72 - -",
            "extendedDelayedDescriptorReplicationFactor 031002 Numeric 0 16 - factor of delayed 1",
            "#1#pressure 007004 Pa -1 14 - delayed 1 by extendedDelayedDescriptorReplicationFactor",
            "airTemperature 012101 K 2 16 - delayed 1 by "
            "extendedDelayedDescriptorReplicationFactor",
            "#2#extendedVerticalSoundingSignificance 008042 Flag table 0 18 008042 delayed 2 by "
            "delayedDescriptorReplicationFactor",
            "absoluteWindShearIn1KmLayerAbove 011062 m/s 1 12 - delayed 2 by "
            "delayedDescriptorReplicationFactor",
        ]),
        # Points of each jet stream: a delayed replication inside another.
        ("316003", [
            "#1#meteorologicalFeature 008011 Code table 0 6 008011 delayed 1 by "
            "#1#delayedDescriptorReplicationFactor",
            "#2#delayedDescriptorReplicationFactor 031001 Numeric 0 8 - factor of delayed 2 in "
            "delayed 1",
            "latitude 005002 deg 2 15 - delayed 2 in delayed 1 by "
            "#2#delayedDescriptorReplicationFactor",
            "#2#meteorologicalFeature 008011 Code table 0 6 008011 delayed 1 by "
            "#1#delayedDescriptorReplicationFactor",
        ]),
        # Operators in force change the width and scale of what follows them: 201YYY adds
        # YYY - 128 bits, 202YYY YYY - 128 to the scale, 207YYY YYY to the scale and
        # (10 * YYY + 2) // 3 bits; 208YYY makes texts YYY characters, 205YYY is a text of its own.
        ("001001,201130,012101,201000,202129,012101,202000,207001,012101,207000,"
         "208010,001015,205004", [
             "#1#airTemperature 012101 K 2 18 - -",
             "#2#airTemperature 012101 K 3 16 - -",
             "#3#airTemperature 012101 K 3 20 - -",
             "stationOrSiteName 001015 CCITT IA5 0 80 - -",
             "205004 205004 CCITT IA5 0 32 - -",
         ]),
    ],
    ids=["synop", "temp", "nested", "operators"],
)
def test_template_lines(capsys, descriptors, lines):
    status, printed, err = template(capsys, descriptors)
    assert (status, err) == (0, "")
    assert printed[0].split() == ["key", "code", "unit", "scale", "width", "table",
                                  "replication"]
    # The columns are aligned: every line starts each column where the header does.
    starts = [printed[0].index(name) for name in ("code", "unit", "scale")]
    assert all(line[start - 2:start] == "  " for line in printed for start in starts)
    shown = by_key(printed)
    for line in lines:
        assert shown[line.split()[0]] == line


def test_keys_are_the_decoders_keys_without_delayed_replications(capsys):
    # SYNOP's first delayed replication comes after these, so the ranks are the decoder's.
    status, printed, _ = template(capsys, "307080")
    keys = [line.split()[0] for line in printed[1:]]
    assert status == 0 and len(keys) == len(set(keys))
    first_body = keys.index("#2#verticalSignificanceSurfaceObservations")
    assert keys.index("#4#cloudType") == first_body + 2


@pytest.mark.parametrize("descriptors", ["307080", "309052"])
def test_csv_header_round_trips_through_encode_table(capsys, descriptors):
    status, printed, err = template(capsys, descriptors, "--csv")
    assert (status, err, len(printed)) == (0, "", 1)
    header = next(csv.reader(io.StringIO(printed[0])))
    codes = {line.split()[0]: line.split()[1] for line in template(capsys, descriptors)[1][1:]}
    assert header == list(codes)
    filled = {"blockNumber": 11, "stationNumber": 520, "year": 2024, "month": 1, "day": 31,
              "hour": 12, "minute": 0, "latitude": 48.25, "longitude": 16.35}
    if descriptors == "309052":
        # The first replication's count from its factor's key column, its body as lists.
        filled |= {"extendedDelayedDescriptorReplicationFactor": 2,
                   "#1#pressure": [100000.0, 85000.0], "airTemperature": [288.15, 280.0]}
    else:
        # Ranks of places before SYNOP's delayed replications, or of elements outside them,
        # are the decoder's occurrences too.
        filled |= {"airTemperature": 280.15, "#3#cloudType": 35, "#2#timePeriod": -1,
                   "stationOrSiteName": "HOHE WARTE"}
    # A factor's column left empty is refused (a count cannot be missing): 0 runs none.
    table = {key: [filled.get(key, 0 if "ReplicationFactor" in key else None)]
             for key in header}
    messages = quorvel.encode_table(table, template=descriptors)
    assert len(messages) == 1
    message = next(iter(quorvel.read(messages[0])))
    for key, value in filled.items():
        rank = int(key.split("#")[1]) if key.startswith("#") else 1
        decoded = message.array(codes[key], None)[0].tolist()
        expected = value if isinstance(value, list) else [value]
        assert decoded[rank - 1:rank - 1 + len(expected)] == expected, key


@pytest.mark.parametrize(
    ("descriptors", "text"),
    [
        ("012099", "quorvel: template 012099: descriptor 012099 was not found in Table B\n"),
        ("309255", "quorvel: template 309255: descriptor 309255 needs local tables of centre "
                   "0 sub-centre 0, but the message declares local tables version 0 (none); "
                   "give tables that have it (tables= or tables_dir=)\n"),
        ("30905", "quorvel: template: '30905' is not a six-digit descriptor\n"),
        ("309999", "quorvel: template: 309999 is not a descriptor (F 0 to 3, XX 0 to 63, "
                   "YYY 0 to 255)\n"),
    ],
    ids=["element", "sequence", "not-a-descriptor", "y-past-255"],
)
def test_unresolved_template_is_a_usage_error(capsys, descriptors, text):
    assert template(capsys, descriptors) == (2, [], text)


def test_codes_name_places_of_tables_without_abbreviations(capsys, wmo_tables_dir):
    # WMO's CSV tables have no abbreviations: encode_table names such places by their codes.
    status, printed, err = template(capsys, "001001,101002,012101", "--wmo-tables",
                                    str(wmo_tables_dir))
    assert (status, err) == (0, "")
    assert [" ".join(line.split()) for line in printed[1:]] == [
        "001001 001001 Numeric 0 7 - -",
        "#1#012101 012101 K 2 16 - fixed 2",
        "#2#012101 012101 K 2 16 - fixed 2",
    ]
    tables = quorvel.TableSet.from_bufr4_45(str(wmo_tables_dir))
    message = quorvel.encode_table({"001001": [6], "#2#012101": [280.5]},
                                   template="001001,101002,012101", tables=tables)
    decoded = next(iter(quorvel.read(message[0], tables=tables)))
    assert decoded.array("012101", None)[0].tolist()[1] == 280.5

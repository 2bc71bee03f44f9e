"""csv2bufr mapping files in encode_table(mapping=) and quorvel encode --mapping."""

from __future__ import annotations

import copy
import json
import os
import shutil
import subprocess
from pathlib import Path
from typing import Any

import pytest

import quorvel
from quorvel import cli
from quorvel._mapping import MappingError, load_mapping, read_csv

os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")

DATA = Path(__file__).resolve().parents[1] / "data" / "mapping"
SYNOP = DATA / "synop.json"
TEMP = DATA / "temp.json"


def synop_mapping() -> dict[str, Any]:
    document: dict[str, Any] = json.loads(SYNOP.read_text())
    return document


def plain_synop_mapping() -> dict[str, Any]:
    """The SYNOP mapping without its typical time keys, numberOfSubsets and data."""
    mapping = synop_mapping()
    mapping["header"] = [entry for entry in mapping["header"] if entry["eccodes_key"] in (
        "masterTablesVersionNumber", "unexpandedDescriptors")]
    return mapping


def values(message: quorvel.Message, subset: int = 0) -> dict[str, Any]:
    """The subset's values by ecCodes-style ranked key (#1#airTemperature), texts stripped;
    None where missing."""
    found: dict[str, Any] = {}
    ranks: dict[str, int] = {}
    for value in message.subsets[subset]:
        element = message.tables.get_element(value.descriptor)
        name = element.abbreviation if element is not None else f"{value.descriptor:06}"
        rank = ranks[name] = ranks.get(name, 0) + 1
        text = element is not None and element.element_type == "string"
        found[f"#{rank}#{name}"] = value.raw_text if text else value.raw_value
    return found


def read_all(octets: list[bytes] | bytes) -> list[quorvel.Message]:
    return list(quorvel.read(octets if isinstance(octets, bytes) else b"".join(octets)))


def encode(*args: str | Path) -> int:
    try:
        return cli.main(["encode", *map(str, args)])
    except SystemExit as exit:
        return int(exit.code or 0)


def test_synop_mapping_writes_what_csv2bufr_means():
    table = read_csv(load_mapping(SYNOP), str(DATA / "synop.csv"))
    messages = quorvel.encode_table(table, mapping=SYNOP)
    # numberOfSubsets const:1: a message per row.
    assert len(messages) == 3
    read = read_all(messages)
    first, second, third = (values(message) for message in read)
    assert read[0].header.originating_centre == 98
    assert read[0].header.international_data_subcategory == 6
    # The typical time comes from each row (typicalYear data:year, ...).
    assert (read[1].header.typical_hour, read[1].header.typical_minute) == (12, 30)
    assert (read[2].header.typical_month, read[2].header.typical_day) == (2, 1)
    # wigos_station_identifier split into csv2bufr's _wsi_* columns.
    assert (first["#1#wigosIdentifierSeries"], first["#1#wigosIssuerOfIdentifier"],
            first["#1#wigosLocalIdentifierCharacter"]) == (0, 20000, "06700")
    assert (first["#1#blockNumber"], first["#1#stationNumber"], first["#1#stationType"]) == (
        6, 700, 1)
    # hPa * 10**2 + 0, rounded to the element's tens of Pa; degC + 273.15.
    assert first["#1#pressureReducedToMeanSeaLevel"] == 101320
    assert first["#1#airTemperature"] == pytest.approx(285.5)
    assert third["#1#pressureReducedToMeanSeaLevel"] == 99980
    assert third["#1#airTemperature"] == pytest.approx(273.65)
    # Outside valid_min to valid_max (-95 degC, 101 %): missing, not an error.
    assert second["#1#airTemperature"] is None and third["#1#relativeHumidity"] is None
    # "NA" and empty cells are missing.
    assert second["#1#pressureReducedToMeanSeaLevel"] is None
    assert second["#1#cloudCoverTotal"] is None
    # #2#cloudAmount is the first layer of the first delayed replication, run once as
    # ecCodes runs it without a static count; the factor's column is absent.
    assert (first["#1#cloudAmount"], first["#2#cloudAmount"], first["#2#heightOfBaseOfCloud"]
            ) == (None, 6, 1200)
    assert first["#1#delayedDescriptorReplicationFactor"] == 1


def test_static_factors_expand_the_template_and_the_csv_layout_is_honoured(tmp_path):
    output = tmp_path / "temp.bufr"
    assert encode(DATA / "temp.csv", "--mapping", TEMP, "-o", output) == 0
    read = read_all(output.read_bytes())
    assert [message.header.data_category for message in read] == [2, 2]
    first, second = values(read[0]), values(read[1])
    assert first["#1#extendedDelayedDescriptorReplicationFactor"] == 3
    assert first["#1#delayedDescriptorReplicationFactor"] == 0
    # Two header rows, names on the second; ';' delimits and "'" quotes ("A;B").
    assert first["#1#shipOrMobileLandStationIdentifier"] == "A;B"
    assert [first[f"#{level}#pressure"] for level in (1, 2, 3)] == [100000, 85000, 50000]
    assert [first[f"#{level}#airTemperature"] for level in (1, 2, 3)] == [288.15, None, 250.5]
    assert [second[f"#{level}#pressure"] for level in (1, 2, 3)] == [92500, None, 40000]
    assert second["#1#shipOrMobileLandStationIdentifier"] is None
    assert read[1].header.typical_year == 2024 and read[1].header.typical_month == 6


def test_counts_come_from_the_data_without_static_factors():
    mapping = plain_synop_mapping()
    mapping["data"] = [{"eccodes_key": "#1#blockNumber", "value": "data:block"},
                       {"eccodes_key": "#1#delayedDescriptorReplicationFactor",
                        "value": "data:layers"},
                       {"eccodes_key": "#2#cloudAmount", "value": "data:amount"}]
    table = {"block": ["6", "7", "8"], "layers": ["2", "0", ""], "amount": [[3, 5], [], [7]]}
    read = read_all(quorvel.encode_table(table, mapping=mapping, subsets=3))
    assert read[0].number_of_subsets == 3
    amounts = [[v.raw_value for v in read[0].subsets[s] if v.descriptor == 20011][1:-1]
               for s in range(3)]
    # An empty count is ecCodes' default of one repetition; the second replication of
    # cloud layers (its factor unmapped) runs once, its one cloudAmount dropped by [1:-1].
    assert amounts == [[3, 5], [], [7]]


def test_header_overrides_template_and_packing():
    mapping = synop_mapping()
    mapping["header"] = [entry for entry in mapping["header"]
                         if not entry["eccodes_key"].startswith("typical")]
    table = {"block": [6, 7], "year": [2024, 2024]}
    mapping["data"] = [{"eccodes_key": "#1#blockNumber", "value": "data:block"},
                       {"eccodes_key": "#1#year", "value": "data:year"}]
    # The caller's header wins over the mapping's; subsets=None takes numberOfSubsets.
    messages = quorvel.encode_table(table, mapping=mapping,
                                    header={"bufrHeaderCentre": 85, "typicalDate": 20230405})
    read = read_all(messages)
    assert len(read) == 2
    assert (read[0].header.originating_centre, read[0].header.typical_year) == (85, 2023)
    # compressedData const:1 compresses; the template argument replaces unexpandedDescriptors.
    mapping["header"] = [{"eccodes_key": "compressedData", "value": "const:1"},
                         {"eccodes_key": "masterTablesVersionNumber", "value": "const:39"}]
    [message] = quorvel.encode_table(table, template=[1001, 4001], mapping=mapping)
    [read_back] = read_all(message)
    assert read_back.header.compressed_data and read_back.number_of_subsets == 2
    assert [v.raw_value for v in read_back.subsets[1]] == [7, 2024]


def test_cli_set_and_template_override_the_mapping(tmp_path, capsys):
    output = tmp_path / "out.bufr"
    assert encode(DATA / "synop.csv", "--mapping", SYNOP, "-s", "bufrHeaderCentre=85",
                  "--subsets", "all", "--compressed", "-o", output) == 0
    [message] = read_all(output.read_bytes())
    assert message.header.originating_centre == 85 and message.number_of_subsets == 3
    err = capsys.readouterr().err
    assert ("quorvel: columns of the mapping that the inputs lack, written missing: "
            "delayedDescriptorReplicationFactor") in err
    assert "quorvel: 2 values outside the mapping's valid_min to valid_max written missing" in err


def edited(change: Any) -> dict[str, Any]:
    mapping = synop_mapping()
    change(mapping)
    return mapping


LOAD_ERRORS = [
    (lambda m: m.update(QUOTING="QUOTE_SOME"), "QUOTING: 'QUOTE_SOME' is not one of"),
    (lambda m: m.update(delimiter=":"), "delimiter: ':' is not one of ',', ';', '|' or a tab"),
    (lambda m: m.update(column_names_row=2), "column_names_row: row 2 is past the 1 header "
                                             "rows"),
    (lambda m: m.update(quoting="QUOTE_ALL"), "quotechar: '' is not one character, as "
                                              "QUOTE_ALL needs"),
    (lambda m: m.update(extra=1), "mapping: extra: not a field of csv2bufr mappings"),
    (lambda m: m.pop("data"), "mapping: data: missing"),
    (lambda m: m["data"][4].update(value="col:block"),
     "data[4].value: 'col:block' is not data:COLUMN, const:VALUE or array:V1,V2,..."),
    (lambda m: m["data"][4].update(scale="const:1"), "data[4].scale: given without offset"),
    (lambda m: m["data"][4].update(valid_max="array:1,2"),
     "data[4].valid_max: 'array:1,2' is not const:NUMBER or data:COLUMN"),
    (lambda m: m["data"][4].update(units="K"),
     "data[4].units: not a field of csv2bufr mapping elements"),
    (lambda m: m["data"][4].pop("eccodes_key"), "data[4].eccodes_key: missing"),
    (lambda m: m.update(inputDelayedDescriptorReplicationFactor=[1, -1]),
     "inputDelayedDescriptorReplicationFactor: [1, -1] is not a list of whole numbers"),
    (lambda m: m.update(wigos_station_identifier="0-20000-0-1"),
     "wigos_station_identifier: '0-20000-0-1' is neither const:IDENTIFIER nor data:COLUMN"),
    (lambda m: m["header"][-1].update(value="data:template"),
     "header[15].value: 'data:template' is not array:DESCRIPTOR,..."),
]


@pytest.mark.parametrize(("change", "text"), LOAD_ERRORS,
                         ids=["quoting", "delimiter", "names row", "quotechar",
                              "unknown field", "no data", "bad value", "scale alone",
                              "array bound", "unknown element field", "no key",
                              "negative count", "bad station identifier", "bad template"])
def test_bad_mappings_name_the_json_path(change, text):
    with pytest.raises(MappingError) as info:
        load_mapping(edited(change))
    assert text in str(info.value)


def test_bad_files_name_the_file(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text("{")
    with pytest.raises(MappingError, match=r"mapping .*broken.json: not JSON"):
        load_mapping(broken)
    with pytest.raises(MappingError, match=r"mapping .*absent.json: No such file"):
        load_mapping(tmp_path / "absent.json")


TABLE = {"block": ["6"], "year": ["2024"], "month": ["1"], "day": ["1"], "hour": ["0"],
         "minute": ["0"], "temp_c": ["1"], "wsi": ["0-20000-0-1"]}

APPLY_ERRORS = [
    (lambda m: m["data"].append({"eccodes_key": "#9#cloudAmount", "value": "const:1"}),
     TABLE, "data[22].eccodes_key: '#9#cloudAmount' is no key of the template"),
    (lambda m: m["data"].append({"eccodes_key": "cloudAmount", "value": "const:1"}),
     TABLE, "'cloudAmount' is no key of the template (it occurs more than once: give its "
            "rank, #1#cloudAmount)"),
    (lambda m: m["data"].append({"eccodes_key": "#1#blockNumber", "value": "const:1"}),
     TABLE, "data[22].eccodes_key: '#1#blockNumber' is given already by data[4]"),
    (lambda m: m["header"].append({"eccodes_key": "bufrHeaderCentre", "value": "data:c"}),
     TABLE, "header key bufrHeaderCentre from the data (data:c) is not supported"),
    (lambda m: m["header"][10].update(value="data:min"), TABLE,
     "header key typicalMinute: data:min is not what feeds #1#minute"),
    (lambda m: m.update(inputDelayedDescriptorReplicationFactor=[1]), TABLE,
     "inputDelayedDescriptorReplicationFactor: 1 counts for a template with 2 delayed "
     "replications of 031001"),
    (lambda m: m.update(inputDelayedDescriptorReplicationFactor=[1, 2]),
     {**TABLE, "delayedDescriptorReplicationFactor": ["3"]},
     "row 0, column '#1#delayedDescriptorReplicationFactor': a count of 3 where the "
     "mapping's static factors give 1"),
    (lambda m: None, {**TABLE, "temp_c": ["warm"]},
     "row 0, column 'temp_c': 'warm' is not a number (mapping: data[16], #1#airTemperature)"),
    (lambda m: None, {**TABLE, "wsi": ["0-20000-1"]},
     "row 0, wigos_station_identifier: '0-20000-1' is not a WIGOS identifier"),
    (lambda m: m["header"].pop(), TABLE,
     "template: none given, and mapping has no unexpandedDescriptors"),
]


@pytest.mark.parametrize(("change", "table", "text"), APPLY_ERRORS,
                         ids=["rank past the template", "ambiguous key", "key twice",
                              "header from data", "typical time from another column",
                              "too few counts", "count against static count",
                              "not a number", "bad station", "no template"])
def test_mappings_that_do_not_fit_the_template_or_data(change, table, text):
    with pytest.raises(ValueError) as info:
        quorvel.encode_table(table, mapping=edited(change))
    assert text in str(info.value)


def test_cli_errors(tmp_path, capsys):
    output = tmp_path / "out.bufr"
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps(edited(lambda m: m.update(delimiter=":"))))
    assert encode(DATA / "synop.csv", "--mapping", bad, "-o", output) == 2
    assert "bad.json: delimiter: ':' is not one of" in capsys.readouterr().err
    assert encode(DATA / "synop.csv", "-o", output) == 2
    assert "give --template, or a --mapping with unexpandedDescriptors" in (
        capsys.readouterr().err)
    csv = tmp_path / "obs.csv"
    csv.write_text((DATA / "synop.csv").read_text().replace(",12.35,", ",hot,"))
    assert encode(csv, "--mapping", SYNOP, "-o", output) == 1
    assert "obs.csv: row 1: column 'temp_c': 'hot' is not a number" in (
        capsys.readouterr().err)
    assert not output.exists()


def csv2bufr_command() -> list[str] | None:
    """csv2bufr on PATH, or in CSV2BUFR_VENV; it is no test dependency."""
    found = shutil.which("csv2bufr")
    venv = os.environ.get("CSV2BUFR_VENV")
    if found is None and venv:
        found = shutil.which("csv2bufr", path=str(Path(venv) / "bin"))
    return [found] if found else None


@pytest.mark.parametrize("template", [["301150", "307080"], ["309052"]], ids=["synop", "temp"])
def test_mappings_that_csv2bufr_creates_are_read(template, tmp_path):
    command = csv2bufr_command()
    if command is None:
        # The test command installs it beside the tests' own environment.
        if os.environ.get("CI") == "true":
            pytest.fail("csv2bufr is not installed (set CSV2BUFR_VENV or put it on PATH)")
        pytest.skip("csv2bufr is not installed (set CSV2BUFR_VENV or put it on PATH)")
    created = tmp_path / "created.json"
    subprocess.run([*command, "mappings", "create", *template, "--output", str(created)],
                   check=True, capture_output=True)
    mapping = json.loads(created.read_text())
    for entry in mapping["header"]:
        if entry["eccodes_key"] == "masterTablesVersionNumber":
            entry["value"] = "const:39"  # a version the bundled tables hold
    mapping = copy.deepcopy(mapping)
    table = {"blockNumber": ["11"], "stationNumber": ["520"], "year": ["2024"],
             "month": ["6"], "day": ["1"], "hour": ["0"], "minute": ["0"]}
    [message] = quorvel.encode_table(table, mapping=mapping)
    [read] = read_all(message)
    assert values(read)["#1#stationNumber"] == 520
    assert read.header.typical_year == 2024


def eccodes_keys(octets: bytes) -> dict[str, Any]:
    """Every ranked data key of a one-subset message as ecCodes decodes it, None if missing."""
    ec = pytest.importorskip("eccodes")
    handle = ec.codes_new_from_message(octets)
    try:
        ec.codes_set(handle, "unpack", 1)
        found: dict[str, Any] = {}
        iterator = ec.codes_bufr_keys_iterator_new(handle)
        while ec.codes_bufr_keys_iterator_next(iterator):
            key = ec.codes_bufr_keys_iterator_get_name(iterator)
            if not key.startswith("#"):
                continue
            if ec.codes_get_native_type(handle, key) is str:
                text = ec.codes_get_string(handle, key).rstrip(" \0")
                found[key] = text or None
            else:
                value = ec.codes_get(handle, key)
                missing = value in (ec.CODES_MISSING_DOUBLE, ec.CODES_MISSING_LONG)
                found[key] = None if missing else value
        ec.codes_bufr_keys_iterator_delete(iterator)
        return found
    finally:
        ec.codes_release(handle)


@pytest.mark.parametrize("name", ["derived-ed4/IUSD40_OKLI.bufr", "derived-ed4/bssh_170.bufr"],
                         ids=["TEMP 309052", "SYNOP 307080"])
def test_a_corpus_message_through_a_mapping_of_its_ecCodes_keys(name: str):
    """A mapping of every key ecCodes finds in a real message, with the message's replication
    counts as static factors, writes what ecCodes then reads as the same keys and values: the
    ranks over the expanded template are ecCodes' ranks."""
    from conftest import CORPUS, require

    path = require(CORPUS / name, "the BUFR corpus")
    with quorvel.read(path) as reader:
        message = next(iter(reader))
    original = eccodes_keys(bytes(message.data))
    factors: dict[str, list[int]] = {}
    data = []
    for key, value in original.items():
        base = key.split("#")[-1]
        if base.endswith("DelayedDescriptorReplicationFactor") or base == (
                "delayedDescriptorReplicationFactor"):
            kind = {"shortDelayedDescriptorReplicationFactor": "Short",
                    "delayedDescriptorReplicationFactor": "",
                    "extendedDelayedDescriptorReplicationFactor": "Extended"}[base]
            factors.setdefault(f"input{kind}DelayedDescriptorReplicationFactor", []).append(
                value)
        data.append({"eccodes_key": key, "value": f"data:{key}"})
    assert factors, "the message should have delayed replications"
    version = message.header.master_tables_version_number
    template = ",".join(f"{code:06}" for code in message.bufr.unexpanded_descriptors)
    mapping = {**factors, "header": [
        {"eccodes_key": "masterTablesVersionNumber", "value": f"const:{version}"},
        {"eccodes_key": "unexpandedDescriptors", "value": f"array:{template}"}], "data": data}
    table = {key: ["" if value is None else str(value)] for key, value in original.items()}
    [built] = quorvel.encode_table(table, mapping=mapping, tables=message.tables)
    rebuilt = eccodes_keys(built)
    assert rebuilt.keys() == original.keys()
    differ = {key: (original[key], rebuilt[key]) for key in original
              if not (original[key] == rebuilt[key] or (
                  isinstance(original[key], float) and rebuilt[key] is not None
                  and abs(original[key] - rebuilt[key]) <= 1e-9 * abs(original[key])))}
    assert differ == {}

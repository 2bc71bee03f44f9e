"""Encodes the same CSV with csv2bufr and with quorvel encode --mapping, and compares the results.

For each template, csv2bufr's own `mappings create` writes the mapping, which is then filled in
(header values, a station identifier column, scaling of some elements, static delayed
replication counts where the case has them); a deterministic CSV is written; `csv2bufr data
transform` and `quorvel encode --mapping` run on them. Both outputs are decoded with ecCodes'
Python bindings (every data key of every message, and the section 1 keys) and with quorvel's
reader, and compared: do the values agree everywhere, are the octets identical, and if not,
which keys differ. Then quorvel writes the same rows as one compressed message
(--subsets all --compressed), whose values are compared subset by subset.

    python tools/compare_csv2bufr.py [--rows 40] [--csv2bufr PATH] [--keep DIR]

csv2bufr runs from its own environment (default /work/venv-csv2bufr/bin/csv2bufr, else PATH);
quorvel from this checkout's src/ with the running interpreter.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
# csv2bufr runs with the environment it was started in, its own ecCodes definitions.
PEER_ENV = dict(os.environ)
# A master table version that ecCodes' definitions and quorvel's bundled tables both hold.
VERSION = 39
# Section 1 keys compared between the two outputs.
SECTION1 = ("edition", "masterTableNumber", "bufrHeaderCentre", "bufrHeaderSubCentre",
            "updateSequenceNumber", "dataCategory", "internationalDataSubCategory",
            "dataSubCategory", "masterTablesVersionNumber", "localTablesVersionNumber",
            "typicalYear", "typicalMonth", "typicalDay", "typicalHour", "typicalMinute",
            "typicalSecond", "numberOfSubsets", "observedData", "compressedData")


# csv2bufr's columns of the parts of wigos_station_identifier.
WSI_PARTS = {"#1#wigosIdentifierSeries": "_wsi_series",
             "#1#wigosIssuerOfIdentifier": "_wsi_issuer",
             "#1#wigosIssueNumber": "_wsi_issue_number",
             "#1#wigosLocalIdentifierCharacter": "_wsi_local"}


def find_csv2bufr(given: str | None) -> str:
    for candidate in (given, "/work/venv-csv2bufr/bin/csv2bufr", shutil.which("csv2bufr")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    sys.exit("compare_csv2bufr: csv2bufr not found (give --csv2bufr PATH)")


def create_mapping(csv2bufr: str, template: list[str], folder: Path) -> dict[str, Any]:
    path = folder / "created.json"
    subprocess.run([csv2bufr, "mappings", "create", *template, "--output", str(path)],
                   check=True, capture_output=True, env=PEER_ENV)
    mapping: dict[str, Any] = json.loads(path.read_text())
    return mapping


def set_header(mapping: dict[str, Any], **values: str) -> None:
    for entry in mapping["header"]:
        if entry["eccodes_key"] in values:
            entry["value"] = values.pop(entry["eccodes_key"])
    mapping["header"].extend({"eccodes_key": k, "value": v} for k, v in values.items())


def synop_stations(rows: int) -> tuple[int, int]:
    """How many stations synop_case writes for `rows` rows (up to 1000), and how many hourly
    reports each has, one after the other."""
    count = min(rows, 1000)
    return count, -(-rows // count)


def synop_case(csv2bufr: str, rows: int, folder: Path) -> tuple[dict[str, Any], str]:
    """301150 + 307080 as csv2bufr creates it; temperatures in degC and pressures in hPa
    scaled by the mapping, a valid range that some rows leave."""
    mapping = create_mapping(csv2bufr, ["301150", "307080"], folder)
    set_header(mapping, bufrHeaderCentre="const:98", masterTablesVersionNumber=f"const:{VERSION}")
    mapping["wigos_station_identifier"] = "data:wsi"
    for entry in mapping["data"]:
        key = entry["eccodes_key"]
        if key in WSI_PARTS:
            entry["value"] = f"data:{WSI_PARTS[key]}"
        elif key in ("#1#airTemperature", "#1#dewpointTemperature"):
            entry.update(value=f"data:{key[3:]}", scale="const:0", offset="const:273.15",
                         valid_min="const:-80", valid_max="const:60")
        elif key in ("#1#pressureReducedToMeanSeaLevel", "#1#nonCoordinatePressure"):
            entry.update(scale="const:2", offset="const:0")
    names = ["wsi", "blockNumber", "stationNumber", "stationOrSiteName", "stationType", "year",
             "month", "day", "hour", "minute", "latitude", "longitude",
             "heightOfStationGroundAboveMeanSeaLevel", "nonCoordinatePressure",
             "pressureReducedToMeanSeaLevel", "airTemperature", "dewpointTemperature",
             "relativeHumidity", "horizontalVisibility", "cloudCoverTotal", "cloudAmount",
             "windDirection", "windSpeed", "presentWeather", "totalSnowDepth"]
    lines = [",".join(names)]
    random.seed(7)
    count, per_station = synop_stations(rows)
    stations = []
    for index in range(count):
        block, number = 1 + index % 98, 1 + (index * 7) % 999
        stations.append([f"0-20000-0-{block:02}{number:03}", block, number,
                         f"STATION {block:02}{number:03}", 1])
        stations[-1] += [round(random.uniform(-60, 70), 5), round(random.uniform(-170, 170), 5),
                         round(random.uniform(0, 2500), 1)]
    for row in range(rows):
        station = stations[row // per_station]
        hours = row % per_station
        temperature = round(random.uniform(-30, 35), 1) if row % 101 else -95.0  # invalid
        lines.append(",".join(str(v) for v in [
            *station[:5], 2024, 1, 1 + hours // 24, hours % 24, 0, *station[5:],
            round(random.uniform(700, 1050), 1),
            round(random.uniform(960, 1045), 1) if row % 7 else "NA", temperature,
            round(temperature - random.uniform(0, 10), 1) if row % 11 else "",
            random.randint(5, 100), random.choice([50, 1000, 9000, 30000, 75000]),
            random.choice([0, 25, 50, 75, 100]), random.randint(0, 8),
            random.randrange(0, 360, 10), round(random.uniform(0, 25), 1),
            random.choice([0, 2, 10, 61, 95]), "" if row % 3 else round(random.uniform(0, 1), 2),
        ]))
    return mapping, "\n".join(lines) + "\n"


def temp_case(csv2bufr: str, rows: int, folder: Path,
              levels: int = 5) -> tuple[dict[str, Any], str]:
    """309052 with static counts: LEVELS levels a sounding (extended delayed replication) and no
    wind shear; the level keys (#k#pressure, ...) are written for the expanded template."""
    mapping = create_mapping(csv2bufr, ["309052"], folder)
    set_header(mapping, bufrHeaderCentre="const:98", masterTablesVersionNumber=f"const:{VERSION}",
               dataCategory="const:2")
    mapping["wigos_station_identifier"] = "data:wsi"
    mapping["inputExtendedDelayedDescriptorReplicationFactor"] = [levels]
    mapping["inputDelayedDescriptorReplicationFactor"] = [0]
    level_keys = ("pressure", "nonCoordinateGeopotentialHeight", "airTemperature",
                  "dewpointTemperature", "windDirection", "windSpeed")
    # The created mapping's keys from the levels on are ranked for one level and one wind
    # shear: they are written anew for the expansion the static counts give.
    keys = [entry["eccodes_key"] for entry in mapping["data"]]
    kept = mapping["data"][:keys.index("#1#extendedDelayedDescriptorReplicationFactor") + 1]
    for level in range(1, levels + 1):
        for key in level_keys:
            kept.append({"eccodes_key": f"#{level}#{key}", "value": f"data:{key}{level}"})
    mapping["data"] = kept
    random.seed(11)
    names = ["wsi", "blockNumber", "stationNumber", "year", "month", "day", "hour", "minute",
             "second", "latitude", "longitude"] + [f"{k}{level}" for level in
                                                   range(1, levels + 1) for k in level_keys]
    lines = [",".join(names)]
    for row in range(rows):
        values: list[Any] = [f"0-20000-0-{11000 + row}", 11, row % 1000, 2024, 6, 1,
                             12 * (row % 2), 0, 0, round(random.uniform(-60, 70), 4),
                             round(random.uniform(-170, 170), 4)]
        pressure = 100000.0
        for level in range(levels):
            pressure -= random.uniform(5000, 15000)
            missing = (row + level) % 9 == 0
            values += [round(pressure, -1), random.randint(100, 12000),
                       "" if missing else round(random.uniform(200, 300), 1),
                       round(random.uniform(190, 290), 1), random.randrange(0, 360, 5),
                       round(random.uniform(0, 60), 1)]
        lines.append(",".join(str(v) for v in values))
    return mapping, "\n".join(lines) + "\n"


def run_csv2bufr(csv2bufr: str, csv: Path, mapping: Path, folder: Path) -> list[bytes]:
    """csv2bufr's messages in the order of the CSV's rows (its files are named by station)."""
    out = folder / "csv2bufr-out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    done = subprocess.run([csv2bufr, "data", "transform", str(csv), "--bufr-template",
                           str(mapping), "--output-dir", str(out)], capture_output=True,
                          text=True, env=PEER_ENV)
    if done.returncode != 0:
        sys.exit(f"compare_csv2bufr: csv2bufr failed:\n{done.stderr[-2000:]}")
    # csv2bufr names a message's file WIGOS_<station>_<typical date and time>.bufr4.
    lines = csv.read_text().splitlines()
    names = lines[0].split(",")
    order = []
    for line in lines[1:]:
        cells = dict(zip(names, line.split(",")))
        time = "{:04}{:02}{:02}T{:02}{:02}00".format(
            *(int(cells[key]) for key in ("year", "month", "day", "hour", "minute")))
        order.append(out / f"WIGOS_{cells['wsi']}_{time}.bufr4")
    return [path.read_bytes() for path in order if path.exists()]


def run_quorvel(csv: Path, mapping: Path, output: Path, *options: str) -> bytes:
    # The quorvel of PYTHONPATH when one is set (a build tree), else this checkout's src/.
    env = {**os.environ, "PYTHONPATH": os.environ.get("PYTHONPATH") or str(ROOT / "src")}
    done = subprocess.run([sys.executable, "-m", "quorvel", "encode", str(csv), "--mapping",
                           str(mapping), "-o", str(output), *options], capture_output=True,
                          text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"compare_csv2bufr: quorvel encode failed:\n{done.stderr[-2000:]}")
    return output.read_bytes()


def split_messages(octets: bytes) -> list[bytes]:
    messages = []
    at = 0
    while (start := octets.find(b"BUFR", at)) >= 0:
        length = int.from_bytes(octets[start + 4:start + 7], "big")
        messages.append(octets[start:start + length])
        at = start + length
    return messages


def eccodes_values(octets: bytes) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """Section 1 keys, and per subset {key: value} of every data key (missing as None)."""
    import eccodes as ec

    handle = ec.codes_new_from_message(octets)
    try:
        header = {key: ec.codes_get(handle, key) for key in SECTION1}
        ec.codes_set(handle, "unpack", 1)
        subsets = header["numberOfSubsets"]
        found: list[dict[str, Any]] = [{} for _ in range(subsets)]
        iterator = ec.codes_bufr_keys_iterator_new(handle)
        while ec.codes_bufr_keys_iterator_next(iterator):
            key = ec.codes_bufr_keys_iterator_get_name(iterator)
            if key in SECTION1 or not key.startswith("#") or "->" in key:
                continue
            kind = ec.codes_get_native_type(handle, key)
            if kind is str:
                cells = [ec.codes_get_string(handle, key)] if subsets == 1 else list(
                    ec.codes_get_string_array(handle, key))
                cells = [None if c == "" or set(c) == {"\xff"} else c.rstrip() for c in cells]
            else:
                array = list(ec.codes_get_array(handle, key))
                cells = [None if v in (ec.CODES_MISSING_DOUBLE, ec.CODES_MISSING_LONG) else v
                         for v in array]
            if len(cells) == 1 and subsets > 1:
                cells = cells * subsets
            for subset in range(subsets):
                found[subset][key] = cells[subset]
        ec.codes_bufr_keys_iterator_delete(iterator)
        return header, found
    finally:
        ec.codes_release(handle)


def quorvel_values(octets: bytes) -> list[list[tuple[int, Any]]]:
    import quorvel

    subsets = []
    for message in quorvel.read(octets):
        for subset in message.subsets:
            row = []
            for value in subset:
                element = message.tables.get_element(value.descriptor)
                text = element is not None and element.element_type == "string"
                row.append((value.descriptor, value.raw_text if text else value.raw_value))
            subsets.append(row)
    return subsets


def unpadded(subsets: list[list[tuple[int, Any]]]) -> list[list[tuple[int, Any]]]:
    return [[(code, value.rstrip("\0 ") if isinstance(value, str) else value)
             for code, value in subset] for subset in subsets]


def section4(octets: bytes) -> bytes:
    """Section 4 of an edition 4 message (sections 0 and 1, maybe 2, and 3 skipped)."""
    at = 8 + int.from_bytes(octets[8:11], "big")
    if octets[8 + 9] & 0x80:  # section 2 present
        at += int.from_bytes(octets[at:at + 3], "big")
    at += int.from_bytes(octets[at:at + 3], "big")
    return octets[at:]


def same(a: Any, b: Any) -> bool:
    if isinstance(a, float) or isinstance(b, float):
        return a is not None and b is not None and math.isclose(a, b, rel_tol=1e-9,
                                                                abs_tol=1e-9)
    return bool(a == b)


def compare(name: str, csv2bufr: str, mapping: dict[str, Any], csv_text: str,
            folder: Path) -> list[str]:
    mapping_path = folder / "mapping.json"
    mapping_path.write_text(json.dumps(mapping, indent=1))
    csv = folder / "obs.csv"
    csv.write_text(csv_text)
    theirs = run_csv2bufr(csv2bufr, csv, mapping_path, folder)
    ours = split_messages(run_quorvel(csv, mapping_path, folder / "quorvel.bufr"))
    rows = len(csv_text.splitlines()) - 1
    lines = [f"{name}: {rows} rows, csv2bufr {len(theirs)} messages "
             f"({sum(map(len, theirs))} octets), quorvel {len(ours)} messages "
             f"({sum(map(len, ours))} octets)"]
    pairs = list(zip(theirs, ours))
    identical = sum(1 for a, b in pairs if a == b)
    same_data = sum(1 for a, b in pairs if section4(a) == section4(b))
    lines.append(f"  octets identical: {identical} of {len(pairs)} messages; section 4 "
                 f"identical in {same_data}")
    header_diffs: Counter[str] = Counter()
    value_diffs: Counter[str] = Counter()
    examples: dict[str, str] = {}
    theirs_values = []
    for a, b in zip(theirs, ours):
        header_a, [values_a] = eccodes_values(a)
        header_b, [values_b] = eccodes_values(b)
        theirs_values.append(values_a)
        for key in SECTION1:
            if header_a[key] != header_b[key]:
                header_diffs[f"{key} {header_a[key]} (csv2bufr) != {header_b[key]} (quorvel)"] += 1
        for key in sorted(set(values_a) | set(values_b)):
            if not same(values_a.get(key), values_b.get(key)):
                value_diffs[key] += 1
                examples.setdefault(key, f"{values_a.get(key)!r} != {values_b.get(key)!r}")
    # quorvel's reader over both outputs: the same values, descriptor by descriptor.
    read_theirs, read_ours = quorvel_values(b"".join(theirs)), quorvel_values(b"".join(ours))
    reader_agrees = read_theirs == read_ours
    padding_only = not reader_agrees and unpadded(read_theirs) == unpadded(read_ours)
    if value_diffs:
        lines.append(f"  data values (ecCodes): {sum(value_diffs.values())} differ:")
        lines += [f"    {key}: {count} messages, e.g. {examples[key]}"
                  for key, count in value_diffs.most_common(10)]
    else:
        lines.append(f"  data values (ecCodes): agree everywhere "
                     f"({sum(len(v) for v in theirs_values)} keys)")
    if padding_only:
        lines.append("  data values (quorvel's reader): agree but for the padding of texts: "
                     "ecCodes fills a text's unused octets with NUL, quorvel with spaces "
                     "(CCITT IA5 text left-justified and blank-filled); that is what differs "
                     "in section 4")
    else:
        lines.append(f"  data values (quorvel's reader): "
                     f"{'agree' if reader_agrees else 'DIFFER'}")
    if header_diffs:
        lines.append("  section 1 differs: " + "; ".join(
            f"{text} in {count}" for text, count in header_diffs.items()))
        lines.append("    (keys the mapping leaves unset: csv2bufr keeps ecCodes' BUFR4 sample "
                     "values, quorvel writes 0)")
    if header_diffs:
        # Set in the mapping, the keys csv2bufr otherwise takes from ecCodes' sample.
        set_header(mapping, bufrHeaderSubCentre="const:0", dataSubCategory="const:0")
        mapping_path.write_text(json.dumps(mapping, indent=1))
        theirs_set = run_csv2bufr(csv2bufr, csv, mapping_path, folder)
        ours_set = split_messages(run_quorvel(csv, mapping_path, folder / "quorvel-set.bufr"))
        identical = sum(1 for a, b in zip(theirs_set, ours_set) if a == b)
        lines.append(f"  with bufrHeaderSubCentre and dataSubCategory set in the mapping: "
                     f"octets identical in {identical} of {len(ours_set)} messages")
    # One compressed message of every row.
    packed = run_quorvel(csv, mapping_path, folder / "packed.bufr", "--subsets", "all",
                         "--compressed")
    _, subsets = eccodes_values(packed)
    agree = len(subsets) == len(theirs_values) and all(
        all(same(a.get(k), b.get(k)) for k in set(a) | set(b))
        for a, b in zip(theirs_values, subsets))
    lines.append(f"  quorvel --subsets all --compressed: {len(packed)} octets, "
                 f"{sum(map(len, theirs)) / len(packed):.1f}x smaller than csv2bufr's; values "
                 f"{'agree with' if agree else 'DIFFER from'} csv2bufr's row by row")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=40)
    parser.add_argument("--csv2bufr")
    parser.add_argument("--keep", type=Path, help="keep the files in this folder")
    args = parser.parse_args()
    csv2bufr = find_csv2bufr(args.csv2bufr)
    sys.path.insert(0, str(ROOT / "src"))
    os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")
    report = []
    with tempfile.TemporaryDirectory() as scratch:
        base = args.keep or Path(scratch)
        for name, case in (("SYNOP 301150,307080", synop_case),
                           ("TEMP 309052, 5 static levels", temp_case)):
            folder = base / name.split()[0].lower()
            folder.mkdir(parents=True, exist_ok=True)
            mapping, csv_text = case(csv2bufr, args.rows, folder)
            report += compare(name, csv2bufr, mapping, csv_text, folder)
    print("\n".join(report))


if __name__ == "__main__":
    main()

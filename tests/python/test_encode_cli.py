"""`quorvel encode`: observations of CSV, Parquet and JSON Lines files written as BUFR."""

from __future__ import annotations

import io
import json
import os
import sys
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.csv
import pyarrow.parquet
import pytest

import quorvel
from quorvel import cli

os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")

# A version that both the bundled tables and ecCodes' definitions hold.
VERSION = 39
HEADER = ["--set", f"masterTablesVersionNumber={VERSION}", "--set",
          "bufrHeaderCentre=98,dataCategory=0"]

SYNOP: dict[str, list[Any]] = {
    "blockNumber": [6, 7, 10],
    "#1#stationNumber": [123, 456, 789],
    "stationOrSiteName": ["GENEVE", None, "BERLIN"],
    "year": [2024, 2024, 2024],
    "month": [1, 1, 1],
    "day": [31, 31, 31],
    "hour": [12, 12, 12],
    "minute": [0, 0, 30],
    "latitude": [46.25, -33.5, 52.5],
    "longitude": [6.125, 151.0, 13.4],
    "012101": [280.15, None, 300.0],
}
# The codes of the columns above, as the decoded values show them.
CODES = {"blockNumber": 1001, "#1#stationNumber": 1002, "stationOrSiteName": 1015,
         "year": 4001, "month": 4002, "day": 4003, "hour": 4004, "minute": 4005,
         "latitude": 5001, "longitude": 6001, "012101": 12101}


def write_input(path: Path, columns: dict[str, list[Any]]) -> Path:
    table = pa.table(columns)
    if path.suffix == ".csv":
        pyarrow.csv.write_csv(table, path)
    elif path.suffix == ".parquet":
        pyarrow.parquet.write_table(table, path)
    else:
        path.write_text("".join(json.dumps(row) + "\n" for row in table.to_pylist()))
    return path


def encode(*args: str | Path) -> int:
    try:
        return cli.main(["encode", *map(str, args)])
    except SystemExit as exit:  # argparse's usage errors
        return int(exit.code or 0)


def column(messages: list[quorvel.Message], code: int) -> list[Any]:
    """The first value of descriptor `code` in every subset of `messages`, None if missing."""
    found = []
    for message in messages:
        for subset in message.subsets:
            value = next(v for v in subset if v.descriptor == code)
            element = message.tables.get_element(code)
            text = element is not None and element.element_type == "string"
            found.append(value.raw_text if text else value.raw_value)
    return found


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".jsonl"])
@pytest.mark.parametrize(("options", "counts", "compressed"),
                         [([], [1, 1, 1], False), (["--subsets", "all"], [3], False),
                          (["--subsets", "2", "--compressed"], [2, 1], True)],
                         ids=["one-a-message", "all", "two-compressed"])
def test_rows_become_subsets_with_the_values_given(suffix, options, counts, compressed,
                                                   tmp_path):
    source = write_input(tmp_path / f"obs{suffix}", SYNOP)
    out = tmp_path / "obs.bufr"
    assert encode(source, "--template", "301150,307080", "-o", out, *HEADER, *options) == 0
    read = list(quorvel.read(out))
    assert [m.number_of_subsets for m in read] == counts
    assert {m.bufr.compressed_data for m in read} == {compressed}
    for message in read:
        header = message.header
        assert (header.originating_centre, header.data_category,
                header.master_tables_version_number) == (98, 0, VERSION)
    for key, code in CODES.items():
        assert column(read, code) == pytest.approx(SYNOP[key]), key
    # Without a typical date or time, each message takes its first row's.
    assert read[-1].header.typical_minute == (30 if counts[-1] == 1 else 0)


def test_typical_date_and_time_from_set(tmp_path):
    source = write_input(tmp_path / "obs.csv", SYNOP)
    out = tmp_path / "obs.bufr"
    assert encode(source, "--template", "307080", "-o", out, *HEADER, "--set",
                  "typicalDate=20250102,typicalTime=060000") == 0
    for message in quorvel.read(out):
        header = message.header
        assert (header.typical_year, header.typical_day, header.typical_hour) == (2025, 2, 6)


def test_several_inputs_are_read_as_one_table(tmp_path):
    first = write_input(tmp_path / "a.csv", {"blockNumber": [1, 2], "airTemperature": [280, 281]})
    # Another kind, columns in another order, fractions where the first file has integers.
    second = write_input(tmp_path / "b.jsonl",
                         {"airTemperature": [282.5], "blockNumber": [3]})
    out = tmp_path / "obs.bufr"
    assert encode(first, second, "--template", "307080", "-o", out, *HEADER) == 0
    read = list(quorvel.read(out))
    assert column(read, 1001) == [1, 2, 3]
    assert column(read, 12101) == [280.0, 281.0, 282.5]


def test_digits_of_a_text_element_stay_texts(tmp_path):
    source = tmp_path / "names.csv"
    source.write_text("blockNumber,stationOrSiteName\n1,0123\n2,\n3,GENEVE\n")
    out = tmp_path / "obs.bufr"
    assert encode(source, "--template", "307080", "-o", out, *HEADER) == 0
    assert column(list(quorvel.read(out)), 1015) == ["0123", None, "GENEVE"]


def test_delayed_replications_from_list_cells(tmp_path):
    source = write_input(tmp_path / "temp.jsonl", {
        "blockNumber": [11, 12], "stationNumber": [520, 330],
        "pressure": [[100000.0, 85000.0], [92500.0]], "airTemperature": [[288.15, None], [270.5]]})
    out = tmp_path / "temp.bufr"
    assert encode(source, "--template", "309052", "-o", out, *HEADER) == 0
    levels = [[v.raw_value for v in m.subsets[0] if v.descriptor == 7004]
              for m in quorvel.read(out)]
    assert levels == [[100000.0, 85000.0], [92500.0]]


BAD = "blockNumber,airTemperature\n6,280.15\n7,warm\n200,281\n8,9999\n"


@pytest.mark.parametrize(("options", "text"), [
    ([], "quorvel: bad.csv: row 2: column 'airTemperature': 'warm' is not a number\n"),
    (["--subsets", "all", "--compressed"],
     "quorvel: bad.csv: row 2: column 'airTemperature': 'warm' is not a number\n"),
], ids=["one-a-message", "compressed"])
def test_a_bad_value_stops_the_run_and_leaves_no_file(options, text, tmp_path, capsys,
                                                      monkeypatch):
    monkeypatch.chdir(tmp_path)
    good = write_input(tmp_path / "good.csv", {"blockNumber": [1], "airTemperature": [280]})
    Path("bad.csv").write_text(BAD)
    assert encode(good.name, "bad.csv", "--template", "307080", "-o", "out.bufr", *HEADER,
                  *options) == 1
    assert capsys.readouterr().err == text
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.csv", "good.csv"]


def test_a_value_out_of_range_names_file_row_column_and_range(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("bad.csv").write_text("blockNumber,airTemperature\n6,280.15\n200,281\n")
    assert encode("bad.csv", "--template", "307080", "-o", "out.bufr", *HEADER) == 1
    assert capsys.readouterr().err == (
        "quorvel: bad.csv: row 2: column 'blockNumber': 200.0 is outside 0.0 to 126.0 "
        "(7 bits)\n")
    assert not Path("out.bufr").exists()


@pytest.mark.parametrize("options", [[], ["--subsets", "all", "--compressed"]],
                         ids=["one-a-message", "compressed"])
def test_skip_writes_the_good_rows_and_lists_the_bad(options, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("bad.csv").write_text(BAD)
    Path("more.csv").write_text("blockNumber,airTemperature\n300,1\n9,290\n")
    assert encode("bad.csv", "more.csv", "--template", "307080", "-o", "out.bufr", *HEADER,
                  "--errors", "skip", *options) == 1
    err = capsys.readouterr().err.splitlines()
    # The bounds of a compressed column differ: the all-ones increment is its missing value.
    assert [line.partition(" is outside")[0] for line in err[:-1]] == [
        "quorvel: bad.csv: row 2: skipped: column 'airTemperature': 'warm' is not a number",
        "quorvel: bad.csv: row 3: skipped: column 'blockNumber': 200.0",
        "quorvel: bad.csv: row 4: skipped: column 'airTemperature': 9999.0",
        "quorvel: more.csv: row 1: skipped: column 'blockNumber': 300.0",
    ]
    assert err[-1] == "quorvel: 4 rows of 6 skipped, 2 rows written"
    read = list(quorvel.read("out.bufr"))
    assert column(read, 1001) == [6, 9]
    assert column(read, 12101) == pytest.approx([280.15, 290.0])


@pytest.mark.parametrize(("args", "text"), [
    (["--template", "307080"], "columns that name no element of template 307080: "
     "'airTemprature' (closest: airTemperature"),
    (["--template", "307080", "--set", "noSuchKey=1"], "unknown header key 'noSuchKey'"),
    (["--template", "307080", "--set", "airTemperature=1"], "--set airTemperature: unknown "
     "header key"),
    (["--template", "307080", "--set", "bufrHeaderCentre=x"],
     "bufrHeaderCentre=x: expected a whole number"),
    (["--template", "307080", "--set", "bufrHeaderCentre=70000"],
     "bufrHeaderCentre 70000 is outside 0 to 65535"),
    (["--template", "307080", "--subsets", "0"], "expected all or a whole number from 1 to "
     "65535, not '0'"),
    (["--template", "012099"], "template 012099: descriptor 012099 was not found"),
], ids=["unknown column", "unknown header key", "element key", "not a number", "header range",
        "subsets", "template"])
def test_usage_errors_exit_2_and_leave_no_file(args, text, tmp_path, capsys):
    source = tmp_path / "obs.csv"
    source.write_text("airTemprature\n280\n")
    if "--set" in args or "--subsets" in args:
        source.write_text("airTemperature\n280\n")
    out = tmp_path / "out.bufr"
    assert encode(source, "-o", out, *args) == 2
    assert text in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["obs.csv"]


@pytest.mark.parametrize(("name", "content", "text"), [
    ("obs.txt", "airTemperature\n1\n", "obs.txt: not a CSV, Parquet or JSON Lines file"),
    ("missing.csv", None, "missing.csv: "),
    ("obs.jsonl", '{"airTemperature": 1}\n{"airTemperature": "x"}\n', "obs.jsonl: "),
], ids=["suffix", "missing", "unreadable"])
def test_inputs_that_cannot_be_read_exit_2(name, content, text, tmp_path, capsys):
    if content is not None:
        (tmp_path / name).write_text(content)
    assert encode(tmp_path / name, "--template", "307080", "-o", tmp_path / "out.bufr") == 2
    assert text in capsys.readouterr().err
    assert not (tmp_path / "out.bufr").exists()


def test_inputs_with_other_columns_exit_2(tmp_path, capsys):
    first = write_input(tmp_path / "a.csv", {"blockNumber": [1]})
    second = write_input(tmp_path / "b.csv", {"stationNumber": [1]})
    assert encode(first, second, "--template", "307080", "-o", tmp_path / "out.bufr") == 2
    assert "b.csv: its columns (stationNumber) are not those of" in capsys.readouterr().err


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_progress_bar_on_a_terminal_for_many_files(tmp_path, monkeypatch):
    paths = [write_input(tmp_path / f"{n}.csv", {"blockNumber": [n]})
             for n in range(cli._common._PROGRESS_FILES)]
    err = Terminal()
    monkeypatch.setattr(sys, "stderr", err)
    assert encode(*paths, "--template", "307080", "-o", tmp_path / "out.bufr", *HEADER) == 0
    assert "[" in err.getvalue() and "%" in err.getvalue()
    assert err.getvalue().endswith("\r\033[K")
    assert len(list(quorvel.read(tmp_path / "out.bufr"))) == len(paths)


def test_rows_that_fail_only_together_are_skipped_one_by_one(tmp_path, capsys, monkeypatch):
    # Each row encodes alone; compressed together, row 2's replication count differs from
    # row 1's, which every subset of a compressed message must share.
    monkeypatch.chdir(tmp_path)
    write_input(Path("temp.jsonl"), {"blockNumber": [1, 2, 3],
                                     "pressure": [[1000.0, 2000.0], [1000.0], [3000.0, 4000.0]]})
    options = ["--template", "309052", "-o", "out.bufr", *HEADER, "--subsets", "all",
               "--compressed"]
    text = ("delayed replication 1 runs 1 times where temp.jsonl row 1's runs 2: a compressed "
            "message holds one descriptor expansion for all its subsets")
    assert encode("temp.jsonl", *options) == 1
    assert capsys.readouterr().err == f"quorvel: temp.jsonl: row 2: {text}\n"
    assert not Path("out.bufr").exists()
    assert encode("temp.jsonl", *options, "--errors", "skip") == 1
    assert capsys.readouterr().err.splitlines() == [
        f"quorvel: temp.jsonl: row 2: skipped: {text}",
        "quorvel: 1 row of 3 skipped, 2 rows written"]
    [message] = list(quorvel.read("out.bufr"))
    assert column([message], 1001) == [1, 3]


@pytest.mark.parametrize("options", [[], ["--subsets", "3"], ["--subsets", "all", "--compressed"]],
                         ids=["one-a-message", "three", "compressed"])
def test_skip_finds_every_bad_row_across_blocks(options, tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(cli.encode, "_BLOCK_ROWS", 6)
    blocks = list(range(1, 21))
    temperatures: list[Any] = [280.0 + n for n in range(20)]
    bad = {1: ("blockNumber", 200), 2: ("012101", 9999.0), 7: ("blockNumber", 300),
           8: ("012101", 9000.0), 12: ("012101", "hot"), 19: ("blockNumber", 500)}
    for row, (key, value) in bad.items():
        (blocks if key == "blockNumber" else temperatures)[row] = value
    source = tmp_path / "obs.csv"
    source.write_text("blockNumber,012101\n" + "".join(
        f"{block},{kelvin}\n" for block, kelvin in zip(blocks, temperatures)))
    out = tmp_path / "out.bufr"
    assert encode(source, "--template", "307080", "-o", out, *HEADER, "--errors", "skip",
                  *options) == 1
    err = capsys.readouterr().err.splitlines()
    assert [line.split(": skipped: ")[0] for line in err[:-1]] == [
        f"quorvel: {source}: row {row + 1}" for row in sorted(bad)]
    assert [line.split(": skipped: ")[1].split("'")[1] for line in err[:-1]] == [
        key for _, (key, _) in sorted(bad.items())]
    good = [row for row in range(20) if row not in bad]
    read = list(quorvel.read(out))
    assert column(read, 1001) == [blocks[row] for row in good]
    assert column(read, 12101) == pytest.approx([temperatures[row] for row in good])

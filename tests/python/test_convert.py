"""quorvel convert: the rows read_table gives, written to Parquet, CSV or JSON Lines."""

from __future__ import annotations

import json
import warnings

import pytest

import quorvel
from conftest import CORPUS, require
from quorvel import _convert, cli

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pcsv = pytest.importorskip("pyarrow.csv")

SYNOP = CORPUS / "derived-ed4" / "magics-synop.bufr"
TEMP = CORPUS / "IUSK73_AMMC_040000.bufr"
COLUMNS = ["WMO_station_id", "latitude", "airTemperatureAt2M"]


def plain(column):
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    return column.combine_chunks()


def read_back(path) -> list[dict]:
    if path.suffix == ".parquet":
        return pq.read_table(path).to_pylist()
    if path.suffix == ".csv":
        return pcsv.read_csv(path).to_pylist()
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".jsonl"])
def test_selected_rows_round_trip(suffix, tmp_path):
    require(SYNOP, "the SYNOP file")
    out = tmp_path / f"out{suffix}"
    status = cli.main(["convert", str(SYNOP), "-o", str(out), "--columns", ",".join(COLUMNS),
                       "--filter", "blockNumber=40/41", "--filter", "latitude=30:"])
    assert status == 0
    expected = quorvel.read_table(SYNOP, columns=COLUMNS, filters={
        "blockNumber": [40, 41], "latitude": slice(30, None)}).to_pylist()
    assert expected and read_back(out) == expected


@pytest.mark.parametrize("details", [False, True], ids=["default", "details"])
@pytest.mark.parametrize("group_rows", [None, 100_000], ids=["one-group", "groups-span-files"])
def test_every_value_of_several_files_to_parquet(tmp_path, monkeypatch, details, group_rows):
    require(TEMP, "the TEMP file")
    if group_rows is not None:
        # Small row groups: one of them ends in the SYNOP file's values and goes on with the
        # TEMP file's, whose meanings have another dictionary.
        monkeypatch.setattr(_convert, "ROW_GROUP_ROWS", group_rows)
    out = tmp_path / "all.parquet"
    option = ["--details"] if details else []
    assert cli.main(["convert", str(SYNOP), str(TEMP), "-o", str(out), *option]) == 0
    written = pq.ParquetFile(out)
    expected = pa.concat_tables([quorvel.read_table(SYNOP, details=details),
                                 quorvel.read_table(TEMP, details=details)])
    group_rows = group_rows or _convert.ROW_GROUP_ROWS
    sizes = [written.metadata.row_group(i).num_rows for i in range(written.num_row_groups)]
    assert sizes[:-1] == [group_rows] * (len(sizes) - 1)
    assert 0 < sizes[-1] <= group_rows and sum(sizes) == expected.num_rows
    assert written.schema_arrow.names == expected.column_names
    for name, column in zip(expected.column_names, expected.columns):
        # Each row group keeps its own dictionary: compare the decoded texts.
        assert plain(written.read().column(name)).equals(plain(column)), name


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".jsonl"])
def test_tables_of_other_types_are_written_in_the_first_ones(suffix, tmp_path, monkeypatch):
    # A key with no value in a file gives a column of the null type there, and a column of
    # whole numbers may meet fractions in the next file; both are cast to the types written
    # first, also when they share a row group with the first file's rows.
    monkeypatch.setattr(_convert, "ROW_GROUP_ROWS", 3)
    first = pa.table({"station": pa.array([1, 2], pa.int64()), "air": [280.5, None]})
    empty = pa.table({"station": pa.array([3], pa.int64()), "air": pa.nulls(1)})
    whole = pa.table({"station": pa.array([4, 5], pa.int32()), "air": pa.array([7, 8])})
    out = tmp_path / f"out{suffix}"
    writer = _convert._Writer(str(out), _convert.output_format(str(out)))
    for table in (first, empty, whole):
        writer.write(table)
    writer.close()
    assert read_back(out) == [{"station": 1, "air": 280.5}, {"station": 2, "air": None},
                              {"station": 3, "air": None}, {"station": 4, "air": 7.0},
                              {"station": 5, "air": 8.0}]


@pytest.mark.parametrize(
    ("args", "text"),
    [
        (["-o", "{tmp}/out.xlsx"], "cannot tell the output format"),
        (["-o", "{tmp}/out.csv", "--columns", "airTemperatur"], "airTemperature"),
        (["-o", "{tmp}/out.csv", "--columns", "latitude", "--filter", "latitude"],
         "expected KEY=VALUE"),
        (["-o", "{tmp}/out.csv", "--columns", "latitude", "--details"],
         "--details applies to every value"),
    ],
    ids=["unknown-suffix", "unknown-key", "bad-filter", "details-of-columns"],
)
def test_usage_errors(args, text, tmp_path, capsys):
    require(TEMP, "the TEMP file")
    status = cli.main(["convert", str(TEMP), *(a.format(tmp=tmp_path) for a in args)])
    assert status == 2
    assert text in capsys.readouterr().err


def test_a_missing_input_is_named(tmp_path, capsys):
    missing = tmp_path / "missing.bufr"
    assert cli.main(["convert", str(missing), "-o", str(tmp_path / "out.csv")]) == 2
    assert capsys.readouterr().err == f"quorvel: {missing}: No such file or directory\n"


# Table version 13 SYNOPs carry airTemperatureAt2M (012004), not airTemperature (012101).
SYNOP_2M = CORPUS / "derived-ed4" / "syno_4.bufr"
SYNOP_2M_TWO = CORPUS / "derived-ed4" / "syno_3.bufr"
SYNOP_WITH_012101 = CORPUS / "ISMD01_OKPR.bufr"
ABSENT_TAIL = ("so every row lacks it and none is kept; the closest keys present are "
               "'airTemperatureAt2M', 'dewpointTemperatureAt2M'")


@pytest.mark.parametrize(
    ("files", "where", "rows"),
    [
        ([SYNOP_2M], "{0} (50 messages)", 0),
        ([SYNOP_2M, SYNOP_WITH_012101, SYNOP_2M_TWO], "2 of the 3 files ({0}, {2})", 28),
    ],
    ids=["one-file", "some-of-several-files"],
)
def test_a_key_no_message_holds_is_told_once_and_the_run_succeeds(files, where, rows, tmp_path,
                                                                  capsys):
    for path in files:
        require(path, "the corpus file")
    out = tmp_path / "out.csv"
    status = cli.main(["convert", *map(str, files), "-o", str(out), "--columns",
                       "WMO_station_id,airTemperature", "--no-progress"])
    assert status == 0
    assert capsys.readouterr().err == (
        f"quorvel: warning: key 'airTemperature' occurs in no message read from "
        f"{where.format(*files)}, {ABSENT_TAIL}\n")
    assert len(read_back(out)) == rows


@pytest.mark.parametrize("columns", [None, ["messageType", "SID", "T2MS", "airTemperature"]],
                         ids=["every-value", "selected"])
def test_a_large_file_is_written_a_piece_at_a_time(tmp_path, columns):
    # A file that carries its tables, read in pieces of about one message each: the rows are
    # those of the whole file at once, and a key absent from every piece is told once.
    from in_file_messages import mytype, table_message, tables

    from quorvel._tables import TableCache

    path = tmp_path / "carried.bufr"
    path.write_bytes(tables() + table_message(subsets=0) + b"".join(
        mytype(f"S{n}", [2900 + n] * (n % 3)) for n in range(6)) + b"BUFR junk")
    cache = TableCache()
    out = tmp_path / "out.parquet"
    writer = _convert._Writer(str(out), "parquet")
    skipped: list = []
    absent = _convert._Absent(1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rows = _convert._convert_pieces(str(path), writer, cache, columns, None, False, skipped,
                                        absent, piece_octets=1)
        writer.close()
        absent.warn()
    whole_skipped: list = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvel.AbsentKeyWarning)
        expected = quorvel.read_table(path, columns=columns, errors="skip",
                                      skipped=whole_skipped)
    assert rows == expected.num_rows
    assert pq.read_table(out).to_pylist() == expected.to_pylist()
    assert [(e.offset, e.reason) for e in skipped] == [(e.offset, e.reason) for e in whole_skipped]
    told = [w.message.key for w in caught if isinstance(w.message, quorvel.AbsentKeyWarning)]
    assert told == ([] if columns is None else ["airTemperature"])

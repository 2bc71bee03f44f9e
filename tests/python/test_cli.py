"""The quorvel command line, run as `python -m quorvel` in a child process: its output, exit
statuses and error texts."""

from __future__ import annotations

import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest

import quorvel
from bufr_builder import Bits, build_message, concat
from conftest import CORPUS_EDITION3, REPO, require
from in_file_messages import Element, mytype, table_message, tables
from quorvel import cli

PYTHON_DIR = str(Path(quorvel.__file__).resolve().parents[1])

ELEMENTS = [
    "001001|WMOB|long|WMO BLOCK NUMBER|Numeric|0|0|7",
    "001015|STSN|string|STATION OR SITE NAME|CCITT IA5|0|0|32",
    "002001|TOST|table|TYPE OF STATION|CODE TABLE|0|0|2",
    "012101|TMDB|double|TEMPERATURE/AIR TEMPERATURE|K|2|-27315|16",
]


@pytest.fixture
def table_dir(tmp_path: Path) -> Path:
    directory = tmp_path / "tables"
    directory.mkdir()
    (directory / "element.table").write_text("\n".join(ELEMENTS) + "\n")
    (directory / "sequence.def").write_text("")
    (directory / "codetables").mkdir()
    # ecCodes' code tables list the all-ones number of some tables as "missing value".
    (directory / "codetables" / "2001.table").write_text(
        "0 0 AUTOMATIC\n1 1 MANNED\n3 3 MISSING VALUE\n")
    return directory


def station(block: int, name: str = "ABC", subsets: int = 1, kind: int = 1,
            temperature: int | None = 29315, **header: int) -> bytes:
    bits = Bits()
    for number in range(subsets):
        bits.append(block + number, 7).chars(name, 32).append(kind, 2)
        if temperature is None:
            bits.missing(16)
        else:
            bits.append(temperature, 16)
    fields = {"centre": 98, "data_category": 2, "year": 2024, "month": 2, "day": 15,
              "hour": 18, "minute": 0, "second": 0, **header}
    return build_message(descriptors=[1001, 1015, 2001, 12101], data=bits, subsets=subsets,
                         **fields)


@pytest.fixture
def two_messages(tmp_path: Path) -> Path:
    path = tmp_path / "two.bufr"
    path.write_bytes(concat(b"junk", station(6), station(7, "XY", subsets=2)))
    return path


def run(*args: str | Path, search: str | None = "", stdin: bytes | None = None):
    env = {**os.environ, "PYTHONPATH": PYTHON_DIR}
    env.pop("ECCODES_DEFINITION_PATH", None)
    if search is None:
        env.pop(quorvel._tables.SEARCH_VARIABLE, None)
    else:
        env[quorvel._tables.SEARCH_VARIABLE] = search
    return subprocess.run([sys.executable, "-m", "quorvel", *map(str, args)], input=stdin,
                          capture_output=True, env=env, timeout=120)


def test_ls_lists_one_line_per_message(two_messages):
    done = run("ls", two_messages)
    assert (done.returncode, done.stderr) == (0, b"")
    second = str(4 + len(station(6)))
    assert done.stdout.decode().splitlines() == [
        "offset    edition  centre  category  master  local  tables  subsets  compressed  date"
        "                 descriptors",
        "4         4        98      2         38      0      38      1        no          "
        "2024-02-15T18:00:00  001001,001015,002001,012101",
        f"{second:<8}  4        98      2         38      0      38      2        no          "
        "2024-02-15T18:00:00  001001,001015,002001,012101",
    ]


@pytest.mark.parametrize(
    ("keys", "lines"),
    [
        ("typicalDate,typicalTime,numberOfSubsets",
         ["typicalDate  typicalTime  numberOfSubsets", "20240215     180000       1",
          "20240215     180000       2"]),
        ("bufrHeaderCentre,dataCategory,compressedData,unexpandedDescriptors",
         ["bufrHeaderCentre  dataCategory  compressedData  unexpandedDescriptors",
          "98                2             0               001001,001015,002001,012101",
          "98                2             0               001001,001015,002001,012101"]),
        ("totalLength", ["totalLength", str(len(station(6))), str(len(station(7, "XY", 2)))]),
    ],
    ids=["date-and-subsets", "centre-and-descriptors", "one-key"],
)
def test_ls_prints_chosen_header_keys(keys, lines, two_messages):
    done = run("ls", "-p", keys, two_messages)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode().splitlines() == lines


# Four TEMP messages of one station, six hours apart, in edition 3.
EDITION3_TEMP = CORPUS_EDITION3 / "IUSD40_OKLI.bufr"


def eccodes_keys(path: Path, keys: list[str]) -> list[list[str]]:
    """What ecCodes gives for `keys` in each message of `path`, as text."""
    eccodes = pytest.importorskip("eccodes")
    found = []
    with open(path, "rb") as stream:
        while (handle := eccodes.codes_bufr_new_from_file(stream)) is not None:
            try:
                found.append([str(eccodes.codes_get(handle, key)) for key in keys])
            finally:
                eccodes.codes_release(handle)
    return found


def test_ls_shows_the_typical_date_and_time_of_edition3_messages(tmp_path):
    path = require(EDITION3_TEMP, "the edition 3 corpus")
    keys = ["edition", "typicalDate", "typicalTime", "typicalSecond", "typicalCentury"]
    expected = eccodes_keys(path, keys)
    assert len({moment for _, _, moment, _, _ in expected}) == 4
    done = run("ls", "-p", ",".join(keys), path)
    assert (done.returncode, done.stderr) == (0, b"")
    assert [line.split() for line in done.stdout.decode().splitlines()[1:]] == expected
    lines = run("ls", path).stdout.decode().splitlines()
    assert [line.split()[9] for line in lines[1:]] == [
        f"{d[:4]}-{d[4:6]}-{d[6:]}T{t[:2]}:{t[2:4]}:{t[4:]}" for _, d, t, _, _ in expected]
    # Header conditions read the same keys.
    out = tmp_path / "six.bufr"
    done = run("filter", path, "-w", "typicalTime=060000", "-w", "typicalSecond=0", "-o", out)
    assert (done.returncode, done.stderr) == (0, b"")
    messages = list(quorvel.read(out, decode=False))
    assert [m.header.typical_time for m in messages] == ["2007-11-20T06:00:00"]


def test_ls_of_edition2_shows_its_date_and_what_ecCodes_gives_for_its_keys(tmp_path):
    path = tmp_path / "edition2.bufr"
    path.write_bytes(station(6, edition=2, year=2019, month=11, day=12, hour=13, minute=14))
    line = run("ls", path).stdout.decode().splitlines()[1].split()
    assert (line[1], line[9]) == ("2", "2019-11-12T13:14:00")
    keys = "typicalYearOfCentury,typicalDate,typicalTime,bufrHeaderSubCentre"
    assert run("ls", "-p", keys, path).stdout.decode().splitlines()[1].split() == [
        "19", "not_found", "not_found", "0"]


def test_ls_names_the_closest_keys_for_an_unknown_one(two_messages):
    done = run("ls", "-p", "edition,typicalDat", two_messages)
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.decode().splitlines()[-1] == (
        "quorvel ls: error: argument -p/--print: unknown header key 'typicalDat'; did you mean "
        "'typicalDate' or 'typicalDay' or 'typicalDateTime'?")


def test_ls_and_dump_show_the_master_table_version_used(tmp_path):
    path = tmp_path / "new.bufr"
    path.write_bytes(build_message(descriptors=[1001], data=Bits().append(6, 7), master_version=44))
    assert run("ls", path).stdout.decode().splitlines()[1].split()[6] == "45"
    done = run("dump", path)
    assert done.returncode == 0
    assert done.stdout.decode().splitlines()[0].endswith(
        ", master table version 45 (declares 44)")
    assert done.stderr.decode() == ("quorvel: warning: master table version 44 is not available; "
                                    "messages that declare it decode with version 45\n")
    done = run("dump", path, "--json", "--master-version", "39")
    assert (json.loads(done.stdout)["master_tables_version_used"], done.stderr) == (39, b"")
    done = run("dump", path, "--strict-tables")
    assert done.returncode == 1
    assert done.stderr.decode() == (
        f"quorvel: {path}: message at offset 0: master table 0 version 44 is not available "
        "(available: 2, 6-39, 45); without strict_tables the nearest newer version would be used\n")


def test_ls_of_several_files_names_each(two_messages, tmp_path):
    other = tmp_path / "one.bufr"
    other.write_bytes(station(1))
    lines = run("ls", two_messages, other).stdout.decode().splitlines()
    assert lines[0].split() == ["file", "offset", "edition", "centre", "category", "master",
                                "local", "tables", "subsets", "compressed", "date", "descriptors"]
    assert [line.split()[0] for line in lines[1:]] == [str(two_messages)] * 2 + [str(other)]


def test_ls_needs_no_tables_and_reads_standard_input(two_messages):
    done = run("ls", "-", stdin=two_messages.read_bytes())
    assert done.returncode == 0 and len(done.stdout.splitlines()) == 3


def test_dump_prints_every_value_with_name_unit_and_meaning(two_messages, table_dir):
    done = run("dump", two_messages, "--tables-dir", table_dir)
    assert (done.returncode, done.stderr) == (0, b"")
    lines = done.stdout.decode().splitlines()
    assert lines[0] == ("# message 1 at offset 4: edition 4, centre 98/0, category 2, 1 subset, "
                        "2024-02-15T18:00:00")
    # Elements of scale 0 or less hold whole numbers; the air temperature has scale 2.
    assert lines[1:6] == [
        "## subset 1",
        "001001  WMOB  WMO BLOCK NUMBER             6 Numeric",
        '001015  STSN  STATION OR SITE NAME         "ABC" CCITT IA5',
        "002001  TOST  TYPE OF STATION              1 CODE TABLE  (MANNED)",
        "012101  TMDB  TEMPERATURE/AIR TEMPERATURE  20.0 K",
    ]
    assert [line for line in lines if line.startswith("#")][2:] == [
        f"# message 2 at offset {4 + len(station(6))}: edition 4, centre 98/0, category 2, "
        "2 subsets, 2024-02-15T18:00:00", "## subset 1", "## subset 2"]
    assert len(lines) == 2 + 4 + 1 + 2 * (1 + 4)


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ([], [(1, 1, [6]), (2, 1, [7]), (2, 2, [8])]),
        (["--subset", "2"], [(2, 2, [8])]),
        (["--message", "2"], [(2, 1, [7]), (2, 2, [8])]),
        (["--message", "2", "--subset", "1"], [(2, 1, [7])]),
    ],
    ids=["all", "subset", "message", "both"],
)
def test_dump_json_is_one_object_per_message(options, expected, two_messages, table_dir):
    done = run("dump", two_messages, "--json", "--tables-dir", table_dir, *options)
    assert done.returncode == 0, done.stderr
    documents = [json.loads(line) for line in done.stdout.decode().splitlines()]
    got = []
    for document in documents:
        if not document["subsets"]:
            got.append((document["message"], None, []))
        for subset in document["subsets"]:
            blocks = [v["value"] for v in subset["values"] if v["descriptor"] == "001001"]
            got.append((document["message"], subset["subset"], blocks))
    assert got == expected
    first = documents[0]
    if first["message"] == 1 and first["subsets"]:
        assert first["offset"] == 4 and first["centre"] == 98 and first["number_of_subsets"] == 1
        assert first["subsets"][0]["values"][2] == {
            "descriptor": "002001", "key": "TOST", "name": "TYPE OF STATION",
            "unit": "CODE TABLE", "value": 1, "meaning": "MANNED"}


def test_dump_with_definitions_decodes_a_corpus_file(corpus_dir, definitions_root):
    path = corpus_dir / "A_ISMD01EDZW041200CCJ_C_EDZW_20180410120031_08954050.bin"
    if not path.exists():
        pytest.skip("the corpus file is absent")
    done = run("dump", path, "--definitions", definitions_root)
    assert done.returncode == 0, done.stderr
    assert "001015  stationOrSiteName" in done.stdout.decode()
    assert '"Neuruppin"' in done.stdout.decode()


@pytest.mark.parametrize(("tables", "line"),
                         [("definitions", ["001015", "stationOrSiteName", "STATION", "OR"]),
                          ("wmo-tables", ["001015", "Station", "or", "site"])],
                         ids=["eccodes-keys", "wmo-tables-have-no-keys"])
def test_dump_shows_the_ecCodes_key_when_the_tables_have_one(tables, line, corpus_dir,
                                                              definitions_root, wmo_tables_dir):
    path = corpus_dir / "A_ISMD01EDZW041200CCJ_C_EDZW_20180410120031_08954050.bin"
    root = definitions_root if tables == "definitions" else wmo_tables_dir
    done = run("dump", path, f"--{tables}", root)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().splitlines()[4].split()[:4] == line


def test_dump_finds_tables_on_the_search_path(two_messages, tmp_path, table_dir):
    root = tmp_path / "definitions"
    wmo = root / "bufr" / "tables" / "0" / "wmo"
    wmo.mkdir(parents=True)
    table_dir.rename(wmo / str(quorvel.parse_bytes(station(6)).master_tables_version_number))
    done = run("dump", two_messages, search=f"{tmp_path / 'nothing'}{os.pathsep}{root}")
    assert done.returncode == 0, done.stderr
    assert "(MANNED)" in done.stdout.decode()


ERROR_CASES = [
    (["ls", "{missing}"], 2, "quorvel: {missing}: No such file or directory\n"),
    (["dump", "{good}", "--tables-dir", "{tables}", "--message", "2"], 2,
     "quorvel: {good}: --message 2: the file has 1 message\n"),
    (["dump", "{good}", "--tables-dir", "{tables}", "--subset", "2"], 2,
     "quorvel: {good}: --subset 2: no message of the file has more than 1 subset\n"),
    (["dump", "{good}", "--tables-dir", "{tables}", "--message", "1", "--subset", "3"], 2,
     "quorvel: {good}: --subset 3: message 1 has 1 subset\n"),
    (["dump", "{short}", "--tables-dir", "{tables}"], 1,
     "quorvel: {short}: message at offset 0: not enough bits while reading section 4 at bit 7 "
     "for width 8 (8 bits available)\n"),
    (["filter", "{good}", "-w", "TMBD=3", "-o", "{out}", "--tables-dir", "{tables}"], 2,
     "quorvel: unknown key 'TMBD'; did you mean 'TMDB'?\n"),
    (["filter", "{good}", "-w", "dataCategory", "-o", "{out}"], 2,
     "quorvel: -w 'dataCategory': expected KEY=VALUE[/VALUE...]\n"),
    (["filter", "{good}", "-w", "edition=4", "-o", "{good}"], 2,
     "quorvel: the output {good} is one of the input files\n"),
    (["filter", "{good}", "-o", "{out}"], 2, None),
    (["filter", "{good}", "-w", "dataCategori=0", "-o", "{out}"], 2,
     "quorvel: unknown key 'dataCategori'; did you mean 'dataCategory' or 'dataSubCategory' or "
     "'dataCategoryCrexTableA'?\n"),
    (["dump", "{good}", "--json=rows"], 2, None),
    (["ls", "{text}"], 1, "quorvel: {text}: no BUFR message found\n"),
    (["ls", "{bad}"], 1, "quorvel: {bad}: message at offset {second}: message is cut at offset "
                         "{cut}: it declares 4096 octets but the input ends 8 octets after its "
                         "start\n"),
    (["dump", "{good}", "--master-version", "40"], 2,
     "quorvel: master table version 40 is not available (available: 2, 6-39, 45)\n"),
    (["dump", "{good}", "--tables-dir", "{missing}"], 2,
     "quorvel: table directory not found: {missing}; an ecCodes table directory holds "
     "element.table and sequence.def, as bufr/tables/0/wmo/<version> of a definitions tree "
     "does\n"),
    (["dump", "{good}", "--definitions", "{missing}"], 2,
     "quorvel: not an ecCodes definitions root (it has no bufr/tables directory): {missing}; "
     "give the directory that holds bufr/tables/0/wmo\n"),
    (["dump", "{undecodable}", "--tables-dir", "{tables}"], 1,
     "quorvel: {undecodable}: message at offset 0: descriptor 005001 was not found in Table B\n"),
    (["dump", "{good}", "--tables-dir", "{tables}", "--wmo-tables", "{tables}"], 2, None),
    (["dump", "{good}", "--subset", "0"], 2, None),
    (["frobnicate"], 2, None),
    ([], 2, None),
]


@pytest.mark.parametrize(("args", "status", "text"), ERROR_CASES,
                         ids=["missing-file", "message-out-of-range", "subset-out-of-range",
                              "subset-of-message-out-of-range", "short-section-4",
                              "filter-unknown-key", "filter-no-equals", "filter-onto-input",
                              "filter-no-condition", "filter-misspelt-header-key",
                              "json-layout-unknown", "not-bufr", "cut", "unknown-version",
                              "missing-table-dir", "not-definitions", "undecodable",
                              "two-table-options", "subset-zero", "unknown-command",
                              "no-command"])
def test_failures_exit_with_a_status_and_a_one_line_reason(args, status, text, tmp_path,
                                                           table_dir):
    names = {
        "missing": tmp_path / "missing.bufr",
        "text": tmp_path / "notes.txt",
        "bad": tmp_path / "bad.bufr",
        "good": tmp_path / "good.bufr",
        "undecodable": tmp_path / "undecodable.bufr",
        "tables": table_dir,
        "second": len(station(1)),
        "cut": len(station(1)) + 8,
        "short": tmp_path / "short.bufr",
        "out": tmp_path / "out.bufr",
    }
    # Block number 7 bits, then a 32-octet name: one octet of data is far too few.
    names["short"].write_bytes(build_message(descriptors=[1001, 1015], data=b"\x00"))
    names["text"].write_text("plain text, no marker\n")
    names["bad"].write_bytes(concat(station(1), b"BUFR\x00\x10\x00\x04"))
    names["good"].write_bytes(station(1))
    names["undecodable"].write_bytes(build_message(descriptors=[5001], data=b"\x00\x00"))
    done = run(*[a.format(**names) for a in args])
    assert done.returncode == status
    if text is not None:
        assert done.stderr.decode() == text.format(**names)
        assert not names["out"].exists()
    else:
        assert b"usage: quorvel" in done.stderr


def test_a_bad_message_does_not_stop_the_others(tmp_path):
    path = tmp_path / "mixed.bufr"
    broken = build_message(descriptors=[1001], data=Bits().append(1, 7), edition=1)
    path.write_bytes(concat(station(1), broken, station(2)))
    done = run("ls", path)
    assert done.returncode == 1
    assert len(done.stdout.splitlines()) == 3
    assert done.stderr.decode() == (
        f"quorvel: {path}: message at offset {len(station(1))}: unsupported BUFR edition 1; "
        "editions 2 to 4 are implemented\n")


def test_no_progress_bar_when_standard_error_is_not_a_terminal(tmp_path):
    paths = []
    for number in range(cli._common._PROGRESS_FILES + 1):
        paths.append(tmp_path / f"{number}.bufr")
        paths[-1].write_bytes(station(number))
    done = run("ls", *paths)
    assert (done.returncode, done.stderr) == (0, b"")


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize(("files", "options", "drawn"),
                         [(cli._common._PROGRESS_FILES, [], True), (1, [], False),
                          (cli._common._PROGRESS_FILES, ["--no-progress"], False)],
                         ids=["many-files", "one-small-file", "disabled"])
def test_progress_bar_on_a_terminal_for_many_files(files, options, drawn, tmp_path,
                                                   monkeypatch):
    paths = []
    for number in range(files):
        paths.append(str(tmp_path / f"{number}.bufr"))
        Path(paths[-1]).write_bytes(station(number))
    err, out = Terminal(), io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(sys, "stdout", out)
    assert cli.main(["ls", *options, *paths]) == 0
    assert ("[" in err.getvalue() and "%" in err.getvalue()) == drawn
    # The bar is wiped at the end, so nothing of it is left on the line.
    assert err.getvalue().endswith("\r\033[K") or not drawn
    assert len(out.getvalue().splitlines()) == files + 1


def test_descriptions_name_every_edition_read():
    # The package reads editions 2 to 4; only the compiled functions keep to edition 4.
    help_text = " ".join(run("--help").stdout.decode().split())
    project = tomllib.loads((REPO / "pyproject.toml").read_text())
    for text in (help_text, quorvel.__doc__, project["project"]["description"]):
        assert "editions 2 to 4" in text and "edition 4" not in text


def test_version_names_the_package():
    done = run("--version")
    assert (done.returncode, done.stdout) == (0, f"quorvel {quorvel.__version__}\n".encode())


def test_dump_of_several_files_names_the_file_of_each_message(two_messages, tmp_path, table_dir):
    other = tmp_path / "one.bufr"
    other.write_bytes(station(1))
    done = run("dump", two_messages, other, "--tables-dir", table_dir, "--message", "2")
    # The second file has no message 2: an error for it, the first file's message all the same.
    assert done.returncode == 2
    assert done.stderr.decode() == f"quorvel: {other}: --message 2: the file has 1 message\n"
    headings = [line for line in done.stdout.decode().splitlines() if line.startswith("# ")]
    assert headings == [f"# {two_messages}: message 2 at offset {4 + len(station(6))}: edition 4, "
                        "centre 98/0, category 2, 2 subsets, 2024-02-15T18:00:00"]
    documents = run("dump", two_messages, other, "--tables-dir", table_dir, "--json")
    assert [(d["file"], d["message"]) for d in map(json.loads, documents.stdout.splitlines())] == [
        (str(two_messages), 1), (str(two_messages), 2), (str(other), 1)]


def test_a_missing_code_value_shows_no_meaning(tmp_path, table_dir):
    path = tmp_path / "missing.bufr"
    path.write_bytes(station(5, kind=3, temperature=None))
    done = run("dump", path, "--tables-dir", table_dir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().splitlines()[-2:] == [
        "002001  TOST  TYPE OF STATION              MISSING CODE TABLE",
        "012101  TMDB  TEMPERATURE/AIR TEMPERATURE  MISSING K"]
    document = json.loads(run("dump", path, "--tables-dir", table_dir, "--json").stdout)
    assert document["subsets"][0]["values"][2]["meaning"] is None


def _by_subset(document: dict) -> list[list[tuple]]:
    return [[(v["descriptor"], v["value"], v["meaning"]) for v in subset["values"]]
            for subset in document["subsets"]]


def _by_column(document: dict) -> list[list[tuple]]:
    elements = document["elements"]
    return [[(e["descriptor"], e["values"][n], e.get("meanings", [None] * (n + 1))[n])
             for e in elements] for n in range(len(document["subsets"]))]


def test_json_columns_holds_the_values_of_json_in_one_array_per_element(corpus_dir):
    path = corpus_dir / "ISMD01_OKPR.bufr"  # four compressed messages of seven subsets
    by_subset = run("dump", path, "--json", search=None)
    by_column = run("dump", path, "--json=columns", search=None)
    assert (by_subset.returncode, by_column.returncode) == (0, 0), by_column.stderr
    subsets = [json.loads(line) for line in by_subset.stdout.splitlines()]
    columns = [json.loads(line) for line in by_column.stdout.splitlines()]
    assert [c["subsets"] for c in columns] == [list(range(1, 8))] * 4
    assert [_by_column(c) for c in columns] == [_by_subset(s) for s in subsets]
    assert len(by_column.stdout) * 3 < len(by_subset.stdout)
    one = run("dump", path, "--json=columns", "--message", "3", "--subset", "5", search=None)
    assert _by_column(json.loads(one.stdout)) == [_by_subset(subsets[2])[4]]


@pytest.mark.parametrize(("name", "columns"),
                         [("A_ISMD01YRBK211200_C_EDZW_20220321120500_12524783.bin", True),
                          ("A_ISMD02LIIB201200_C_EDZW_20220320120604_11413047.bin", False)],
                         ids=["same-elements", "different-elements"])
def test_json_columns_of_uncompressed_subsets(name, columns, corpus_dir):
    path = corpus_dir / name
    by_subset = [json.loads(line)
                 for line in run("dump", path, "--json", search=None).stdout.splitlines()]
    by_column = [json.loads(line)
                 for line in run("dump", path, "--json=columns", search=None).stdout.splitlines()]
    if columns:
        assert [_by_column(c) for c in by_column] == [_by_subset(s) for s in by_subset]
    else:
        # Subsets of different elements have no arrays to share: they keep the JSON of --json.
        assert by_column == by_subset


def compressed_stations() -> bytes:
    """Three subsets, compressed (FM 94 regulation 94.6.3): one block number for all, a name
    each, types 0, 1 and missing, temperatures 20.0, missing and 21.0, then a type that every
    subset has (1) and a temperature that no subset has."""
    bits = Bits().compressed(6, 7, [0, 0, 0]).compressed_chars(["AB", "CD", "AB"], 32)
    bits.compressed(0, 2, [0, 1, None]).compressed(29315, 16, [0, None, 100])
    bits.compressed(1, 2, [0, 0, 0]).missing(16).append(0, 6)
    return build_message(descriptors=[1001, 1015, 2001, 12101, 2001, 12101], data=bits,
                         subsets=3, compressed=True, centre=98, data_category=2, year=2024,
                         month=2, day=15, hour=18, minute=0, second=0)


COMPRESSED_HEADING = ("# message 1 at offset 0: edition 4, centre 98/0, category 2, 3 subsets, "
                      "compressed, 2024-02-15T18:00:00")


def test_a_compressed_message_is_dumped_one_line_per_element(tmp_path, table_dir):
    path = tmp_path / "compressed.bufr"
    path.write_bytes(compressed_stations())
    done = run("dump", path, "--tables-dir", table_dir)
    assert (done.returncode, done.stderr) == (0, b"")
    # One value when every subset has it; the distinct values' meanings, and none for MISSING.
    assert done.stdout.decode().splitlines() == [
        COMPRESSED_HEADING,
        "001001  WMOB  WMO BLOCK NUMBER             6 Numeric",
        '001015  STSN  STATION OR SITE NAME         ["AB", "CD", "AB"] CCITT IA5',
        "002001  TOST  TYPE OF STATION              [0, 1, MISSING] CODE TABLE  "
        "(0: AUTOMATIC | 1: MANNED)",
        "012101  TMDB  TEMPERATURE/AIR TEMPERATURE  [20.0, MISSING, 21.0] K",
        "002001  TOST  TYPE OF STATION              1 CODE TABLE  (MANNED)",
        "012101  TMDB  TEMPERATURE/AIR TEMPERATURE  MISSING K",
    ]


@pytest.mark.parametrize(("options", "subsets"), [(["--per-subset"], [1, 2, 3]),
                                                  (["--subset", "2"], [2])],
                         ids=["per-subset", "one-subset"])
def test_a_compressed_message_can_be_dumped_per_subset(options, subsets, tmp_path, table_dir):
    path = tmp_path / "compressed.bufr"
    path.write_bytes(compressed_stations())
    done = run("dump", path, "--tables-dir", table_dir, *options)
    assert (done.returncode, done.stderr) == (0, b"")
    names, kinds, temperatures = ['"AB"', '"CD"', '"AB"'], ["0", "1", "MISSING"], [
        "20.0", "MISSING", "21.0"]
    meanings = [" CODE TABLE  (AUTOMATIC)", " CODE TABLE  (MANNED)", " CODE TABLE"]
    expected = [COMPRESSED_HEADING]
    for n in subsets:
        expected += [
            f"## subset {n}",
            "001001  WMOB  WMO BLOCK NUMBER             6 Numeric",
            f"001015  STSN  STATION OR SITE NAME         {names[n - 1]} CCITT IA5",
            f"002001  TOST  TYPE OF STATION              {kinds[n - 1]}{meanings[n - 1]}",
            f"012101  TMDB  TEMPERATURE/AIR TEMPERATURE  {temperatures[n - 1]} K",
            "002001  TOST  TYPE OF STATION              1 CODE TABLE  (MANNED)",
            "012101  TMDB  TEMPERATURE/AIR TEMPERATURE  MISSING K",
        ]
    assert done.stdout.decode().splitlines() == expected


@pytest.mark.parametrize("layout", ["--json", "--json=columns"])
def test_json_of_a_compressed_message_keeps_its_layout(layout, tmp_path, table_dir):
    path = tmp_path / "compressed.bufr"
    path.write_bytes(compressed_stations())
    done = run("dump", path, "--tables-dir", table_dir, layout)
    assert (done.returncode, done.stderr) == (0, b"")
    document = json.loads(done.stdout)
    if layout == "--json":
        rows = _by_subset(document)
    else:
        assert document["elements"][0] == {"descriptor": "001001", "key": "WMOB",
                                           "name": "WMO BLOCK NUMBER", "unit": "Numeric",
                                           "values": [6, 6, 6]}
        rows = _by_column(document)
    assert [[value for _, value, _ in row] for row in rows] == [
        [6, "AB", 0, 20.0, 1, None], [6, "CD", 1, None, 1, None], [6, "AB", None, 21.0, 1, None]]
    assert [[meaning for _, _, meaning in row][2] for row in rows] == ["AUTOMATIC", "MANNED", None]


def test_dump_of_mixed_messages_lays_each_out_by_its_compression(tmp_path, table_dir):
    path = tmp_path / "mixed.bufr"
    path.write_bytes(concat(compressed_stations(), station(7, "XY", subsets=2),
                            compressed_stations()))
    lines = run("dump", path, "--tables-dir", table_dir).stdout.decode().splitlines()
    headings = [n for n, line in enumerate(lines) if line.startswith("# ")]
    assert headings == [0, 7, 18]
    assert [line for line in lines if line.startswith("## ")] == ["## subset 1", "## subset 2"]
    assert lines[19:] == lines[1:7]


# Numbers around the bounds of Arrow's plain notation (1e-4 to 1e9) and of repr's (1e-4 to
# 1e16), signed zeros, whole numbers beyond int64, and what JSON has no number for.
EDGE_VALUES = [0.0, -0.0, 1.0, 24.0, 48.86, -273.15, 1e-4, 9.99e-5, 1.5e-7, 123456789.5,
               999999999.0, 1e9, 4.332e13, 1e15, 1e16, 1e22, 2.0**63, -(2.0**63), 1e300,
               5e-324, math.inf, -math.inf, math.nan]


def _printed(value: float | None, whole: bool, as_json: bool) -> str:
    """A value as dump has always printed it: an integer for an element of whole numbers,
    repr of any other number; JSON quotes what it has no number for."""
    if value is None:
        return "null" if as_json else "MISSING"
    if whole and value.is_integer():
        return str(int(value))
    return json.dumps(repr(value)) if as_json and not math.isfinite(value) else repr(value)


@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
@pytest.mark.parametrize("whole", [False, True], ids=["scaled", "whole"])
def test_values_print_as_repr_or_as_whole_numbers(whole, as_json):
    from quorvel import _quorvel

    rng = np.random.default_rng(7)
    sample = rng.integers(-10**9, 10**9, 20000) / 10.0 ** rng.integers(-12, 12, 20000)
    values = np.concatenate([EDGE_VALUES, sample, np.round(sample)])
    printed = _quorvel._dump_numbers(values.astype(np.float64), whole, as_json)
    assert printed == [_printed(value, whole, as_json) for value in values.tolist()]


def test_character_values_print_as_json_strings(tmp_path, table_dir):
    # Four characters at most: the element is 32 bits wide.
    characters = ['a"b', "c\\d", "e\tf", "g\x01h"]
    bits = Bits()
    for name in characters:
        bits.append(1, 7).chars(name, 32).append(1, 2).append(29315, 16)
    path = tmp_path / "names.bufr"
    path.write_bytes(build_message(descriptors=[1001, 1015, 2001, 12101], data=bits,
                                   subsets=len(characters)))
    done = run("dump", path, "--tables-dir", table_dir, "--per-subset")
    shown = [line for line in done.stdout.decode().splitlines() if line.startswith("001015")]
    assert [line.rsplit("  ", 1)[-1] for line in shown] == [f"{json.dumps(name)} CCITT IA5"
                                                            for name in characters]
    document = json.loads(run("dump", path, "--tables-dir", table_dir, "--json").stdout)
    assert [subset["values"][1]["value"] for subset in document["subsets"]] == characters


TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|[^ ,\]]+')


def _messages(text: str) -> list[tuple[str, list[str]]]:
    found: list[tuple[str, list[str]]] = []
    for line in text.splitlines():
        if line.startswith("# "):
            found.append((line, []))
        else:
            found[-1][1].append(line)
    return found


@pytest.mark.parametrize("name", ["ISMD01_OKPR.bufr", "derived-ed4/amv-meteosat-9.bufr"])
def test_per_element_text_agrees_with_per_subset_text(name, corpus_dir):
    path = corpus_dir / name
    by_element = _messages(run("dump", path, search=None).stdout.decode())
    by_subset = _messages(run("dump", path, "--per-subset", search=None).stdout.decode())
    assert [heading for heading, _ in by_element] == [heading for heading, _ in by_subset]
    varied = 0
    for (heading, elements), (_, lines) in zip(by_element, by_subset):
        subsets: list[list[str]] = []
        for line in lines:
            if line.startswith("## subset "):
                subsets.append([])
            else:
                subsets[-1].append(line)
        assert {len(subset) for subset in subsets} == {len(elements)}, heading
        for position, line in enumerate(elements):
            column = [subset[position] for subset in subsets]
            if len(set(column)) == 1:
                assert line == column[0]
                continue
            # The same descriptor, key and name, then the values in brackets.
            start = line.index("  [") + 2
            assert all(other[:start] == line[:start] for other in column), line
            values, tails = [], []
            for other in column:
                value = TOKEN.match(other, start)
                assert value is not None
                values.append(value.group())
                tails.append(other[value.end() :])
            listed = "[" + ", ".join(values) + "]"
            assert line[start:].startswith(listed) and len(set(values)) > 1, line
            tail = line[start + len(listed) :]
            if len(set(tails)) > 1:
                # Each distinct value with its meaning.
                unit = os.path.commonprefix(tails).partition("  (")[0]
                notes = dict.fromkeys((v, t[len(unit) + 3 : -1]) for v, t in zip(values, tails)
                                      if t != unit)
                assert tail == f"{unit}  ({' | '.join(f'{v}: {m}' for v, m in notes)})", line
            else:
                assert tail == tails[0], line
            varied += 1
    assert varied > 50


@pytest.mark.parametrize("limit", [1, 5, 1000])
@pytest.mark.parametrize("options", [[], ["--per-subset"], ["--json"], ["--json=columns"]],
                         ids=["elements", "per-subset", "json", "json-columns"])
def test_dump_writes_the_same_text_whatever_its_slices(options, limit, corpus_dir, monkeypatch):
    from quorvel.cli import _dump

    path = str(corpus_dir / "ISMD01_OKPR.bufr")
    monkeypatch.delenv(quorvel._tables.SEARCH_VARIABLE, raising=False)
    monkeypatch.delenv("ECCODES_DEFINITION_PATH", raising=False)

    def dump() -> str:
        out = io.StringIO()
        monkeypatch.setattr(sys, "stdout", out)
        assert cli.main(["dump", *options, path, path]) == 0
        return out.getvalue()

    whole = dump()
    monkeypatch.setattr(_dump, "_SLICE_VALUES", limit)
    monkeypatch.setattr(_dump, "_BATCH_VALUES", limit)
    assert dump() == whole


@pytest.mark.parametrize("options", [[], ["--per-subset"], ["--json"], ["--json=columns"]],
                         ids=["elements", "per-subset", "json", "json-columns"])
def test_dump_imports_neither_numpy_nor_pyarrow(options, two_messages, table_dir):
    # The core lays the text out, so a dump of a small file pays for neither import.
    env = {**os.environ, "PYTHONPATH": PYTHON_DIR}
    done = subprocess.run([sys.executable, "-X", "importtime", "-m", "quorvel", "dump",
                           str(two_messages), "--tables-dir", str(table_dir), *options],
                          capture_output=True, env=env, timeout=120, check=True)
    imported = {line.rpartition("|")[2].strip() for line in done.stderr.decode().splitlines()
                if line.startswith("import time:")}
    assert "quorvel.cli._dump" in imported
    assert {"numpy", "pyarrow", "pandas"} & imported == set()


# ---------------------------------------------------------------------------------------------
# filter

OTHER = station(9, "OTHER", kind=0, temperature=None, centre=7, data_category=1, day=16)


@pytest.fixture
def three_messages(tmp_path: Path) -> Path:
    path = tmp_path / "three.bufr"
    path.write_bytes(concat(b"GTS header", station(6), station(7, "XY", subsets=2), b"\r\n",
                            OTHER))
    return path


MESSAGES = [station(6), station(7, "XY", subsets=2), OTHER]


@pytest.mark.parametrize(
    ("conditions", "copied"),
    [
        (["dataCategory=2"], [0, 1]),
        (["dataCategory=1/2"], [0, 1, 2]),
        (["dataCategory=2", "numberOfSubsets=2"], [1]),
        (["dataCategory=2,numberOfSubsets=2"], [1]),
        (["bufrHeaderCentre!=98"], [2]),
        (["typicalDate=20240216"], [2]),
        (["typicalTime=180000", "compressedData=0"], [0, 1, 2]),
        (["WMOB=8"], [1]),
        (["001001=6/9"], [0, 2]),
        (["#1#WMOB=8"], [1]),
        (["#2#WMOB=6/7/8/9"], []),
        (["STSN=XY"], [1]),
        (["TMDB=20"], [0, 1]),
        (["TMDB=MISSING"], [2]),
        (["TOST!=1"], [2]),
        (["dataCategory=2", "WMOB=7"], [1]),
        (["dataCategory=1", "WMOB=7"], []),
    ],
    ids=["header", "header-or", "header-and", "comma-and", "header-not", "typical-date",
         "time-and-flag", "element-any-subset", "element-code", "element-rank",
         "element-absent-rank", "element-text", "element-scaled", "element-missing",
         "element-not", "header-and-element", "nothing"],
)
def test_filter_copies_the_matching_messages_octet_for_octet(conditions, copied, three_messages,
                                                             tmp_path, table_dir):
    out = tmp_path / "out.bufr"
    where = [option for condition in conditions for option in ("-w", condition)]
    done = run("filter", three_messages, *where, "-o", out, "--tables-dir", table_dir)
    assert (done.returncode, done.stderr) == (0, b"")
    assert out.read_bytes() == b"".join(MESSAGES[n] for n in copied)


def test_filter_by_header_needs_no_tables_and_writes_standard_output(three_messages):
    done = run("filter", "-", "-w", "dataCategory=1", "-o", "-", stdin=three_messages.read_bytes())
    assert (done.returncode, done.stderr, done.stdout) == (0, b"", OTHER)


def test_filter_reports_a_message_it_cannot_decode_and_goes_on(tmp_path, table_dir):
    path = tmp_path / "mixed.bufr"
    undecodable = build_message(descriptors=[5001], data=b"\x00\x00")
    path.write_bytes(concat(undecodable, station(6)))
    out = tmp_path / "out.bufr"
    done = run("filter", path, "-w", "WMOB=6", "-o", out, "--tables-dir", table_dir)
    assert done.returncode == 1
    assert done.stderr.decode() == (
        f"quorvel: {path}: message at offset 0: descriptor 005001 was not found in Table B\n")
    assert out.read_bytes() == station(6)


def _corpus_mix(corpus_dir: Path, tmp_path: Path) -> Path:
    # Messages of three centres, compressed or not, with GTS headers between them.
    names = ["3bufr.bin", "ISMD01_OKPR.bufr", "aben_55.bufr"]
    mix = tmp_path / "mix.bufr"
    mix.write_bytes(b"".join((corpus_dir / name).read_bytes() for name in names))
    return mix


@pytest.mark.parametrize(
    "clause",
    ["dataCategory=0", "numberOfSubsets=7/4", "dataCategory=3,numberOfSubsets=46",
     "dataCategory!=3", "typicalDate=20071121", "typicalTime=000000/120000",
     "bufrHeaderCentre=78", "edition=4,dataCategory=0/3,numberOfSubsets!=128"],
)
def test_filter_copies_what_bufr_copy_copies(clause, corpus_dir, tmp_path):
    if shutil.which("bufr_copy") is None:
        pytest.skip("ecCodes' bufr_copy is not installed (Debian package libeccodes-tools)")
    mix = _corpus_mix(corpus_dir, tmp_path)
    theirs, ours = tmp_path / "theirs.bufr", tmp_path / "ours.bufr"
    subprocess.run(["bufr_copy", "-w", clause, mix, theirs], check=True, capture_output=True)
    done = run("filter", mix, "-w", clause, "-o", ours)
    assert (done.returncode, done.stderr) == (0, b"")
    # bufr_copy writes no file when nothing matches; we write an empty one.
    assert ours.read_bytes() == (theirs.read_bytes() if theirs.exists() else b"")


@pytest.mark.parametrize("clause", ["stationNumber=518/924", "blockNumber=10", "#1#blockNumber=33",
                                    "pressureReducedToMeanSeaLevel=MISSING",
                                    "stationOrSiteName=Kocelovice"])
def test_filter_by_element_agrees_with_ecCodes_values(clause, corpus_dir, definitions_root,
                                                      tmp_path):
    eccodes = pytest.importorskip("eccodes")
    mix = _corpus_mix(corpus_dir, tmp_path)
    key, _, wanted = clause.partition("=")
    expected = []
    with open(mix, "rb") as stream:
        while (handle := eccodes.codes_bufr_new_from_file(stream)) is not None:
            try:
                eccodes.codes_set(handle, "unpack", 1)
                try:
                    values = eccodes.codes_get_array(handle, key)
                except eccodes.KeyValueNotFoundError:
                    values = []
                if wanted == "MISSING":
                    hit = any(v == eccodes.CODES_MISSING_DOUBLE for v in values)
                elif key == "stationOrSiteName":
                    hit = any(v.strip() == wanted for v in values)
                else:
                    hit = any(int(v) in map(int, wanted.split("/")) for v in values)
                if hit:
                    expected.append(eccodes.codes_get_message(handle))
            finally:
                eccodes.codes_release(handle)
    out = tmp_path / "out.bufr"
    done = run("filter", mix, "-w", clause, "-o", out, "--definitions", definitions_root)
    assert (done.returncode, done.stderr) == (0, b"")
    assert expected and out.read_bytes() == b"".join(expected)


# ---------------------------------------------------------------------------------------------
# Files that carry their tables


def test_tables_prints_the_entries_a_file_carries(tmp_path):
    path = tmp_path / "carried.bufr"
    # The second block redefines 0-12-004; the later definition is shown.
    path.write_bytes(tables() + table_message(subsets=0)
                     + table_message(elements=[Element("012004", "T2MS     NEWER", "K")]))
    done = run("tables", path, search=None)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode().splitlines() == [
        "Table A",
        "  number  mnemonic  description",
        "  200     MYTYPE    TABLE A ENTRY - TEST MESSAGES",
        "Table B",
        "  code    mnemonic  scale  reference  width  unit       description",
        "  001198  SID       0      0          64     CCITT IA5  TABLE B ENTRY - STATION "
        "IDENTIFICATION",
        "  012004  T2MS      0      0          8      K          NEWER",
        "  063000  BYTCNT    0      0          16     BYTES      BYTCNT",
        "Table D",
        "  code    mnemonic  description                    members",
        "  360001  DRP8BIT                                  101000 031001",
        "  360200  MYTYPE    TABLE A ENTRY - TEST MESSAGES  001198 360001 012004",
    ]
    done = run("tables", "--csv", path, search=None)
    lines = done.stdout.decode().splitlines()
    assert lines[0] == "file,table,code,mnemonic,description,unit,scale,reference,width,members"
    assert lines[3] == f"{path},B,012004,T2MS,NEWER,K,0,0,8,"
    assert lines[-1] == (f"{path},D,360200,MYTYPE,TABLE A ENTRY - TEST MESSAGES,,,,,"
                         "001198 360001 012004")


def test_ls_lists_table_messages_and_dump_decodes_data_with_them(tmp_path):
    path = tmp_path / "carried.bufr"
    path.write_bytes(tables() + mytype("STN01", [2931]))
    done = run("ls", "-p", "dataCategory,numberOfSubsets", path, search=None)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode().splitlines() == [
        "dataCategory  numberOfSubsets", "11            1", "200           1"]
    done = run("dump", "--message", "2", path, search=None)
    assert (done.returncode, done.stderr) == (0, b"")
    assert "T2MS" in done.stdout.decode() and "293.1" in done.stdout.decode()


def test_filter_by_mnemonic_copies_the_tables_its_matches_use(tmp_path):
    source = tmp_path / "carried.bufr"
    first = tables() + table_message(subsets=0)
    source.write_bytes(first + mytype("A", [2931]) + mytype("B", [2800]))
    output = tmp_path / "out.bufr"
    done = run("filter", source, "-w", "SID=B", "-o", output, search=None)
    assert (done.returncode, done.stderr) == (0, b"")
    # The block of table messages, then the one match, which reads back with them.
    assert output.read_bytes() == first + mytype("B", [2800])
    assert quorvel.read_table(output, columns=["SID", "T2MS"]).to_pylist() == [
        {"SID": "B", "T2MS": 280.0}]

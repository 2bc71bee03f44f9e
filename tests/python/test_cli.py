"""The quorvel command line, run as `python -m quorvel` in a child process: its output, exit
statuses and error texts."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import quorvel
from bufr_builder import Bits, build_message, concat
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
    (directory / "codetables" / "2001.table").write_text("0 0 AUTOMATIC\n1 1 MANNED\n")
    return directory


def station(block: int, name: str = "ABC", subsets: int = 1) -> bytes:
    bits = Bits()
    for number in range(subsets):
        bits.append(block + number, 7).chars(name, 32).append(1, 2).append(29315, 16)
    return build_message(descriptors=[1001, 1015, 2001, 12101], data=bits, subsets=subsets,
                         centre=98, data_category=2, year=2024, month=2, day=15, hour=18,
                         minute=0, second=0)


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
    assert done.stdout.decode().splitlines() == [
        "offset  edition  centre  category  subsets  compressed  date",
        "4  4  98  2  1  no  2024-02-15T18:00:00",
        f"{4 + len(station(6))}  4  98  2  2  no  2024-02-15T18:00:00",
    ]


def test_ls_of_several_files_names_each(two_messages, tmp_path):
    other = tmp_path / "one.bufr"
    other.write_bytes(station(1))
    lines = run("ls", two_messages, other).stdout.decode().splitlines()
    assert lines[0].startswith("file  offset")
    assert [line.split()[0] for line in lines[1:]] == [str(two_messages)] * 2 + [str(other)]


def test_ls_needs_no_tables_and_reads_standard_input(two_messages):
    done = run("ls", "-", stdin=two_messages.read_bytes())
    assert done.returncode == 0 and len(done.stdout.splitlines()) == 3


def test_dump_prints_every_value_with_name_unit_and_meaning(two_messages, table_dir):
    done = run("dump", two_messages, "--tables-dir", table_dir)
    assert (done.returncode, done.stderr) == (0, b"")
    lines = done.stdout.decode().splitlines()
    assert lines[0] == ("# message 1 at offset 4: edition 4, centre 98/0, category 2, 1 subsets, "
                        "2024-02-15T18:00:00")
    assert lines[1:6] == [
        "## subset 1",
        "001001  WMO BLOCK NUMBER             6.0 Numeric",
        '001015  STATION OR SITE NAME         "ABC" CCITT IA5',
        "002001  TYPE OF STATION              1.0 CODE TABLE  (MANNED)",
        "012101  TEMPERATURE/AIR TEMPERATURE  20.0 K",
    ]
    assert [line for line in lines if line.startswith("#")][2:] == [
        f"# message 2 at offset {4 + len(station(6))}: edition 4, centre 98/0, category 2, "
        "2 subsets, 2024-02-15T18:00:00", "## subset 1", "## subset 2"]
    assert len(lines) == 2 + 4 + 1 + 2 * (1 + 4)


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ([], [(1, 1, [6]), (2, 1, [7]), (2, 2, [8])]),
        (["--subset", "2"], [(1, None, []), (2, 2, [8])]),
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
            "descriptor": "002001", "name": "TYPE OF STATION", "unit": "CODE TABLE",
            "value": 1.0, "meaning": "MANNED"}


def test_dump_with_definitions_decodes_a_corpus_file(corpus_dir, definitions_root):
    path = corpus_dir / "A_ISMD01EDZW041200CCJ_C_EDZW_20180410120031_08954050.bin"
    if not path.exists():
        pytest.skip("the corpus file is absent")
    done = run("dump", path, "--definitions", definitions_root)
    assert done.returncode == 0, done.stderr
    assert '001015  STATION OR SITE NAME' in done.stdout.decode()
    assert '"Neuruppin"' in done.stdout.decode()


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
    (["ls", "{text}"], 1, "quorvel: {text}: no BUFR message found\n"),
    (["ls", "{bad}"], 1, "quorvel: {bad}: message at offset {second}: section 0 at offset "
                         "{second} is truncated\n"),
    (["dump", "{good}"], 2, None),
    (["dump", "{good}", "--tables-dir", "{missing}"], 2,
     "quorvel: table directory is not a directory: {missing}\n"),
    (["dump", "{good}", "--definitions", "{missing}"], 2,
     "quorvel: not an ecCodes definitions root (it has no bufr/tables directory): {missing}\n"),
    (["dump", "{undecodable}", "--tables-dir", "{tables}"], 1,
     "quorvel: {undecodable}: message at offset 0: descriptor 005001 was not found in Table B\n"),
    (["dump", "{good}", "--tables-dir", "{tables}", "--wmo-tables", "{tables}"], 2, None),
    (["dump", "{good}", "--subset", "0"], 2, None),
    (["frobnicate"], 2, None),
    ([], 2, None),
]


@pytest.mark.parametrize(("args", "status", "text"), ERROR_CASES,
                         ids=["missing-file", "not-bufr", "truncated", "no-tables",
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
    }
    names["text"].write_text("plain text, no marker\n")
    names["bad"].write_bytes(concat(station(1), b"BUFR\x00\x10\x00\x04"))
    names["good"].write_bytes(station(1))
    names["undecodable"].write_bytes(build_message(descriptors=[5001], data=b"\x00\x00"))
    done = run(*[a.format(**names) for a in args])
    assert done.returncode == status
    if text is not None:
        assert done.stderr.decode() == text.format(**names)
    elif args[:2] == ["dump", "{good}"] and len(args) == 2:
        assert done.stderr.decode().startswith("quorvel: no BUFR tables found")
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
    for number in range(cli._PROGRESS_FILES + 1):
        paths.append(tmp_path / f"{number}.bufr")
        paths[-1].write_bytes(station(number))
    done = run("ls", *paths)
    assert (done.returncode, done.stderr) == (0, b"")


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize(("files", "options", "drawn"),
                         [(cli._PROGRESS_FILES, [], True), (1, [], False),
                          (cli._PROGRESS_FILES, ["--no-progress"], False)],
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

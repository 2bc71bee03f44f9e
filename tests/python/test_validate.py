"""quorvel.validate and `quorvel validate`: each hand-built message breaks one rule."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest
from bufr_builder import Bits, build_message

import quorvel
from quorvel import cli

os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")

VERSION = 39


def message(descriptors: list[int], data: Bits | list[tuple[int, int]] | bytes,
            **fields: object) -> bytes:
    return build_message(descriptors=descriptors, data=data, **{"master_version": VERSION,
                                                                 **fields})


def text_bits(text: bytes, octets: int) -> Bits:
    bits = Bits()
    for octet in text.ljust(octets, b" "):
        bits.append(octet, 8)
    return bits


def compressed(descriptors: list[int], data: Bits, subsets: int = 2) -> bytes:
    return message(descriptors, data, subsets=subsets, compressed=True)


def findings(data: bytes) -> list[tuple[int, str, str, str]]:
    return [(f.subset, f.key, f.level, f.rule) for f in quorvel.validate(data)]


CASES = [
    ("clean", message([1003], [(1, 3)]), []),
    ("code-figure", message([20003], [(300, 9)]),
     [(1, "presentWeather", "warning", "code-figure")]),
    ("code-figure-missing-is-fine", message([20003], [(511, 9)]), []),
    ("flag-bit", message([2002], [(1, 4)]),
     [(1, "instrumentationForWindMeasurement", "warning", "flag-bit")]),
    ("text-control", message([1015], text_bits(b"GEN\x01VE", 20)),
     [(1, "stationOrSiteName", "warning", "text-charset")]),
    ("text-above-7f", message([1015], text_bits(b"GEN\xe9VE", 20)),
     [(1, "stationOrSiteName", "warning", "text-charset")]),
    ("month", message([1003], [(1, 3)], month=13),
     [(0, "typicalMonth", "error", "typical-date")]),
    ("day", message([1003], [(1, 3)], month=2, day=30, year=2023),
     [(0, "typicalDay", "error", "typical-date")]),
    ("leap-day", message([1003], [(1, 3)], month=2, day=29, year=2024), []),
    ("hour", message([1003], [(1, 3)], hour=24), [(0, "typicalHour", "error", "typical-date")]),
    ("data-category", message([1003], [(1, 3)], data_category=77),
     [(0, "dataCategory", "warning", "data-category")]),
    ("section3-flags", message([1003], [(1, 3)], section3_flags=0x81),
     [(0, "section3Flags", "warning", "section3-flags")]),
    ("left-over", message([1003], b"\x20\x00\x00"),
     [(0, "section4", "warning", "data-left-over")]),
    ("exhausted", message([1015], b"\x41"), [(0, "section4", "error", "data-exhausted")]),
    ("terminator", message([1003], [(1, 3)], terminator=b"7778"),
     [(0, "7777", "error", "structure")]),
    # Cut at the declared length, the message ends within section 4.
    ("total-length", message([1003], [(1, 3)], total_length=40),
     [(0, "section4Length", "error", "structure")]),
    # 001003: R0 6, NBINC 2, increments 0 and 2: 6 + 2 is past the 3 bits.
    ("increment-overflow", compressed([1003], Bits().append(6, 3).append(2, 6)
                                      .append(0, 2).append(2, 2)),
     [(2, "regionNumber", "error", "increment-overflow")]),
    ("increment-width", compressed([1003], Bits().append(0, 3).append(4, 6)
                                   .append(1, 4).append(2, 4)),
     [(0, "regionNumber", "warning", "increment-width")]),
    ("text-increment-width", compressed([1015], Bits().append(0, 160).append(5, 6)
                                        .append(0x4142434445, 40).append(0x4142434445, 40)),
     [(0, "stationOrSiteName", "warning", "text-increment-width")]),
    # A one-bit increment of 1 would mean "missing": two bits.
    ("compressed-code-figure", compressed([20003], Bits().append(293, 9).append(2, 6)
                                          .append(0, 2).append(1, 2)),
     [(2, "presentWeather", "warning", "code-figure")]),
    # Two bitmap entries for the one value before them.
    ("bitmap-length", message([1003, 223000, 236000, 101002, 31031, 223255],
                              Bits().append(1, 3).append(0, 1).append(1, 1).append(2, 3)),
     [(0, "031031", "error", "bitmap-length")]),
    # One present entry, two values selected.
    ("bitmap-selection", message([1003, 223000, 236000, 31031, 223255, 223255],
                                 Bits().append(1, 3).append(0, 1).append(2, 3)),
     [(0, "031031", "error", "bitmap-selection")]),
]


@pytest.mark.parametrize(("data", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_rule_is_found_where_it_is_broken(data, expected):
    assert findings(data) == expected


def test_edition_3_requires_even_sections_and_edition_4_does_not():
    # One descriptor: section 3 has 9 octets.
    assert ("section3Length", "even-length") in [
        (f.key, f.rule) for f in quorvel.validate(message([1003], [(1, 3)], edition=3))]
    assert findings(message([1003], [(1, 3)])) == []


def test_repeats_of_a_rule_are_counted_on_the_first():
    data = message([20003], Bits().append(300, 9).append(301, 9), subsets=2)
    [found] = quorvel.validate(data)
    assert (found.message, found.subset, found.level) == (1, 1, "warning")
    assert found.text == ("code figure 300 is not defined in code table 020003 "
                          "(and 1 more value)")


def test_messages_are_numbered_from_1_and_a_bad_one_does_not_stop_the_rest():
    data = message([1003], [(1, 3)]) + message([1003], [(1, 3)], terminator=b"7778") + message(
        [20003], [(300, 9)])
    assert [(f.message, f.rule) for f in quorvel.validate(data)] == [
        (2, "structure"), (3, "code-figure")]


def run_cli(capsys: pytest.CaptureFixture[str], *args: str | Path) -> tuple[int, str]:
    status = cli.main(["validate", "--no-progress", *map(str, args)])
    return status, capsys.readouterr().out


@pytest.fixture
def files(tmp_path: Path) -> dict[str, Path]:
    made = {"clean": message([1003], [(1, 3)]),
            "warning": message([20003], [(300, 9)]),
            "error": message([1003], [(1, 3)], month=13)}
    paths = {}
    for name, data in made.items():
        paths[name] = tmp_path / f"{name}.bufr"
        paths[name].write_bytes(data)
    return paths


@pytest.mark.parametrize(("names", "options", "status"), [
    (["clean"], [], 0), (["warning"], [], 0), (["warning"], ["--strict"], 1),
    (["clean", "error"], [], 1), (["clean"], ["--strict"], 0)],
    ids=["clean", "warning", "warning-strict", "error", "clean-strict"])
def test_exit_status(files, capsys, names, options, status):
    assert run_cli(capsys, *[files[n] for n in names], *options)[0] == status


def test_text_output_is_one_line_a_finding(files, capsys):
    status, out = run_cli(capsys, files["warning"], files["error"])
    assert status == 1
    assert out.splitlines() == [
        f"{files['warning']}:1:1: presentWeather: warning: code figure 300 is not defined in "
        "code table 020003 [code-figure]",
        f"{files['error']}:1:0: typicalMonth: error: typicalMonth 13 is outside 1 to 12 "
        "[typical-date]",
    ]


def test_json_output_is_json_lines(files, capsys):
    status, out = run_cli(capsys, files["error"], "--json")
    assert status == 1
    assert [json.loads(line) for line in out.splitlines()] == [
        {"file": str(files["error"]), "message": 1, "subset": 0, "key": "typicalMonth",
         "level": "error", "rule": "typical-date", "text": "typicalMonth 13 is outside 1 to 12"}]


def test_encode_validates_what_it_writes(tmp_path, capsys):
    source = tmp_path / "obs.csv"
    source.write_text("presentWeather\n300\n")
    out = tmp_path / "obs.bufr"
    args = ["encode", str(source), "--template", "020003", "-o", str(out), "--no-progress",
            "--set", f"masterTablesVersionNumber={VERSION}"]
    assert cli.main(args) == 0
    err = capsys.readouterr().err
    assert f"quorvel: {out}:1:1: presentWeather: warning: code figure 300" in err
    assert cli.main([*args, "--no-validate"]) == 0
    assert "code figure" not in capsys.readouterr().err


@pytest.mark.parametrize("data", [b"", b"no message here", b"BUFR\x00"],
                         ids=["empty", "text", "cut-marker"])
def test_a_source_without_a_message_is_an_error(data):
    [found] = quorvel.validate(data)
    assert (found.message, found.level, found.rule) == (
        0 if b"BUFR" not in data else 1, "error", "structure")


def test_table_versions_that_are_not_available_are_reported():
    data = message([1003], [(1, 3)], master_version=250, local_version=7, centre=222)
    assert [(f.key, f.level, f.rule) for f in quorvel.validate(data)] == [
        ("masterTablesVersionNumber", "warning", "table-version"),
        ("localTablesVersionNumber", "warning", "local-tables")]

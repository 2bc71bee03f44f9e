"""Flag-table meanings of every flag value in the corpus, against the tables themselves.

WMO numbers the bits of a flag table from 1 at the most significant end of the field, so the
value 4 of a 7-bit field is bit 5; a value means every bit it sets, and all bits set is a
missing value. The meanings are checked against the table files read here by the test, not
through quorvel: the ecCodes codetables of the master version a message decodes with (2 to 39),
and WMO's CodeFlag CSV for version 45, which the bundled tables carry for newer messages.
"""

from __future__ import annotations

import csv
import json
from collections import defaultdict
from functools import cache
from pathlib import Path

import pyarrow.compute as pc
import pytest

import quorvel
from conftest import DEFINITIONS, WMO_TABLES, require

NEWEST_WMO = 45


def bit_texts_eccodes(version: int, code: int) -> dict[int, str] | None:
    path = DEFINITIONS / "bufr" / "tables" / "0" / "wmo" / str(version) / "codetables"
    path = path / f"{code}.table"
    if not path.exists():
        return None
    texts = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        words = line.split()
        if len(words) >= 3 and words[0].isdigit():
            texts[int(words[0])] = " ".join(words[2:])
    return texts


@cache
def codeflag_45() -> dict[int, dict[int, str]]:
    """Bit texts by element; ranges ("14-30") and "All 31" rows are notes, not bits."""
    tables: dict[int, dict[int, str]] = defaultdict(dict)
    for path in sorted((WMO_TABLES / "codeflag").glob("BUFRCREX_CodeFlag_en_*.csv")):
        with path.open(encoding="utf-8-sig", newline="") as handle:
            for row in csv.DictReader(handle):
                figure = row["CodeFigure"].strip()
                names = [row[k] for k in ("EntryName_en", "EntryName_sub1_en",
                                          "EntryName_sub2_en") if row[k].strip()]
                if figure.isdigit() and names:
                    tables[int(row["FXY"])][int(figure)] = " ".join(names[0].split())
    return tables


def expected_meaning(bits: dict[int, str], width: int, value: float | None) -> str | None:
    if value is None:
        return None  # all bits set: missing, whatever the table lists
    raw = int(value)
    # Older ecCodes tables list the missing value (all bits set) as the last bit.
    bits = {bit: text for bit, text in bits.items()
            if not (bit == width and "missing" in text.lower())}
    texts = [bits.get(bit, f"bit {bit}: not defined")
             for bit in range(1, width + 1) if raw >> (width - bit) & 1]
    return "; ".join(texts) or None


def flag_values(path: Path) -> list[tuple[int, int, int, float | None, str | None]]:
    """(master version used, code, width, value, meaning) of each distinct flag value of a
    file, for WMO elements (local ones, X 48 or more or Y 192 or more, have no WMO table)."""
    table = quorvel.read_table(path, details=True)
    flags = pc.match_substring(pc.utf8_lower(table.column("unit").cast("string")), "flag table")
    table = table.filter(flags).select(["message", "descriptor", "value", "meaning"])
    if table.num_rows == 0:
        return []
    headers = {m.index: m for m in quorvel.read(path, decode=False)}
    found = set()
    for message, code, value, meaning in zip(*(c.to_pylist() for c in table.columns)):
        if (code // 1000) % 100 >= 48 or code % 1000 >= 192:
            continue
        read = headers[message]
        width = read.tables.get_element(code).width
        found.add((read.header.master_tables_version_used, code, width, value, meaning))
    return sorted(found, key=json.dumps)


@pytest.mark.slow
def test_every_flag_value_of_the_corpus_means_the_bits_it_sets(corpus_files: list[Path]):
    require(DEFINITIONS, "the ecCodes definitions tree")
    require(WMO_TABLES, "the WMO BUFR4 CSV tables")
    wrong: list[str] = []
    checked: set[tuple[int, float | None]] = set()
    several_bits = 0
    for path in corpus_files:
        for version, code, width, value, meaning in flag_values(path):
            if version >= NEWEST_WMO:
                bits = codeflag_45().get(code)
            else:
                bits = bit_texts_eccodes(version, code)
            if not bits:
                continue  # no table, or one without texts (ecCodes' 031031 before version 38)
            checked.add((code, value))
            several_bits += value is not None and bin(int(value)).count("1") > 1
            want = expected_meaning(bits, width, value)
            if meaning != want:
                wrong.append(f"{path.name}: {code:06} = {value} (version {version}): "
                             f"{meaning!r}, not {want!r}")
    assert not wrong, "\n".join(wrong[:20]) + f"\n({len(wrong)} in all)"
    # The corpus holds wide flag fields and values of several bits: the test covers them.
    assert {8001, 8042} <= {code for code, _ in checked}
    assert several_bits > 0


@pytest.mark.parametrize(
    ("code", "width", "value", "meaning"),
    [
        (8001, 7, 4, "Significant level, temperature and/or relative humidity"),
        (8001, 7, 32, "Standard level"),
        (8001, 7, 96, "Surface; Standard level"),
        (8001, 7, 1, "bit 7: not defined"),
        (8042, 18, 65536, "Standard level"),
        (8042, 18, None, None),
    ],
)
def test_codeflag_45_reference(code: int, width: int, value: float | None, meaning: str | None):
    # The reference itself, on the values users reported: a TEMP's 008001 = 4 is not
    # "maximum wind level", and 008042 = 65536 is bit 2.
    require(WMO_TABLES, "the WMO BUFR4 CSV tables")
    assert expected_meaning(codeflag_45()[code], width, value) == meaning


TEMP = Path(__file__).resolve().parents[2] / "examples" / "temp-16113.bufr4"


@pytest.mark.parametrize(
    ("value", "meaning"),
    [
        (65536, "STANDARD LEVEL"),
        (8, "LEVEL DETERMINED BY REGIONAL DECISION"),
        (12288, "SIGNIFICANT TEMPERATURE LEVEL; SIGNIFICANT HUMIDITY LEVEL"),
    ],
)
def test_the_example_temp_gives_one_meaning_everywhere(capsys, value: int, meaning: str):
    # 008042 has 18 bits: 65536 is bit 2, 8 is bit 15, 12288 bits 5 and 6.
    records = {r.meaning for m in quorvel.read(TEMP) for s in m.records for r in s
               if r.descriptor == 8042 and r.value == value}
    assert records == {meaning}
    table = quorvel.read_table(TEMP)
    rows = table.filter(pc.and_(pc.equal(table.column("descriptor"), 8042),
                                pc.equal(table.column("value"), value)))
    assert set(rows.column("meaning").to_pylist()) == {meaning}
    from quorvel import cli

    assert cli.main(["dump", "--no-progress", str(TEMP)]) == 0
    lines = [line for line in capsys.readouterr().out.splitlines()
             if line.startswith("008042") and f" {value} " in line]
    assert lines and all(meaning in line for line in lines)

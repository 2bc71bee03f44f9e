"""Regenerate the BUFR tables that the package carries (src/quorvel/tables/).

    PYTHONPATH=build/dev/python python3 scripts/make_tables.py \
        [--definitions /usr/share/eccodes/definitions] [--wmo ../shared/tables/wmo-bufr4]

Sources: every master table version (2 to 39 in Debian's) and the local tables of an ecCodes
definitions tree, and the newest master version from WMO's BUFR4 CSV release (Table B, Table D
and CodeFlag).
Each tree is read with the package's own loaders (TableSet.from_eccodes, from_bufr4_45), so the
bundled records are exactly those a read of the tree gives.

The output, bufr_tables.bin, stores each distinct Table B record, Table D record and code table
entry once, with a 64-bit mask of the table sets (a master version or a local table directory)
it belongs to. Layout, little-endian throughout:

    "QVTB"  u32 format (1)  u32 index octets  index (UTF-8 JSON)  padding to 8 octets
    u32 set count, string octets, element count, sequence count, member count, entry count
    strings     UTF-8 texts, each referred to as (u32 offset, u32 length)
    elements    u64 mask, u32 code, 4 texts (abbreviation, type, name, unit),
                i32 scale, i64 reference, u32 width, u32 0                       (64 octets)
    sequences   u64 mask, u32 code, u32 first member, u32 member count, u32 0   (24 octets)
    members     u32 codes
    entries     u64 mask, u64 figure, u32 code, 2 × u32 meaning text, u32 0      (32 octets)

Records of each kind are sorted by code. The JSON index maps master versions and local table
keys ("{local version directory}/{centre}/{sub-centre}") to set numbers and names the sources.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import re
import shutil
import struct
import sys
import tempfile
from pathlib import Path

from quorvel import TableSet

REPO = Path(__file__).resolve().parents[1]
OUT = REPO / "src" / "quorvel" / "tables" / "bufr_tables.bin"
FORMAT = 1
MAX_SETS = 64

Element = tuple  # (code, abbreviation, type, name, unit, scale, reference, width)


def table_codes(f: int) -> range:
    return range(f * 100000, f * 100000 + 100000)


def read_set(tables: TableSet, codetable_files: list[Path], meanings: dict[int, dict[int, str]]
             | None = None) -> tuple[dict[int, Element], dict[int, tuple[int, ...]],
                                     dict[int, dict[int, str]]]:
    """Every element, sequence and code meaning of a loaded set, by code."""
    elements: dict[int, Element] = {}
    for code in table_codes(0):
        e = tables.get_element(code)
        if e is not None:
            elements[code] = (code, e.abbreviation, e.element_type, e.name, e.unit, e.scale,
                              e.reference, e.width)
    sequences: dict[int, tuple[int, ...]] = {}
    for code in table_codes(3):
        s = tables.get_sequence(code)
        if s is not None:
            sequences[code] = tuple(s.members)
    if meanings is not None:
        return elements, sequences, meanings
    tables_by_code: dict[int, dict[int, str]] = {}
    for path in codetable_files:
        code = int(path.stem)
        figures = {}
        for line in path.read_text(encoding="utf-8").splitlines():
            words = line.split()
            if len(words) < 3 or words[0].startswith("#"):
                continue
            figure = int(words[0].lstrip("+"))
            meaning = tables.get_meaning(code, figure)
            if meaning is not None:
                figures[figure] = meaning
        if figures:
            tables_by_code[code] = figures
    return elements, sequences, tables_by_code


def eccodes_dir(directory: Path) -> tuple:
    return read_set(TableSet.from_eccodes(str(directory)),
                    sorted((directory / "codetables").glob("*.table")))


def local_dir(directory: Path) -> tuple:
    """A local table directory, which may lack element.table or sequence.def."""
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        for name in ("element.table", "sequence.def"):
            if (directory / name).is_file():
                shutil.copy(directory / name, work / name)
            else:
                (work / name).write_text("")
        if (directory / "codetables").is_dir():
            shutil.copytree(directory / "codetables", work / "codetables")
        return eccodes_dir(work)


def single_spaced(text: str) -> str:
    return " ".join(text.split())


def wmo_release(directory: Path, keys: dict[int, Element]) -> tuple:
    """WMO's CSV release; ecCodes keys and types come from the newest tree version."""
    elements, sequences, _ = read_set(TableSet.from_bufr4_45(str(directory)), [], {})
    for code, element in list(elements.items()):
        known = keys.get(code)
        if known is not None:
            elements[code] = (code, known[1], known[2]) + element[3:]
    meanings: dict[int, dict[int, str]] = {}
    for path in sorted((directory / "codeflag").glob("BUFRCREX_CodeFlag_en_*.csv")):
        with path.open(encoding="utf-8-sig", newline="") as handle:
            for row in csv.DictReader(handle):
                figure = row["CodeFigure"].strip()
                if not figure.isdigit():
                    continue  # ranges ("10-14") and "All 16" are notes, not code figures
                name = next((row[k] for k in ("EntryName_en", "EntryName_sub1_en",
                                              "EntryName_sub2_en") if row[k].strip()), "")
                if name:
                    meanings.setdefault(int(row["FXY"]), {})[int(figure)] = single_spaced(name)
    return elements, sequences, meanings


def local_sets(tree: Path) -> dict[str, Path]:
    """Local table keys by the real directory that holds them (sub-centres may be links)."""
    found: dict[str, Path] = {}
    root = tree / "bufr" / "tables" / "0" / "local"
    for version in sorted(os.listdir(root)):
        for centre in sorted(os.listdir(root / version)):
            for sub in sorted(os.listdir(root / version / centre)):
                place = (root / version / centre / sub).resolve()
                if any((place / n).exists() for n in ("element.table", "sequence.def",
                                                      "codetables")):
                    found[f"{version}/{centre}/{sub}"] = place
    return found


def wmo_version(directory: Path) -> int:
    text = (directory / "SOURCE.md").read_text(encoding="utf-8")
    match = re.search(r"\btag v(\d+)\b", text)
    if match is None:
        sys.exit(f"cannot find the release tag (v<N>) in {directory / 'SOURCE.md'}")
    return int(match.group(1))


class Strings:
    def __init__(self) -> None:
        self.data = bytearray()
        self.at: dict[str, tuple[int, int]] = {}

    def __call__(self, text: str) -> tuple[int, int]:
        found = self.at.get(text)
        if found is None:
            raw = text.encode("utf-8")
            found = (len(self.data), len(raw))
            self.data += raw
            self.at[text] = found
        return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--definitions", type=Path, default=Path("/usr/share/eccodes/definitions"))
    parser.add_argument("--wmo", type=Path, default=REPO.parent / "shared" / "tables" / "wmo-bufr4")
    parser.add_argument("--out", type=Path, default=OUT)
    args = parser.parse_args()

    masters = args.definitions / "bufr" / "tables" / "0" / "wmo"
    sets: list[tuple] = []
    index: dict = {"format": FORMAT, "master": {}, "local": {}}
    # Edition 4 starts with master version 13, but messages stamped with older versions exist,
    # and decode with the tables they name.
    tree_versions = sorted(int(p.name) for p in masters.iterdir() if p.name.isdigit())
    for version in tree_versions:
        index["master"][str(version)] = len(sets)
        sets.append(eccodes_dir(masters / str(version)))
    latest = wmo_version(args.wmo)
    index["master"][str(latest)] = len(sets)
    if latest <= tree_versions[-1]:
        sys.exit(f"the WMO release v{latest} is not newer than the tree's version "
                 f"{tree_versions[-1]}")
    sets.append(wmo_release(args.wmo, sets[-1][0]))
    by_place: dict[Path, int | None] = {}
    for key, place in local_sets(args.definitions).items():
        if place not in by_place:
            try:
                loaded = local_dir(place)
            except ValueError as error:
                # The tree's own reader refuses it too: a message naming it decodes with its
                # master version alone, unless it uses a local descriptor.
                print(f"skipped local tables {place}: {error}", file=sys.stderr)
                by_place[place] = None
                continue
            by_place[place] = len(sets)
            sets.append(loaded)
        if by_place[place] is not None:
            index["local"][key] = by_place[place]
    if len(sets) > MAX_SETS:
        sys.exit(f"{len(sets)} table sets do not fit a {MAX_SETS}-bit mask")
    index["sources"] = {
        "eccodes": f"ecCodes definitions ({args.definitions}), master versions "
                   f"{tree_versions[0]}-{tree_versions[-1]} and local tables",
        "wmo": f"WMO BUFR4 CSV release v{latest}",
    }

    # Each distinct record once, with the mask of the sets that hold it.
    element_masks: dict[Element, int] = {}
    sequence_masks: dict[tuple[int, tuple[int, ...]], int] = {}
    entry_masks: dict[tuple[int, int, str], int] = {}
    for number, (elements, sequences, meanings) in enumerate(sets):
        bit = 1 << number
        for element in elements.values():
            element_masks[element] = element_masks.get(element, 0) | bit
        for code, members in sequences.items():
            sequence_masks[(code, members)] = sequence_masks.get((code, members), 0) | bit
        for code, figures in meanings.items():
            for figure, meaning in figures.items():
                key = (code, figure, meaning)
                entry_masks[key] = entry_masks.get(key, 0) | bit

    strings = Strings()
    element_blob = bytearray()
    for element, mask in sorted(element_masks.items(), key=lambda item: item[0]):
        code, abbreviation, kind, name, unit, scale, reference, width = element
        texts = [n for t in (abbreviation, kind, name, unit) for n in strings(t)]
        element_blob += struct.pack("<QI8IiqII", mask, code, *texts, scale, reference, width, 0)
    sequence_blob = bytearray()
    members = bytearray()
    member_count = 0
    for (code, codes), mask in sorted(sequence_masks.items()):
        sequence_blob += struct.pack("<QIIII", mask, code, member_count, len(codes), 0)
        members += struct.pack(f"<{len(codes)}I", *codes)
        member_count += len(codes)
    entry_blob = bytearray()
    for (code, figure, meaning), mask in sorted(entry_masks.items()):
        entry_blob += struct.pack("<QQIIII", mask, figure, code, *strings(meaning), 0)

    index_text = json.dumps(index, sort_keys=True).encode("utf-8")
    head = b"QVTB" + struct.pack("<II", FORMAT, len(index_text)) + index_text
    head += b"\0" * (-len(head) % 8)
    counts = struct.pack("<6I", len(sets), len(strings.data), len(element_masks),
                         len(sequence_masks), member_count, len(entry_masks))
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_bytes(head + counts + strings.data + element_blob + sequence_blob + members
                         + entry_blob)
    print(f"{args.out}: {args.out.stat().st_size / 1e6:.2f} MB, {len(sets)} sets, "
          f"{len(element_masks)} elements, {len(sequence_masks)} sequences, "
          f"{len(entry_masks)} code table entries, {len(strings.data)} octets of text")


if __name__ == "__main__":
    main()

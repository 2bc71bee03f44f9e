"""`quorvel tables`: the Table A, B and D entries that files carry in their table messages."""

from __future__ import annotations

import argparse
import csv

from quorvel._quorvel import TableSet, _in_file_entries
from quorvel.cli._common import (
    _line,
    _Run,
    _start_progress,
    _table_cache,
    _undecoded,
    add_common,
    add_files,
    add_tables,
)


def add_to(commands: argparse._SubParsersAction) -> None:
    carried = commands.add_parser(
        "tables",
        description="Prints the entries that the table messages (data category 11) of each "
        "file define, with their mnemonics, as NCEP's BUFR and PREPBUFR files carry them; "
        "where table messages define an entry again, the later definition is shown.")
    add_files(carried)
    carried.add_argument("--csv", action="store_true",
                         help="one CSV row per entry: file, table, code, mnemonic, "
                         "description, unit, scale, reference, width, members")
    add_tables(carried)
    add_common(carried)
    carried.set_defaults(run_command=command)


_TABLE_COLUMNS = ("file", "table", "code", "mnemonic", "description", "unit", "scale",
                  "reference", "width", "members")


def command(run: _Run, args: argparse.Namespace) -> None:
    names: list[str] = args.files
    sizes = _start_progress(run, names, args.no_progress)
    cache = _table_cache(run, args)
    if cache is None:
        return
    writer = csv.writer(run.out, lineterminator="\n") if args.csv else None
    if writer is not None:
        writer.writerow(_TABLE_COLUMNS)
    layers: dict[str, list[TableSet]] = {name: [] for name in names}
    for name, message in _undecoded(run, names, sizes, cache):
        if message.in_file_tables is not None:
            layers[name].append(message.in_file_tables)
    for name in names:
        if not layers[name]:
            continue
        table_a, elements, sequences = _in_file_entries(
            TableSet.merged(list(reversed(layers[name]))))
        rows = [("A", f"{n:03}", m, d, "", "", "", "", "") for n, m, d in table_a]
        rows += [("B", f"{c:06}", m, d, u, str(s), str(r), str(w), "")
                 for c, m, d, u, s, r, w in elements]
        rows += [("D", f"{c:06}", m, d, "", "", "", "", " ".join(f"{x:06}" for x in members))
                 for c, m, d, members in sequences]
        if writer is not None:
            writer.writerows((name, *row) for row in rows)
        else:
            _tables_text(run, name if len(names) > 1 else None, rows)


def _tables_text(run: _Run, name: str | None,
                 rows: list[tuple[str, str, str, str, str, str, str, str, str]]) -> None:
    if name is not None:
        run.write(f"{name}\n")
    headings = {"A": ("number", "mnemonic", "description"),
                "B": ("code", "mnemonic", "scale", "reference", "width", "unit", "description"),
                "D": ("code", "mnemonic", "description", "members")}
    for table, heading in headings.items():
        cells = []
        for kind, code, mnemonic, description, unit, scale, reference, width, members in rows:
            if kind != table:
                continue
            cells.append({"A": [code, mnemonic, description],
                          "B": [code, mnemonic, scale, reference, width, unit, description],
                          "D": [code, mnemonic, description, members]}[table])
        if not cells:
            continue
        run.write(f"Table {table}\n")
        widths = [max(len(c[i]) for c in [list(heading), *cells]) for i in range(len(heading))]
        for line in [list(heading), *cells]:
            run.write("  " + _line(line, widths))

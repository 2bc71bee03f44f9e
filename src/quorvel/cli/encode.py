"""`quorvel encode`: observations in CSV, Parquet or JSON Lines files, one a row, written as
BUFR messages of a template through encode_table."""

from __future__ import annotations

import argparse
import os
import re
import sys
from collections.abc import Sequence
from typing import Any, NamedTuple

from quorvel import _keys
from quorvel._errors import UnknownKeyError
from quorvel.cli._common import (
    EXIT_DATA,
    EXIT_USAGE,
    _plural,
    _Progress,
    _Run,
    _same_file,
    _start_progress,
    _table_cache,
    add_common,
    add_tables,
)
from quorvel.cli.copy import add_output
from quorvel.cli.set import _changes

# Rows encoded in one call: a multiple of the rows per message, so that the messages are the
# ones a single call would make, and small enough for the progress bar to move.
_BLOCK_ROWS = 10000

_KINDS = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet", ".jsonl": "json",
          ".ndjson": "json", ".json": "json"}

# encode_table names the failing row of the table it was given, counted from 0. Patterns are
# compiled on first use (re caches them), not when the command line starts.
_ROW = r"(?s)(?:cannot encode: )?row (\d+)(.*)"
_WRONG_KIND = r"(?s)row \d+, column '(.*)': .* is not a (number|text)"


class _Bad(NamedTuple):
    """A row left out (of all the inputs, from 0) and why."""

    row: int
    reason: str


def add_to(commands: argparse._SubParsersAction) -> None:
    encode = commands.add_parser(
        "encode",
        description="Writes the rows of the files (CSV, Parquet or JSON Lines, by suffix: .csv, "
        ".parquet or .pq, .jsonl, .ndjson or .json), one observation a row, as BUFR messages "
        "of the template to OUT. Several files are read as one table and must have the same "
        "columns. Columns are named by element keys of the template: airTemperature, "
        "#2#cloudAmount (the second), 012101; a column that names none is a usage error. "
        "Empty cells are missing values. Delayed replication counts come from the factor's "
        "own key as a column (delayedDescriptorReplicationFactor, #1#031001, ...) or, in "
        "Parquet and JSON Lines, from list cells, as quorvel.encode_table takes them. Rows "
        "are counted from 1 in each file, a CSV's header line not counted. OUT is written "
        "only when every row was: the first bad value stops the run (exit status 1) and "
        "leaves no file, unless --errors=skip. With --mapping, a csv2bufr mapping file names "
        "the columns, header keys, template and CSV layout instead.")
    encode.add_argument("files", nargs="+", metavar="INPUT",
                        help="a CSV, Parquet or JSON Lines file")
    add_output(encode)
    encode.add_argument("--template", metavar="DESCRIPTORS",
                        help="the descriptors of every message, separated by commas "
                        "(301150,307080); with --mapping, its unexpandedDescriptors by default")
    encode.add_argument("--mapping", metavar="FILE",
                        help="a csv2bufr JSON mapping: element keys fed from columns or "
                        "constants (with valid_min, valid_max, scale and offset), header keys, "
                        "static delayed replication counts, and the CSV's delimiter, quoting "
                        "and header rows; -s and --template override what it gives")
    encode.add_argument("-s", "--set", dest="changes", action="append", default=[],
                        metavar="KEY=VALUE[,KEY=VALUE]", type=_changes,
                        help="header keys, as quorvel set -s takes them (bufrHeaderCentre=98, "
                        "dataCategory=0, typicalDate=20250101, masterTablesVersionNumber=39); "
                        "without a typical date or time each message takes its first row's")
    encode.add_argument("--subsets", default=0, type=_subsets, metavar="N|all",
                        help="rows a message: 1 (the default, or the mapping's "
                        "numberOfSubsets) to 65535, or all (one message, split every 65535 "
                        "rows)")
    encode.add_argument("--compressed", action="store_true",
                        help="write compressed messages (their rows must agree on every "
                        "delayed replication count)")
    encode.add_argument("--errors", choices=("raise", "skip"), default="raise",
                        help="raise (the default): stop at the first bad value; skip: write "
                        "the good rows, list the bad ones on standard error at the end and "
                        "exit with status 1 if there were any")
    encode.add_argument("--no-validate", action="store_true",
                        help="do not check the messages written as quorvel validate does "
                        "(by default its findings go to standard error, and an error among "
                        "them makes the exit status 1)")
    add_tables(encode)
    add_common(encode)
    encode.set_defaults(run_command=command)


def _subsets(text: str) -> int | None:
    from quorvel._encode import MAX_SUBSETS

    if text == "all":
        return None
    try:
        number = int(text)
    except ValueError:
        number = 0
    if not 1 <= number <= MAX_SUBSETS:
        raise argparse.ArgumentTypeError(f"expected all or a whole number from 1 to "
                                         f"{MAX_SUBSETS}, not {text!r}")
    return number


class _Rows:
    """The rows of every input as one table, and where each came from."""

    def __init__(self, table: Any, names: Sequence[str], starts: Sequence[int]) -> None:
        self.table = table
        self.names = names
        self.starts = starts

    def where(self, row: int, between: str = ": ") -> str:
        """The file and row (from 1) of row `row` of the table (from 0)."""
        import bisect

        file = bisect.bisect_right(self.starts, row) - 1
        return f"{self.names[file]}{between}row {row - self.starts[file] + 1}"


def _read(name: str, mapping: Any) -> Any:
    import pyarrow.csv
    import pyarrow.json
    import pyarrow.parquet

    kind = _KINDS.get(os.path.splitext(name)[1].lower())
    if kind is None:
        raise ValueError("not a CSV, Parquet or JSON Lines file (by its suffix: .csv, "
                         ".parquet, .pq, .jsonl, .ndjson, .json)")
    if kind == "csv" and mapping is not None:
        from quorvel._mapping import read_csv

        return read_csv(mapping, name)
    if kind == "csv":
        # An empty cell is a missing value, in a column of texts too.
        options = pyarrow.csv.ConvertOptions(strings_can_be_null=True)
        return pyarrow.csv.read_csv(name, convert_options=options)
    if kind == "parquet":
        return pyarrow.parquet.read_table(name)
    return pyarrow.json.read_json(name)


def _inputs(run: _Run, names: Sequence[str], sizes: Sequence[int],
            mapping: Any) -> _Rows | None:
    import pyarrow as pa

    tables = []
    for name in names:
        try:
            table = _read(name, mapping)
        except OSError as error:
            run.fail(EXIT_USAGE, name, getattr(error, "strerror", None) or str(error))
            return None
        except (ValueError, pa.ArrowException) as error:
            run.fail(EXIT_USAGE, name, str(error))
            return None
        if tables and set(table.column_names) != set(tables[0].column_names):
            run.fail(EXIT_USAGE, name, f"its columns ({', '.join(table.column_names)}) are not "
                     f"those of {names[0]} ({', '.join(tables[0].column_names)})")
            return None
        tables.append(table.select(tables[0].column_names) if tables else table)
        if run.progress is not None:
            run.progress.finish_file(sizes[len(tables) - 1])
            run.progress.start_file(len(tables) + 1)
            run.progress.advance(0)
    starts = [0]
    for table in tables[:-1]:
        starts.append(starts[-1] + table.num_rows)
    try:
        # A column of whole numbers in one CSV and of fractions in another is one of floats;
        # one that a file holds as texts is texts in all (encode_table then finds the cells
        # that are not numbers, or the texts of a text element).
        for name in tables[0].column_names:
            kinds = {table.schema.field(name).type for table in tables}
            if len(kinds) > 1 and any(pa.types.is_string(kind) for kind in kinds):
                tables = [table.set_column(table.column_names.index(name), name,
                                           table.column(name).cast(pa.string()))
                          for table in tables]
        joined = pa.concat_tables(tables, promote_options="permissive")
    except pa.ArrowException as error:
        run.fail(EXIT_USAGE, None, f"the inputs cannot be read as one table: {error}")
        return None
    return _Rows(joined.combine_chunks(), names, starts)


def _retyped(columns: dict[str, Any], rows: _Rows, text: str) -> bool:
    """Reads the column that `text` finds of the wrong kind as the other kind; False when there
    is none. pyarrow reads a CSV column of numbers with one cell that is not as texts, and one
    of station names that all are digits as numbers: retyped, the bad cell shows where it is."""
    import numpy as np
    import pyarrow as pa

    found = re.fullmatch(_WRONG_KIND, text)
    if found is None or found.group(1) not in columns:
        return False
    name, wanted = found.groups()
    kind = getattr(columns[name], "type", None)
    if kind is None:
        return False
    if wanted == "number" and pa.types.is_string(kind):
        # pyarrow holds no column of numbers and texts; encode_table reads a NumPy array of
        # objects cell by cell, and names the first text.
        cells = [_number(cell) for cell in columns[name].to_pylist()]
        columns[name] = np.array(cells, dtype=object)
        return True
    if wanted == "text" and (pa.types.is_integer(kind) or pa.types.is_floating(kind)):
        columns[name] = _texts(rows, name)
        return True
    return False


def _texts(rows: _Rows, name: str) -> Any:
    """Column `name` read as texts: again from the CSV files, so that "0123" keeps its zero,
    and cast to texts from the others."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv

    column = rows.table.column(name)
    ends = [*rows.starts[1:], rows.table.num_rows]
    pieces = []
    for file, start, end in zip(rows.names, rows.starts, ends):
        if _KINDS.get(os.path.splitext(file)[1].lower()) == "csv":
            options = pyarrow.csv.ConvertOptions(include_columns=[name],
                                                 column_types={name: pa.string()},
                                                 strings_can_be_null=True)
            pieces.extend(pyarrow.csv.read_csv(file, convert_options=options).column(0).chunks)
        else:
            pieces.extend(pc.cast(column.slice(start, end - start), pa.string()).chunks)
    return pa.chunked_array(pieces, type=pa.string())


def _number(cell: str | None) -> float | str | None:
    if cell is None:
        return None
    try:
        return float(cell)
    except ValueError:
        return cell


def _take(columns: dict[str, Any], rows: Any) -> dict[str, Any]:
    """The cells of `rows` (a NumPy array of row numbers) of every column."""
    import numpy as np

    if len(rows) and int(rows[-1]) - int(rows[0]) + 1 == len(rows):
        # A block of consecutive rows (every block but those with bad rows left out): a slice
        # of each column, which copies nothing.
        start, end = int(rows[0]), int(rows[-1]) + 1
        return {name: column[start:end] if isinstance(column, np.ndarray)
                else column.slice(start, end - start) for name, column in columns.items()}
    return {name: column[rows] if isinstance(column, np.ndarray) else column.take(rows)
            for name, column in columns.items()}


class _Encoder:
    """encode_table over sets of rows with the command's template, header and options."""

    def __init__(self, args: argparse.Namespace, header: dict[str, int], tables: Any,
                 rows: _Rows, mapping: Any) -> None:
        self.args = args
        self.header = header
        self.tables = tables
        self.rows = rows
        self.mapping = mapping
        self.columns = {name: rows.table.column(name) for name in rows.table.column_names}
        # What the mapping left missing: columns it names that the inputs lack, and values
        # outside its valid ranges.
        self.absent: list[str] = []
        self.invalid = 0
        self.counting = True

    def encode(self, rows: Any) -> list[bytes]:
        """The messages of `rows`; raises ValueError naming the row of the input for a bad
        value (as _RowError), and ValueError, TypeError or UnknownKeyError for the rest."""
        from quorvel._encode import _encode

        while True:
            try:
                messages, applied = _encode(_take(self.columns, rows), self.args.template,
                                            self.header, self.args.subsets,
                                            self.args.compressed, "raise", self.tables,
                                            self.mapping)
                if applied is not None and self.counting:
                    self.absent.extend(n for n in applied.absent if n not in self.absent)
                    self.invalid += applied.invalid
                return messages
            except ValueError as error:
                text = str(error)
                if _retyped(self.columns, self.rows, text):
                    continue
                found = re.fullmatch(_ROW, text)
                if found is None:
                    raise
                # Other rows the text names ("where row 0's runs 2") are of this call too.
                rest = re.sub(r"\brow (\d+)", lambda other: self.rows.where(
                    int(rows[int(other.group(1))]), " "), found.group(2).lstrip(",: "))
                raise _RowError(int(rows[int(found.group(1))]), rest) from None


    def bad_rows(self, rows: Any) -> list[_Bad]:
        """The rows of `rows` that fail. A failure splits the rows at the one it names and
        both sides are tried again: encode_table stops at the first bad value, in the order
        of the rows for the most part, so each row is encoded about twice and each bad one
        costs one more call, rather than every row again for every bad one."""
        found = []
        parts = [rows]
        # The good rows are encoded again together: what they leave missing is counted then.
        self.counting = False
        while parts:
            part = parts.pop()
            if len(part) == 0:
                continue
            try:
                self.encode(part)
            except _RowError as error:
                found.append(_Bad(error.row, error.text))
                at = int((part == error.row).argmax())
                parts.extend((part[at + 1:], part[:at]))
        self.counting = True
        return found


class _RowError(ValueError):
    """A bad value of row `row` (of all the inputs, from 0); `text` names its column, the
    value and what the element can hold."""

    def __init__(self, row: int, text: str) -> None:
        super().__init__(text)
        self.row = row
        self.text = text


def _header(run: _Run, args: argparse.Namespace) -> dict[str, int] | None:
    header = {}
    for change in (change for group in args.changes for change in group):
        if change.number is None:
            error = _keys.unknown_key(change.key, _keys.HEADER_KEYS, "header key")
            run.fail(EXIT_USAGE, None, f"--set {change.key}: {error}")
            return None
        header[change.key] = change.number
    return header


def command(run: _Run, args: argparse.Namespace) -> None:
    import numpy as np

    from quorvel._encode import MAX_SUBSETS

    names: list[str] = args.files
    output: str = args.output
    if output != "-" and _same_file(output, names):
        run.fail(EXIT_USAGE, None, f"the output {output} is one of the input files")
        return
    header = _header(run, args)
    if header is None:
        return
    mapping = None
    if args.mapping is not None:
        from quorvel._mapping import MappingError, load_mapping

        try:
            mapping = load_mapping(args.mapping)
        except MappingError as error:
            run.fail(EXIT_USAGE, None, str(error))
            return
    if args.template is None and (mapping is None or mapping.template is None):
        run.fail(EXIT_USAGE, None, "give --template, or a --mapping with unexpandedDescriptors")
        return
    if args.subsets == 0:
        from quorvel._mapping import header_plan

        given = header_plan(mapping).subsets if mapping is not None else None
        args.subsets = given or 1
    elif args.subsets is None:
        # all: encode_table's None would be the mapping's numberOfSubsets.
        args.subsets = MAX_SUBSETS
    given = args.tables_dir or args.definitions or args.wmo_tables or args.system_tables
    tables = _table_cache(run, args) if given else None
    if given and tables is None:
        return
    sizes = _start_progress(run, names, args.no_progress)
    rows = _inputs(run, names, sizes, mapping)
    if rows is None:
        return
    assert run.progress is not None
    total = rows.table.num_rows
    # The files are read; the bar goes on over the rows encoded.
    run.progress.hide()
    run.progress = _Progress(run.err, total, 1, run.progress.enabled)
    encoder = _Encoder(args, header, tables, rows, mapping)
    per_message = args.subsets or MAX_SUBSETS
    block = max(_BLOCK_ROWS // per_message, 1) * per_message
    messages: list[bytes] = []
    bad: list[_Bad] = []
    try:
        for start in range(0, total, block):
            chosen = np.arange(start, min(start + block, total))
            while True:
                try:
                    messages.extend(encoder.encode(chosen))
                    break
                except _RowError as error:
                    if args.errors == "raise":
                        run.fail(EXIT_DATA, rows.where(error.row), error.text)
                        return
                    # The bad rows are left out and the rest encoded again, so that the good
                    # rows of a block still make messages of --subsets rows. A row that fails
                    # only beside others (a compressed message's subsets disagreeing on a
                    # replication count) is not found alone: leave out the one named.
                    found = encoder.bad_rows(chosen) or [_Bad(error.row, error.text)]
                    bad.extend(found)
                    chosen = np.setdiff1d(chosen, [row.row for row in found])
                    if len(chosen) == 0:
                        break
            run.progress.advance(min(start + block, total))
    except UnknownKeyError as error:
        run.fail(EXIT_USAGE, None, str(error))
        return
    except (ValueError, TypeError) as error:
        run.fail(EXIT_USAGE, None, str(error))
        return
    run.progress.hide()
    if not _write(run, output, messages):
        return
    if total == 0:
        run.note(f"the inputs hold no rows: {output} holds no message")
    elif not args.no_validate:
        _validate(run, output, b"".join(messages), tables)
    if encoder.absent:
        run.note(f"columns of the mapping that the inputs lack, written missing: "
                 f"{', '.join(encoder.absent)}")
    if encoder.invalid:
        run.note(f"{_plural(encoder.invalid, 'value')} outside the mapping's valid_min to "
                 "valid_max written missing")
    for row in sorted(bad):
        run.fail(EXIT_DATA, rows.where(row.row), f"skipped: {row.reason}")
    if bad:
        run.note(f"{_plural(len(bad), 'row')} of {total} skipped, "
                 f"{_plural(total - len(bad), 'row')} written")


def _validate(run: _Run, output: str, data: bytes, tables: Any) -> None:
    """Reports what quorvel validate finds in the messages written, on standard error; an
    error among the findings makes the exit status 1 (the file stays written, for a look)."""
    from quorvel._validate import validate
    from quorvel.cli.validate import finding_line

    for f in validate(data, tables=tables):
        line = finding_line(output, f)
        if f.level == "error":
            run.fail(EXIT_DATA, None, line)
        else:
            run.note(line)


def _write(run: _Run, output: str, messages: list[bytes]) -> bool:
    """Writes `messages` to `output`, beside it first and renamed over it, so that a failure
    leaves no partial file."""
    if output == "-":
        sys.stdout.buffer.write(b"".join(messages))
        sys.stdout.buffer.flush()
        return True
    partial = f"{output}.{os.getpid()}.partial"
    try:
        with open(partial, "wb") as sink:
            for octets in messages:
                sink.write(octets)
        os.replace(partial, output)
    except OSError as error:
        run.fail(EXIT_USAGE, output, error.strerror or str(error))
        if os.path.exists(partial):
            os.unlink(partial)
        return False
    return True

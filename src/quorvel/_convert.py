"""Writing the values of BUFR files to Parquet, CSV or JSON Lines, one file at a time.

Each input file becomes one Arrow table (every value, or the selected keys in pdbufr's rows),
or a large one a table per piece of its messages, read as a stream.
CSV and JSON Lines write it at once; Parquet gathers the tables of consecutive files into row
groups of ROW_GROUP_ROWS rows, so memory holds one row group and one file's table, never the
whole output.
"""

from __future__ import annotations

import json
import os
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any

from quorvel._errors import AbsentKeyWarning, MessageError
from quorvel._tables import TableCache

if TYPE_CHECKING:
    import pyarrow as pa

# Parquet row groups, writer batches and pages (see parquet_writer).
ROW_GROUP_ROWS = 1 << 20
_WRITE_BATCH_ROWS = 1 << 16
_DATA_PAGE_OCTETS = 1 << 20

FORMATS = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".jsonl": "jsonl",
           ".ndjson": "jsonl"}


def output_format(path: str) -> str:
    """The format named by the suffix of `path`; ValueError for another suffix."""
    suffix = os.path.splitext(path)[1].lower()
    try:
        return FORMATS[suffix]
    except KeyError:
        known = ", ".join(sorted(FORMATS))
        raise ValueError(f"cannot tell the output format of {path!r}: use one of {known}") from None


def parse_filter(text: str) -> tuple[str, Any]:
    """KEY=VALUE (a number when it reads as one), KEY=V1/V2 (any of) or KEY=LOW:HIGH (the
    inclusive range, either end may be left out)."""
    key, sign, value = text.partition("=")
    if not sign or not key.strip() or not value:
        raise ValueError(f"expected KEY=VALUE, KEY=V1/V2 or KEY=LOW:HIGH, not {text!r}")

    def one(item: str) -> Any:
        for kind in (int, float):
            try:
                return kind(item)
            except ValueError:
                continue
        return item

    if ":" in value and "/" not in value:
        low, _, high = value.partition(":")
        return key.strip(), slice(one(low) if low else None, one(high) if high else None)
    values = [one(item) for item in value.split("/")]
    return key.strip(), values[0] if len(values) == 1 else values


def parquet_writer(path: str, schema: pa.Schema) -> Any:
    """The pyarrow.parquet.ParquetWriter convert writes `schema` to `path` with."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    # Dictionary pages only for the text columns (the integer columns gain nothing from
    # hashing, and the values of a float column are mostly distinct), and statistics for the
    # columns readers filter on. Batches of 64k rows and pages of 1 MiB: the writer's cost per
    # batch and per page (levels, page headers, one LZ4 frame each) is paid a sixty-fourth as
    # often as with its defaults.
    texts = [f.name for f in schema if pa.types.is_dictionary(f.type)
             or pa.types.is_string(f.type)]
    stats = [name for name in ("message", "descriptor") if name in schema.names]
    return pq.ParquetWriter(path, schema, compression="lz4", use_dictionary=texts or False,
                            write_statistics=stats or True, write_batch_size=_WRITE_BATCH_ROWS,
                            data_page_size=_DATA_PAGE_OCTETS)


class RowGroups:
    """Gathers the tables of consecutive files into row groups of `rows` rows.

    A group's dictionary columns are combined into one array with one dictionary: Arrow's
    Parquet writer puts the indices of a dictionary array straight into the column's
    dictionary page only while the dictionary stays the same, and otherwise converts every
    later chunk of the row group back to plain values and hashes them again. The other columns
    keep their chunks (the writer takes them as they are; combining would copy them).
    """

    def __init__(self, rows: int) -> None:
        self.rows = rows
        self._tables: list[pa.Table] = []
        self._count = 0

    def add(self, table: pa.Table) -> Iterator[pa.Table]:
        """Takes `table` and yields the row groups now full."""
        if table.num_rows:
            self._tables.append(table)
            self._count += table.num_rows
        while self._count >= self.rows:
            gathered = _concat(self._tables)
            rest = gathered.slice(self.rows)
            self._tables = [rest] if rest.num_rows else []
            self._count = rest.num_rows
            yield _one_dictionary(gathered.slice(0, self.rows))

    def rest(self) -> Iterator[pa.Table]:
        """Yields the last, shorter row group, if any rows are left."""
        if self._tables:
            gathered = _concat(self._tables)
            self._tables, self._count = [], 0
            yield _one_dictionary(gathered)


def row_groups(tables: Iterable[pa.Table]) -> Iterator[pa.Table]:
    """The row groups convert writes for `tables` (all of one schema)."""
    groups = RowGroups(ROW_GROUP_ROWS)
    for table in tables:
        yield from groups.add(table)
    yield from groups.rest()


def _concat(tables: list[pa.Table]) -> pa.Table:
    import pyarrow as pa

    return tables[0] if len(tables) == 1 else pa.concat_tables(tables)


def _one_dictionary(table: pa.Table) -> pa.Table:
    import pyarrow as pa

    for index, field in enumerate(table.schema):
        column = table.column(index)
        if pa.types.is_dictionary(field.type) and column.num_chunks > 1:
            # Concatenating dictionary arrays unifies their dictionaries and remaps indices.
            table = table.set_column(index, field, [column.combine_chunks()])
    return table


class _Writer:
    """One output file of one format, written a table at a time."""

    def __init__(self, path: str, kind: str) -> None:
        self.path = path
        self.kind = kind
        self._sink: Any = None
        self._stream: IO[str] | None = None
        self._groups = RowGroups(ROW_GROUP_ROWS)
        self.schema: pa.Schema | None = None

    def write(self, table: pa.Table) -> None:
        if self.schema is None:
            self.schema = table.schema.remove_metadata()
            self._open()
        elif table.schema.remove_metadata() != self.schema:
            table = _conform(table, self.schema)
        if self.kind == "parquet":
            for group in self._groups.add(table):
                self._sink.write_table(group, row_group_size=group.num_rows)
        elif self.kind == "csv":
            # CSV has no dictionary type: names, units and meanings are written as text.
            self._sink.write_table(_plain(table).cast(_plain_schema(self.schema)))
        else:
            assert self._stream is not None
            for batch in table.to_batches(max_chunksize=1 << 16):
                for row in batch.to_pylist():
                    self._stream.write(json.dumps(row, default=str, allow_nan=False
                                                  ) if _finite(row) else _json_row(row))
                    self._stream.write("\n")

    def _open(self) -> None:
        assert self.schema is not None
        if self.kind == "parquet":
            self._sink = parquet_writer(self.path, self.schema)
        elif self.kind == "csv":
            import pyarrow.csv as pcsv

            self._sink = pcsv.CSVWriter(self.path, _plain_schema(self.schema))
        else:
            self._stream = open(self.path, "w", encoding="utf-8")  # noqa: SIM115

    def close(self) -> None:
        """Writes the rows still gathered (those of every file written, also when a later one
        failed) as the last row group, and closes the file."""
        try:
            if self.kind == "parquet" and self._sink is not None:
                for group in self._groups.rest():
                    self._sink.write_table(group, row_group_size=group.num_rows)
        finally:
            if self._sink is not None:
                self._sink.close()
            if self._stream is not None:
                self._stream.close()


def _finite(row: dict[str, Any]) -> bool:
    return not any(isinstance(v, float) and v != v for v in row.values())


def _json_row(row: dict[str, Any]) -> str:
    # NaN is not JSON: a missing number is null.
    return json.dumps({k: (None if isinstance(v, float) and v != v else v)
                       for k, v in row.items()}, default=str)


def _plain_schema(schema: pa.Schema) -> pa.Schema:
    import pyarrow as pa

    return pa.schema([pa.field(f.name, f.type.value_type if pa.types.is_dictionary(f.type)
                               else f.type) for f in schema])


def _plain(table: pa.Table) -> pa.Table:
    import pyarrow as pa

    return pa.table({name: column.cast(column.type.value_type)
                     if pa.types.is_dictionary(column.type) else column
                     for name, column in zip(table.column_names, table.columns)})


def _conform(table: pa.Table, schema: pa.Schema) -> pa.Table:
    """`table` in the types of the first table written (a column all missing in one file has
    no type of its own; integers of one file may meet fractions in another)."""
    try:
        return table.cast(schema)
    except (ValueError, TypeError, NotImplementedError) as error:
        raise ValueError(f"the columns of this file have other types than those written "
                         f"before: {error}") from None


def convert(files: Sequence[str], output: str, *, cache: TableCache,
            columns: Iterable[str] | None = None, filters: dict[str, Any] | None = None,
            details: bool = False,
            on_error: Callable[[str, MessageError], None] | None = None,
            on_file: Callable[[int, int], None] | None = None) -> int:
    """Writes the values of `files` to `output` (format by suffix); returns the rows written.

    Every value is written (with read_table's detail columns when `details` is true), or with
    `columns` or `filters` the selected rows. Bad messages are skipped and passed to `on_error`
    with the file's name; `on_file` hears (number, size) after each file.
    """
    from quorvel._read import PIECE_OCTETS, read_table

    kind = output_format(output)
    writer = _Writer(output, kind)
    rows = 0
    absent = _Absent(len(files))
    # One file after another on this thread. Reading the next file on a second thread while
    # this one is written saved no time: with both cores busy each runs slower, and the
    # overlap cost more processor time than it hid.
    try:
        for number, name in enumerate(files, 1):
            skipped: list[MessageError] = []
            if os.path.getsize(name) > PIECE_OCTETS:
                rows += _convert_pieces(name, writer, cache, columns, filters, details, skipped,
                                        absent)
                for error in skipped:
                    if on_error is not None:
                        on_error(name, error)
                if on_file is not None:
                    on_file(number, os.path.getsize(name))
                continue
            if columns is None and not filters:
                table = read_table(name, tables=cache, errors="skip", skipped=skipped,
                                   details=details)
            else:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    table = read_table(name, tables=cache, errors="skip", skipped=skipped,
                                       columns=list(columns or []), filters=filters)
                absent.gather(name, caught)
            for error in skipped:
                if on_error is not None:
                    on_error(name, error)
            writer.write(table)
            rows += table.num_rows
            del table
            if on_file is not None:
                on_file(number, os.path.getsize(name))
    finally:
        writer.close()
    absent.warn()
    return rows


def _convert_pieces(name: str, writer: _Writer, cache: TableCache,
                    columns: Iterable[str] | None, filters: dict[str, Any] | None,
                    details: bool, skipped: list[MessageError], absent: _Absent,
                    piece_octets: int | None = None) -> int:
    """Writes a large file a piece of its messages at a time, so that memory stays flat
    however large it is; returns the rows written. A key counts as absent from the file when
    it is absent from every piece."""
    from quorvel._read import PIECE_OCTETS, read_table_pieces

    selecting = columns is not None or bool(filters)
    rows = pieces = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for table in read_table_pieces(
                name, cache, skipped, columns=list(columns or []) if selecting else None,
                filters=filters if selecting else None, details=details,
                piece_octets=piece_octets or PIECE_OCTETS):
            writer.write(table)
            rows += table.num_rows
            pieces += 1
            del table
    counts: dict[str, int] = {}
    for found in caught:
        if isinstance(found.message, AbsentKeyWarning):
            counts[found.message.key] = counts.get(found.message.key, 0) + 1
    kept: list[warnings.WarningMessage] = []
    told: set[str] = set()
    for found in caught:
        if isinstance(found.message, AbsentKeyWarning):
            key = found.message.key
            if counts[key] < pieces or key in told:
                continue
            told.add(key)
        kept.append(found)
    absent.gather(name, kept)
    return rows


class _Absent:
    """The keys that occur in no message of some of the files converted, gathered so that
    each is told once for the whole run, naming the files, instead of once per file."""

    def __init__(self, files: int) -> None:
        self.files = files
        self._found: dict[str, list[tuple[str, AbsentKeyWarning]]] = {}

    def gather(self, name: str, caught: list[warnings.WarningMessage]) -> None:
        """Keeps the AbsentKeyWarnings of file `name` and warns the other warnings again, as
        they came (the filters decide whether they show)."""
        for found in caught:
            if isinstance(found.message, AbsentKeyWarning):
                self._found.setdefault(found.message.key, []).append((name, found.message))
            else:
                warnings.warn_explicit(found.message, found.category, found.filename,
                                       found.lineno, source=found.source)

    def warn(self) -> None:
        for key, found in self._found.items():
            if len(found) == 1:
                warning = found[0][1]  # as read_table tells it
            else:
                names = [name for name, _ in found]
                shown = ", ".join(names[:3]) + (f" and {len(names) - 3} more"
                                                if len(names) > 3 else "")
                closest = list(dict.fromkeys(name for _, warning in found
                                             for name in warning.closest))[:3]
                some = (f"the {self.files} files" if len(found) == self.files
                        else f"{len(found)} of the {self.files} files")
                warning = AbsentKeyWarning(key, f"no message read from {some} ({shown})",
                                           found[0][1].effect, closest)
            warnings.warn(warning, stacklevel=3)

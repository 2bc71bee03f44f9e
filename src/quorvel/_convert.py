"""Writing the values of BUFR files to Parquet, CSV or JSON Lines, one file at a time.

Each input file becomes one Arrow table (every value, or the selected keys in pdbufr's rows)
that is written as its own row group and then dropped, so memory holds two files' tables (the
one being written and the next, read meanwhile), never the whole output.
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Iterable, Sequence
from typing import IO, TYPE_CHECKING, Any

from quorvel._errors import MessageError
from quorvel._tables import TableCache

if TYPE_CHECKING:
    import pyarrow as pa

# Parquet writer batches and pages (see _Writer._open).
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


class _Writer:
    """One output file of one format, written a table at a time."""

    def __init__(self, path: str, kind: str) -> None:
        self.path = path
        self.kind = kind
        self._sink: Any = None
        self._stream: IO[str] | None = None
        self.schema: pa.Schema | None = None

    def write(self, table: pa.Table) -> None:
        if self.schema is None:
            self.schema = table.schema.remove_metadata()
            self._open()
        elif table.schema.remove_metadata() != self.schema:
            table = _conform(table, self.schema)
        if self.kind == "parquet":
            self._sink.write_table(table)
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
        import pyarrow as pa

        if self.kind == "parquet":
            import pyarrow.parquet as pq

            # Dictionary pages only for the text columns (the integer columns gain nothing from
            # hashing, and the values of a float column are mostly distinct), and statistics
            # for the columns readers filter on. Batches of 64k rows and pages of 1 MiB: the
            # writer's cost per batch and per page (levels, page headers, one LZ4 frame each)
            # is paid a sixty-fourth as often as with its defaults.
            texts = [f.name for f in self.schema if pa.types.is_dictionary(f.type)
                     or pa.types.is_string(f.type)]
            stats = [name for name in ("message", "descriptor") if name in self.schema.names]
            self._sink = pq.ParquetWriter(self.path, self.schema, compression="lz4",
                                          use_dictionary=texts or False,
                                          write_statistics=stats or True,
                                          write_batch_size=_WRITE_BATCH_ROWS,
                                          data_page_size=_DATA_PAGE_OCTETS)
        elif self.kind == "csv":
            import pyarrow.csv as pcsv

            self._sink = pcsv.CSVWriter(self.path, _plain_schema(self.schema))
        else:
            self._stream = open(self.path, "w", encoding="utf-8")  # noqa: SIM115

    def close(self) -> None:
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
    from concurrent.futures import ThreadPoolExecutor

    from quorvel._read import read_table

    def read(name: str) -> tuple[pa.Table, list[MessageError]]:
        skipped: list[MessageError] = []
        if columns is None and not filters:
            table = read_table(name, tables=cache, errors="skip", skipped=skipped,
                               details=details)
        else:
            table = read_table(name, tables=cache, errors="skip", skipped=skipped,
                               columns=list(columns or []), filters=filters)
        return table, skipped

    kind = output_format(output)
    writer = _Writer(output, kind)
    rows = 0
    # The next file is read while this one is written: Arrow encodes and compresses without
    # the interpreter lock, so on two cores writing costs little more than reading. Only one
    # table waits at a time, and only the reading thread asks `cache` for tables.
    try:
        with ThreadPoolExecutor(max_workers=1) as reader:
            pending = reader.submit(read, files[0]) if files else None
            for number, name in enumerate(files, 1):
                assert pending is not None
                table, skipped = pending.result()
                pending = reader.submit(read, files[number]) if number < len(files) else None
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
    return rows

"""Decoding many files across worker processes.

Decoded values hold views of the tables they were decoded with and cannot be pickled, and
pickling them as Python objects costs more than decoding them, so each worker sends its file's
values back as one Arrow table in the IPC stream format (one buffer per column) with the
section metadata of its messages; the FrozenMessage records are made from it in the caller.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator
from concurrent.futures import Executor, ProcessPoolExecutor
from typing import TYPE_CHECKING, Any, NamedTuple

from quorvel._errors import MessageError
from quorvel._read import Columns, Errors, FrozenMessage, Header, _reader, to_table
from quorvel._tables import StrPath, TableCache

if TYPE_CHECKING:
    import pyarrow as pa

_TableOptions = tuple[str | None, str | None, str | None]


class FileResult:
    """The decoded messages of one file, and the errors of the messages skipped.

    ``table`` holds every value of the file as read_table(details=True) gives it, which is
    what the worker sent; ``messages``, its FrozenMessage records, are made from it on first access. Unpacks
    as (path, messages, skipped).
    """

    __slots__ = ("path", "table", "skipped", "_headers", "_messages")

    def __init__(self, path: str, table: pa.Table, headers: list[tuple[int, int, Header]],
                 skipped: list[MessageError]) -> None:
        self.path = path
        self.table = table
        self.skipped = skipped
        self._headers = headers
        self._messages: list[FrozenMessage] | None = None

    @property
    def messages(self) -> list[FrozenMessage]:
        if self._messages is None:
            self._messages = _frozen(self.path, self.table, self._headers)
        return self._messages

    def __iter__(self) -> Iterator[Any]:
        return iter((self.path, self.messages, self.skipped))

    def __repr__(self) -> str:
        return (f"<FileResult {self.path}: {len(self._headers)} messages, "
                f"{len(self.skipped)} skipped>")


class _Decoded(NamedTuple):
    """What a worker sends back for one file: the values of every message as an Arrow table
    (IPC stream octets when crossing processes), each message's index, offset and header, and
    the errors of the messages skipped."""

    path: str
    table: Any  # pyarrow.Table, or bytes of its IPC stream
    messages: list[tuple[int, int, Header]]
    skipped: list[MessageError]


# One TableCache per worker process and table options, so that a worker loads each table set
# once for all the files it is given, not once per file.
_caches: dict[_TableOptions, TableCache] = {}


def _table_cache(options: _TableOptions) -> TableCache:
    cache = _caches.get(options)
    if cache is None:
        tables_dir, definitions, wmo_tables = options
        cache = _caches[options] = TableCache(
            tables_dir=tables_dir, definitions=definitions, wmo_tables=wmo_tables, eager=True
        )
    return cache


def _decode(path: str, options: _TableOptions, errors: Errors, ipc: bool) -> _Decoded:
    """Every message of `path`, decoded (the work of one task)."""
    import pyarrow as pa

    reader = _reader(path, _table_cache(options), errors, True)
    with reader:
        messages = list(reader)
    # With the detail columns: FileResult.messages makes the records, names and units, from it.
    table = to_table(messages, details=True)
    if ipc:
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        table = sink.getvalue().to_pybytes()
    return _Decoded(path, table, [(m.index, m.offset, m.header) for m in messages],
                    reader.skipped)


def _result(decoded: _Decoded) -> FileResult:
    import pyarrow as pa

    table = decoded.table
    if not isinstance(table, pa.Table):
        table = pa.ipc.open_stream(table).read_all()
    return FileResult(decoded.path, table, decoded.messages, decoded.skipped)


def _frozen(path: str, table: pa.Table, headers: list[tuple[int, int, Header]]
            ) -> list[FrozenMessage]:
    """The FrozenMessage records of a file's table, as Message.freeze() makes them."""
    import numpy as np

    table = table.combine_chunks()

    # Lists made by NumPy from whole columns, not per value in Python: the same values as
    # Columns holds them, one str per distinct name, unit and meaning.
    def texts(name: str) -> np.ndarray[Any, Any]:
        column = table.column(name)
        if table.num_rows == 0:
            return np.empty(0, dtype=object)
        array = column.chunk(0)
        chosen = np.array(array.dictionary.to_pylist() + [None], dtype=object)
        indices = array.indices.fill_null(-1).to_numpy(zero_copy_only=False)
        return chosen[indices]

    def valid(name: str) -> np.ndarray[Any, Any]:
        return table.column(name).is_valid().to_numpy(zero_copy_only=False)

    message_rows = table.column("message").to_numpy()
    subsets = table.column("subset").to_numpy()
    descriptors = table.column("descriptor").to_numpy().tolist()
    names, units, meanings = (texts(n).tolist() for n in ("name", "unit", "meaning"))
    values = table.column("value").to_numpy(zero_copy_only=False).astype(object)
    values[~valid("value")] = None
    has_text = valid("text")
    values[has_text] = table.column("text").to_numpy(zero_copy_only=False)[has_text]
    values = values.tolist()
    frozen = []
    for index, offset, header in headers:
        start = int(np.searchsorted(message_rows, index, side="left"))
        end = int(np.searchsorted(message_rows, index, side="right"))
        lengths = np.bincount(subsets[start:end] - 1, minlength=header.number_of_subsets)
        columns = Columns(lengths.tolist(), descriptors[start:end], names[start:end],
                          units[start:end], values[start:end], meanings[start:end])
        frozen.append(FrozenMessage(path, index, offset, header, columns))
    return frozen


def read_many(
    paths: Iterable[StrPath],
    processes: int | None = None,
    *,
    tables_dir: StrPath | None = None,
    definitions: StrPath | None = None,
    wmo_tables: StrPath | None = None,
    errors: Errors = "raise",
    executor: Executor | None = None,
) -> Iterator[FileResult]:
    """Decodes every file of `paths` in a pool of `processes` worker processes (the number of
    CPUs by default; 1 decodes in this process) and yields one FileResult per file, in the order
    of `paths`, as soon as it and the files before it are done. Workers send each file's values
    as an Arrow table (FileResult.table, the rows of read_table with details), not as pickled
    objects.

    Tables are given as for `read`, except that a TableSet object cannot be sent to other
    processes: give its directory instead. Without any, each worker searches for an ecCodes
    definitions tree. An `executor` of the caller's (any concurrent.futures.Executor) is used
    instead of a new pool and left running.

    Raises what `read` raises: TablesNotFoundError or TablesError (checked here before any
    work starts), OSError for a file that cannot be opened, and MessageError for a bad message
    unless errors="skip", in which case it is listed in its file's result.
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    options: _TableOptions = tuple(  # type: ignore[assignment]
        os.fspath(p) if p is not None else None for p in (tables_dir, definitions, wmo_tables)
    )
    # Fail in the caller, once, for tables that are absent or broken, not in every worker.
    TableCache(tables_dir=options[0], definitions=options[1], wmo_tables=options[2],
                  eager=True)
    files = [os.fspath(p) for p in paths]
    for path in files:
        if not isinstance(path, str):
            raise TypeError("a bytes path is not accepted; give a str or a pathlib.Path")
    return _results(files, options, errors, processes, executor)


def _results(files: list[str], options: _TableOptions, errors: Errors, processes: int | None,
             executor: Executor | None) -> Iterator[FileResult]:
    if executor is None and processes is not None and processes <= 1:
        for path in files:
            yield _result(_decode(path, options, errors, False))
        return
    own = executor is None
    pool = executor if executor is not None else ProcessPoolExecutor(max_workers=processes)
    try:
        futures = [pool.submit(_decode, path, options, errors, True) for path in files]
        for future in futures:
            yield _result(future.result())
    finally:
        if own:
            pool.shutdown(wait=True, cancel_futures=True)

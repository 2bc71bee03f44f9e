"""Decoding many files across worker processes.

Decoded values hold views of the tables they were decoded with and cannot be pickled, so each
worker turns its messages into FrozenMessage records before handing them back.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator
from concurrent.futures import Executor, ProcessPoolExecutor
from typing import NamedTuple

from quorvel._errors import MessageError
from quorvel._read import Errors, FrozenMessage, _reader
from quorvel._tables import StrPath, TableCache

_TableOptions = tuple[str | None, str | None, str | None]


class FileResult(NamedTuple):
    """The decoded messages of one file, and the errors of the messages skipped."""

    path: str
    messages: list[FrozenMessage]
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


def decode_file(path: str, options: _TableOptions, errors: Errors) -> FileResult:
    """Every message of `path` as FrozenMessage records (the work of one task)."""
    reader = _reader(path, _table_cache(options), errors, True)
    with reader:
        messages = [message.freeze() for message in reader]
    return FileResult(path, messages, reader.skipped)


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
    of `paths`, as soon as it and the files before it are done.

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
            yield decode_file(path, options, errors)
        return
    own = executor is None
    pool = executor if executor is not None else ProcessPoolExecutor(max_workers=processes)
    try:
        futures = [pool.submit(decode_file, path, options, errors) for path in files]
        for future in futures:
            yield future.result()
    finally:
        if own:
            pool.shutdown(wait=True, cancel_futures=True)

"""quorvel.validate: the rules of WMO FM 94 that each message of a source breaks, as findings.

The checks that need the data's bits run in the compiled core (codec/validate.cpp), once per
message, over the values of one decode; this module splits the source, chooses each message's
tables as `read` does (tables carried in the file included) and adds what only the table
sources know: whether the master and local tables the message declares are available.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterator
from typing import Literal, NamedTuple

from quorvel._quorvel import BufrMessage, TableSet, _parse_message, _validate_message
from quorvel._read import Source, _in_file_runs, _RunTables, _source_octets
from quorvel._split import split_buffer
from quorvel._tables import StrPath, TableCache, TableKey, TableVersionWarning, table_key

Level = Literal["error", "warning"]


class Finding(NamedTuple):
    """One broken rule. `message` counts from 1 in the source, as ``quorvel dump --message``
    does (0: the source as a whole, which holds no message); `subset` from 1, 0 for the
    message as a whole. `key` names the header key (ecCodes'
    name), the section or the element (its Table B abbreviation, else its six digits). `rule`
    is a short stable name ("code-figure", "increment-overflow", ...; see docs/api.md),
    `level` "error" for what a reader cannot read as meant, "warning" for data that read but
    break a rule."""

    message: int
    subset: int
    key: str
    level: Level
    rule: str
    text: str


def validate(
    source: Source,
    *,
    tables: TableSet | TableCache | None = None,
    tables_dir: StrPath | None = None,
    definitions: StrPath | None = None,
    wmo_tables: StrPath | None = None,
) -> list[Finding]:
    """The findings of every message of `source` (a path, bytes-like object or binary
    stream), message after message; an empty list when every message keeps the rules.

    Tables are given as for `read`. A message whose tables cannot be found or loaded gives an
    error finding (key "masterTablesVersionNumber") and only the checks of its structure and
    header; one decoded with another master table version than it declares, a warning.
    """
    if isinstance(tables, TableCache):
        if tables_dir is not None or definitions is not None or wmo_tables is not None:
            raise TypeError("give at most one table source, not a TableCache and another")
        cache = tables
    else:
        cache = TableCache(tables, tables_dir, definitions, wmo_tables)
    cache.prepare()
    data, _ = _source_octets(source)
    return list(_findings(data if isinstance(data, bytes) else bytes(data), cache))


def _findings(data: bytes, cache: TableCache) -> Iterator[Finding]:
    # What the table sources say of each set of table numbers, found once per source: the
    # search for local tables asks the file system.
    notes: dict[TableKey, list[tuple[str, Level, str, str]]] = {}
    with warnings.catch_warnings():
        # A version used in place of the one declared is a finding of its own here.
        warnings.simplefilter("ignore", TableVersionWarning)
        runs, _ = _in_file_runs(data, None, cache)
        found = False
        for start, end, first_index, layer in runs:
            run_tables = _RunTables(cache, layer)
            for index, piece in enumerate(split_buffer(data[start:end])):
                found = True
                number = first_index + index + 1
                if piece.data is None:
                    yield Finding(number, 0, "totalLength", "error", "structure",
                                  piece.error or "message cannot be cut out")
                    continue
                yield from _message_findings(number, piece.data, cache, run_tables, notes)
        if not found:
            yield Finding(0, 0, "identifier", "error", "structure", "no BUFR message found")


def _message_findings(number: int, data: bytes, cache: TableCache, run_tables: _RunTables,
                      notes: dict[TableKey, list[tuple[str, Level, str, str]]]
                      ) -> list[Finding]:
    try:
        bufr = _parse_message(data)
    except ValueError:
        bufr = None
    tables = None
    extra: list[Finding] = []
    if bufr is not None:
        try:
            tables = run_tables.for_message(bufr)
        except ValueError as error:
            extra.append(Finding(number, 0, "masterTablesVersionNumber", "error", "tables",
                                 str(error)))
        else:
            key = table_key(bufr)
            noted = notes.get(key)
            if noted is None:
                noted = notes[key] = _table_notes(bufr, cache)
            extra.extend(Finding(number, 0, *note) for note in noted)
    return [*extra, *(Finding(number, subset, key, level, rule, text)
                      for subset, level, key, rule, text in _validate_message(data, tables))]


def _table_notes(bufr: BufrMessage, cache: TableCache) -> list[tuple[str, Level, str, str]]:
    """The findings (key, level, rule, text) of the table versions that `bufr` declares."""
    found: list[tuple[str, Level, str, str]] = []
    declared = bufr.master_tables_version_number
    used = cache.version_for(bufr)
    if used is not None and used != declared:
        found.append(("masterTablesVersionNumber", "warning", "table-version",
                      f"master table version {declared} is not available; decoded with "
                      f"version {used}"))
    if cache.local_tables_found(bufr) is False:
        found.append(("localTablesVersionNumber", "warning", "local-tables",
                      f"local tables version {bufr.local_tables_version_number} of centre "
                      f"{bufr.originating_centre} are not available"))
    return found

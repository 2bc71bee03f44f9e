"""`quorvel dump`: the decoded values of messages as text or JSON Lines.

A compressed message is shown one line per element with its values across the subsets (one
value when every subset has the same), as `bufr_dump -p` lays compressed data out; an
uncompressed message, a message dumped with --per-subset and the subset that --subset picks are
shown one line per value, grouped by subset. The JSON layouts are --json (grouped by subset)
and --json=columns (one array per element).

The values are laid out by the compiled core (columnar/dump_text.cpp) straight from each
message's decode, with the GIL released; this module picks the messages, reports failures and
writes each message's heading, which tells what the table cache knows (the master table
version used) and what the header gives, once per message. Neither NumPy nor pyarrow is
imported, so that dumping a small file costs little more than starting Python.
"""

from __future__ import annotations

import argparse
import json
from typing import Any

from quorvel._errors import MessageError
from quorvel._quorvel import BufrMessage, _DecodedMessage, _dump_text
from quorvel._read import Message
from quorvel._tables import TableCache, TableKey, table_key
from quorvel.cli._common import (
    EXIT_USAGE,
    _Count,
    _iso_time,
    _messages,
    _open,
    _plural,
    _report,
    _Run,
    _start_progress,
    _table_cache,
)

# Messages are gathered until they hold this many values and then laid out in one call, whose
# text is written this many lines (values, or elements) at a time: a few megabytes per write.
_BATCH_VALUES = 1 << 18
_SLICE_VALUES = 1 << 16


def dump(run: _Run, args: argparse.Namespace) -> None:
    """Runs `quorvel dump` with the parsed arguments."""
    names: list[str] = args.files
    cache = _table_cache(run, args)
    if cache is None:
        return
    sizes = _start_progress(run, names, args.no_progress)
    json_layout = args.json_layout or ("subsets" if args.json else None)
    writer = _Writer(run, json_layout, args.per_subset)
    for number, (name, size) in enumerate(zip(names, sizes), 1):
        assert run.progress is not None
        run.progress.start_file(number)
        _dump_file(run, args, name, size, cache, writer, len(names) > 1)


def _dump_file(run: _Run, args: argparse.Namespace, name: str, size: int,
               cache: TableCache, writer: _Writer, several: bool) -> None:
    wanted_message: int | None = args.message
    wanted_subset: int | None = args.subset
    # Messages are decoded once, for their table, where a failure is reported as well.
    reader = _open(run, name, cache, "skip", decode=False)
    if reader is None:
        return
    count = _Count()
    most_subsets = 0
    shown = 0
    with reader:
        for message in _messages(run, name, reader, size, count):
            if wanted_message is not None and message.index + 1 != wanted_message:
                continue
            subsets = message.bufr.number_of_subsets
            most_subsets = max(most_subsets, subsets)
            if wanted_subset is not None and wanted_subset > subsets:
                if wanted_message is not None:
                    run.fail(EXIT_USAGE, name, f"--subset {wanted_subset}: message "
                             f"{wanted_message} has {_plural(subsets, 'subset')}")
                continue
            shown += 1
            try:
                decoded = message._decode()
            except MessageError as error:
                _report(run, name, error)
                continue
            writer.add(message, decoded, name if several else None, wanted_subset)
            if wanted_message is not None:
                break  # the rest of the file need not be read
    writer.flush()
    if wanted_message is not None and count.messages < wanted_message:
        run.fail(EXIT_USAGE, name, f"--message {wanted_message}: the file has "
                 f"{_plural(count.messages, 'message')}")
    elif wanted_subset is not None and wanted_message is None and shown == 0 and most_subsets:
        run.fail(EXIT_USAGE, name, f"--subset {wanted_subset}: no message of the file has "
                 f"more than {_plural(most_subsets, 'subset')}")


class _Writer:
    """Gathers decoded messages with their headings, and has the core lay out each batch at
    once."""

    def __init__(self, run: _Run, json_layout: str | None, per_subset: bool) -> None:
        self._run = run
        self._json = json_layout is not None
        if json_layout is not None:
            self._layout = "json-columns" if json_layout == "columns" else "json"
        else:
            self._layout = "text-per-subset" if per_subset else "text"
        self._parts: list[tuple[_DecodedMessage, bytes, int]] = []
        self._values = 0
        # Files of many small messages repeat the same few table keys and dates.
        self._versions: dict[TableKey, int | None] = {}
        self._dates: dict[tuple[int | None, ...], str] = {}

    def add(self, message: Message, decoded: _DecodedMessage, label: str | None,
            wanted_subset: int | None) -> None:
        bufr = message.bufr
        key = table_key(bufr)
        if key not in self._versions:
            self._versions[key] = message.header.master_tables_version_used
        when = (bufr.typical_year, bufr.typical_month, bufr.typical_day, bufr.typical_hour,
                bufr.typical_minute, bufr.typical_second)
        if when not in self._dates:
            self._dates[when] = _iso_time(bufr)
        used, date = self._versions[key], self._dates[when]
        if self._json:
            head = _json_head(message, label, used, date)
        else:
            head = _text_head(message, label, used, date)
        self._parts.append((decoded, head, wanted_subset or 0))
        self._values += decoded.value_count
        if self._values >= _BATCH_VALUES:
            self.flush()

    def flush(self) -> None:
        parts, self._parts, self._values = self._parts, [], 0
        if parts:
            _dump_text(parts, self._layout, self._write, _SLICE_VALUES)

    def _write(self, data: bytes) -> None:
        _write(self._run, data)


# ---------------------------------------------------------------------------------------------
# Output


def _text_head(message: Message, label: str | None, used: int | None, date: str) -> bytes:
    bufr = message.bufr
    where = f"{label}: " if label is not None else ""
    return (
        f"# {where}message {message.index + 1} at offset {message.offset}: edition "
        f"{bufr.edition}, centre {_centre(bufr)}, "
        f"category {bufr.data_category}, {_plural(bufr.number_of_subsets, 'subset')}"
        f"{', compressed' if bufr.compressed_data else ''}, {date}"
        f"{_tables_note(bufr.master_tables_version_number, used)}\n"
    ).encode()


def _json_head(message: Message, label: str | None, used: int | None, date: str) -> bytes:
    """The start of a message's JSON object: every field before its values, and a comma."""
    bufr = message.bufr
    document: dict[str, Any] = {
        "message": message.index + 1,
        "offset": message.offset,
        "edition": bufr.edition,
        "centre": bufr.originating_centre,
        "subcentre": bufr.originating_subcentre,
        "category": bufr.data_category,
        "master_tables_version": bufr.master_tables_version_number,
        "local_tables_version": bufr.local_tables_version_number,
        "master_tables_version_used": used,
        "date": date,
        "compressed": bufr.compressed_data,
        "number_of_subsets": bufr.number_of_subsets,
    }
    if label is not None:
        document = {"file": label, **document}
    return json.dumps(document, ensure_ascii=False)[:-1].encode() + b", "


def _centre(bufr: BufrMessage) -> str:
    """"centre/sub-centre", or the centre alone for edition 2, which has no sub-centre."""
    if bufr.originating_subcentre is None:
        return str(bufr.originating_centre)
    return f"{bufr.originating_centre}/{bufr.originating_subcentre}"


def _tables_note(declared: int, used: int | None) -> str:
    if used is None:
        return ""
    if used == declared:
        return f", master table version {used}"
    return f", master table version {used} (declares {declared})"


def _write(run: _Run, data: bytes) -> None:
    """Writes UTF-8 text to the command's output: to the binary stream under it when there is
    one, so that megabytes of text are not decoded only to be encoded again."""
    if run.progress is not None and run.out.isatty():
        run.progress.hide()
    binary = getattr(run.out, "buffer", None)
    if binary is None:
        run.out.write(data.decode())
        return
    run.out.flush()
    binary.write(data)

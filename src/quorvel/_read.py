"""Reading whole files, buffers and streams: every message with its offset, its section
metadata and its decoded values, grouped by subset.
"""

from __future__ import annotations

import contextlib
import functools
import math
import os
import re
from collections.abc import Generator, Iterable, Iterator
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, Literal, NamedTuple, Union, cast

from quorvel._errors import MessageError, data_reason
from quorvel._header import Header
from quorvel._quorvel import (
    BufrMessage,
    DecodedValue,
    TableSet,
    _decode_message,
    _DecodedMessage,
    _group_records,
    _in_file_check,
    _in_file_entries,
    _in_file_tables,
    _join_tables,
    _parse_message,
    _read_table,
    _scan_headers,
    _set_header_keys,
    _rewrite_compressed,
    _write_message,
)
from quorvel._keys import ElementIndex
from quorvel._select import SKIPPED_BY_HEADER, Filters, select
from quorvel._split import Piece, _scan_reason, split_buffer, split_stream
from quorvel._tables import TABLE_MESSAGE, TABLES_CATEGORY, StrPath, TableCache

if TYPE_CHECKING:
    import numpy as np
    import pandas as pd
    import pyarrow as pa

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes]]
Errors = Literal["raise", "skip"]

_CHARACTER_UNIT = "CCITT IA5"
# Where the encoder places a failing value: "subset 2, value 7 (012101): ...", counted from 1.
_VALUE_PLACE = re.compile(r"subset (\d+), value (\d+) \(")
# The abbreviations of the tables that set_value has met, listed once per table set.
_ELEMENTS = ElementIndex()
# Blocks of table messages whose tables a read remembers by their octets.
_MAX_BLOCKS = 16


class Record(NamedTuple):
    """One decoded value as plain data.

    ``value`` is the text of a character element and the number (after scale and reference
    value) of any other, None when missing; ``meaning`` is the code or flag table entry of the
    coded number, when the tables have one; ``unit`` is the Table B unit ("" for operator
    markers and associated fields, which have no Table B entry).
    """

    descriptor: int
    name: str
    unit: str
    value: str | float | None
    meaning: str | None


class Columns(NamedTuple):
    """The values of a message as flat columns: the number of values of each subset, then one
    list per Record field, every value of subset 1 first. What DataFrames and pickles use."""

    lengths: list[int]
    descriptors: list[int]
    names: list[str]
    units: list[str]
    values: list[str | float | None]
    meanings: list[str | None]

    def records(self) -> list[list[Record]]:
        """The Record lists of every subset.

        Raises ValueError when the lists differ in length or the subset lengths do not add up.
        """
        return _group_records(Record, self)


class Message:
    """One message of a read: where it lies, its section metadata and its values.

    The message is decoded once, into a compiled object that every view reads: ``values`` (the
    decoder's flat list of DecodedValue objects, every value of subset 1, then of subset 2,
    ...), ``subsets`` (the same values grouped by subset), ``records`` (the values of each
    subset as Record tuples), ``columns()``, ``table()``, ``to_dataframe()`` and ``array()``.
    A decoding failure raises MessageError naming the message's offset; ``read`` decodes each
    message before yielding it, so that failures surface there, and builds each view only when
    it is first asked for.
    """

    __slots__ = ("index", "offset", "source", "data", "bufr", "in_file_tables", "_in_file",
                 "_table_cache", "_tables", "_decoded", "_lengths", "_values", "_subsets",
                 "_records", "_columns", "_header_changes", "_value_changes")

    def __init__(self, index: int, offset: int, source: str | None, data: bytes,
                 bufr: BufrMessage, cache: TableCache, in_file: TableSet | None = None) -> None:
        self.index = index
        self.offset = offset
        self.source = source
        self.data = data
        self.bufr = bufr
        # A table message's own entries (see is_table_message), once read.
        self.in_file_tables: TableSet | None = None
        # The entries of the tables that the file carries before this message, if any.
        self._in_file = in_file
        self._table_cache = cache
        self._tables: TableSet | None = None
        self._decoded: _DecodedMessage | None = None
        self._lengths: list[int] | None = None
        self._values: list[DecodedValue] | None = None
        self._subsets: list[list[DecodedValue]] | None = None
        self._records: list[list[Record]] | None = None
        self._columns: Columns | None = None
        # What write() changes: header keys in the order set, and values by flat position with
        # the key or position that named them.
        self._header_changes: dict[str, int] = {}
        self._value_changes: dict[int, tuple[float | str | None, str]] = {}

    def __repr__(self) -> str:
        return f"<Message {self.index} at offset {self.offset}: {self.bufr!r}>"

    def _error(self, reason: str) -> MessageError:
        return MessageError(self.offset, reason, self.source, self.index)

    @property
    def header(self) -> Header:
        return Header.of(self.bufr, self._table_cache.version_for(self.bufr))

    @property
    def number_of_subsets(self) -> int:
        return self.bufr.number_of_subsets

    @property
    def is_table_message(self) -> bool:
        """Whether the message carries tables rather than data: data category 11, "BUFR
        tables, complete replacement or update" (WMO Common Code Table C-13)."""
        return self.bufr.data_category == TABLES_CATEGORY

    @property
    def message_type(self) -> str | None:
        """The Table A mnemonic of the message's data category in the tables its file carries
        before it (NCEP's message type, such as "ADPUPA"); None without one."""
        return message_types(self._in_file).get(self.bufr.data_category)

    @property
    def tables(self) -> TableSet:
        """The table set the message decodes with (loaded once per read for its numbers), with
        the entries of the tables its file carries before it first."""
        if self._tables is None:
            try:
                self._tables = self._table_cache.for_message(self.bufr, self._in_file)
            except ValueError as error:
                raise self._error(str(error)) from None
        return self._tables

    def _read_in_file_tables(self) -> TableSet:
        """The entries this table message defines (their sequences are checked once their
        block is complete: they may refer to entries of later table messages of the block)."""
        values = [(value.descriptor, value.raw_text) for value in self.values]
        try:
            return _in_file_tables(values)
        except ValueError as error:
            raise self._error(data_reason(str(error))) from None

    def _decode(self) -> _DecodedMessage:
        """The one decode of the message, run on first need."""
        if self._decoded is None:
            tables = self.tables
            try:
                self._decoded = _decode_message(self.bufr, self.data, tables)
            except ValueError as error:
                raise self._error(data_reason(str(error))) from None
        return self._decoded

    def subset_lengths(self) -> list[int]:
        """The number of values of each subset."""
        if self._lengths is None:
            self._lengths = self._decode().subset_lengths()
        return self._lengths

    @property
    def values(self) -> list[DecodedValue]:
        if self._values is None:
            self._values = self._decode().values()
        return self._values

    @property
    def subsets(self) -> list[list[DecodedValue]]:
        if self._subsets is None:
            values = self.values
            subsets: list[list[DecodedValue]] = []
            start = 0
            for length in self.subset_lengths():
                subsets.append(values[start : start + length])
                start += length
            self._subsets = subsets
        return self._subsets

    @property
    def records(self) -> list[list[Record]]:
        if self._records is None:
            self._records = self._decode().records(Record)
        return self._records

    def columns(self) -> Columns:
        """The message's values as flat columns (built once, without Record objects)."""
        if self._columns is None:
            self._columns = Columns._make(self._decode().columns())
        return self._columns

    def table(self, details: bool = False) -> pa.Table:
        """The message's values as an Arrow table, one row per value (see read_table); with
        details=True also offset, position, name and unit."""
        import pyarrow as pa

        return pa.table(self._decode().table(self.index, self.offset, details))

    def freeze(self) -> FrozenMessage:
        """A plain, picklable copy of the message's metadata and values (no tables, no octets)."""
        return FrozenMessage(self.source, self.index, self.offset, self.header, self.columns())

    def to_dataframe(self, details: bool = False) -> pd.DataFrame:
        return to_dataframe([self], details)

    def array(self, descriptor: int | str, occurrence: int | None = 0) -> np.ndarray[Any, Any]:
        return message_array(self, descriptor, occurrence)

    def set(self, **keys: int) -> None:
        """Changes header keys for write(), by their ecCodes names:
        ``message.set(bufrHeaderCentre=98, typicalDate=20250101)`` (or ``message.set(**keys)``
        with a dict). The keys are edition, masterTableNumber, bufrHeaderCentre,
        bufrHeaderSubCentre, updateSequenceNumber, dataCategory, internationalDataSubCategory
        (edition 4), dataSubCategory, masterTablesVersionNumber, localTablesVersionNumber,
        typicalYear, typicalMonth, typicalDay, typicalHour, typicalMinute, typicalSecond
        (edition 4), typicalDate (YYYYMMDD), typicalTime (HHMMSS) and observedData (0 or 1).

        edition=4 on an edition 3 message (or 3 on 4) lays section 1 out anew for that edition,
        as ecCodes' bufr_set -s edition=4 does, and keeps the data as they are. The edition is
        changed first, so that the other keys are checked against its octets. Keys set again
        replace their earlier value. ``bufr`` and ``header`` still describe the message as read.

        Raises ValueError naming the key, the value and the range its octets hold (or why the
        key cannot be set: compressedData and numberOfSubsets follow from the data), and
        TypeError for a value that is not an int; no key is changed then.
        """
        for key, value in keys.items():
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError(f"{key}: expected an int, not {type(value).__name__}")
        changes = {**self._header_changes, **keys}
        try:
            _set_header_keys(self.bufr, list(changes.items()))
        except ValueError as error:
            raise ValueError(str(error).removeprefix("cannot encode: ")) from None
        self._header_changes = changes

    def set_value(self, key: str | int, value: float | str | None,
                  subset: int | None = None) -> None:
        """Changes a value for write(): in subset `subset` (counted from 0, as ``subsets``
        indexes them) or, with None, in every subset.

        `key` is an element key as the selection keys name values ("#2#airTemperature", the
        second air temperature of the subset; "airTemperature" or "012101", the first) or the
        value's position in its subset (counted from 0, as ``subsets[subset][position]``).
        `value` is a number, a text for a character element, or None for missing. A changed
        number is encoded from the number (its original raw figure is dropped); one that the
        element's width, scale and reference cannot hold makes write() raise MessageError
        naming the key, the subset, the value and the range. Delayed replication factors fix
        the shape of the subset and cannot be changed (write() raises).

        Decodes the message. Raises KeyError (UnknownKeyError) for a key the tables lack,
        ValueError for a subset without the key or position, and TypeError for a number given
        to a character element or a text to a numeric one.
        """
        if isinstance(value, bool) or not isinstance(value, (int, float, str, type(None))):
            raise TypeError(f"expected a number, a text or None, not {type(value).__name__}")
        if isinstance(value, str) and not value.isascii():
            raise ValueError(f"{value!r}: character elements hold CCITT IA5 (ASCII) texts only")
        lengths = self.subset_lengths()
        if subset is not None and not 0 <= subset < len(lengths):
            raise ValueError(f"subset {subset} is outside 0 to {len(lengths) - 1} (subsets[i] counts "
                             "from 0)")
        columns = self.columns()
        if isinstance(key, str):
            parsed = _ELEMENTS.check(self.tables, key)
            codes = set(_ELEMENTS.codes(self.tables, parsed))
            rank = parsed.rank or 1
            label = key
        else:
            label = f"value {key}"
        starts = [0]
        for length in lengths:
            starts.append(starts[-1] + length)
        changes: dict[int, tuple[float | str | None, str]] = {}
        for number in range(len(lengths)) if subset is None else [subset]:
            start, end = starts[number], starts[number + 1]
            if isinstance(key, str):
                found = [i for i in range(start, end) if columns.descriptors[i] in codes]
                if len(found) < rank:
                    raise ValueError(f"subsets[{number}] has no {key}")
                index = found[rank - 1]
            else:
                if not 0 <= key < end - start:
                    raise ValueError(f"{label} is outside subsets[{number}], of {end - start} values")
                index = start + key
            character = columns.units[index] == _CHARACTER_UNIT
            if value is not None and character != isinstance(value, str):
                kind = "a text" if character else "a number"
                raise TypeError(f"{label} in subsets[{number}] takes {kind}, not {value!r}")
            changes[index] = (value, label)
        self._value_changes.update(changes)

    def write(self) -> bytes:
        """The message written anew: section 4 encoded from the decoded values (never copied from
        the original), compressed when the original is, the other sections from the header and
        the original's local parts, with the header keys of set() and the values of set_value().
        An uncompressed message without changes comes back octet for octet as it was read, apart
        from non-zero padding bits. A compressed one decodes to the same values and texts, each
        column written with the narrowest increments, so it may come back shorter. Raises
        MessageError for values its template cannot hold (naming the key set)."""
        header = list(self._header_changes.items())
        if self.bufr.compressed_data and not self._value_changes:
            # Straight from the columns of the compressed data, never laid out subset by
            # subset: most of the time a satellite message's rewrite would otherwise take.
            # A failure is reported by the path below, which names what failed as a decode
            # or an encode.
            written = None
            with contextlib.suppress(ValueError):
                written = _rewrite_compressed(self.bufr, self.data, self.tables, header)
            if written is not None:
                return written
        decoded = self._decode()
        values = [(index, value) for index, (value, _) in self._value_changes.items()]
        try:
            return _write_message(decoded, self.data, True, header, values)
        except ValueError as error:
            raise self._error(self._name_changed(str(error))) from None

    def _name_changed(self, text: str) -> str:
        """An encoder failure at a changed value, prefixed with the key that changed it."""
        place = _VALUE_PLACE.search(text)
        if place is None or not self._value_changes:
            return text
        subset, position = int(place.group(1)) - 1, int(place.group(2)) - 1
        lengths = self.subset_lengths()
        index = sum(lengths[:subset]) + position
        change = self._value_changes.get(index)
        return text if change is None else text.replace(place[0], f"{change[1]}: {place[0]}", 1)


class FrozenMessage:
    """The plain-data form of a decoded message: what process pools and archives pass around.

    It keeps its values as Columns, which pickle compactly; ``records`` builds the Record
    lists from them on first access. Attributes cannot be set.
    """

    __slots__ = ("source", "index", "offset", "header", "_columns", "_records")

    source: str | None
    index: int
    offset: int
    header: Header
    _columns: Columns
    _records: list[list[Record]] | None

    def __init__(self, source: str | None, index: int, offset: int, header: Header,
                 columns: Columns) -> None:
        for name, value in (("source", source), ("index", index), ("offset", offset),
                            ("header", header), ("_columns", columns), ("_records", None)):
            object.__setattr__(self, name, value)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"FrozenMessage attributes cannot be set: {name}")

    def __reduce__(self) -> tuple[type[FrozenMessage], tuple[Any, ...]]:
        return (FrozenMessage, (self.source, self.index, self.offset, self.header, self._columns))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, FrozenMessage):
            return NotImplemented
        return self.__reduce__()[1] == other.__reduce__()[1]

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (f"<FrozenMessage {self.index} at offset {self.offset}: "
                f"{len(self._columns.descriptors)} values in {len(self._columns.lengths)} subsets>")

    @property
    def number_of_subsets(self) -> int:
        return self.header.number_of_subsets

    def columns(self) -> Columns:
        return self._columns

    @property
    def records(self) -> list[list[Record]]:
        records: list[list[Record]] | None = self._records
        if records is None:
            records = self._columns.records()
            object.__setattr__(self, "_records", records)
        return records

    def table(self, details: bool = False) -> pa.Table:
        """The values as an Arrow table with the columns of read_table (built from the lists)."""
        return _columns_table(self._columns, self.index, self.offset, details)

    def to_dataframe(self, details: bool = False) -> pd.DataFrame:
        return to_dataframe([self], details)

    def array(self, descriptor: int | str, occurrence: int | None = 0) -> np.ndarray[Any, Any]:
        return message_array(self, descriptor, occurrence)


AnyMessage = Union[Message, FrozenMessage]


class Reader(Iterator[Message]):
    """The messages of one source, in order; made by `read`.

    With errors="skip" a message that cannot be split, parsed or decoded is left out and its
    MessageError appended to ``skipped``; with errors="raise" (the default) it is raised.
    Closing the reader (or leaving its ``with`` block) closes a file it opened itself.
    """

    def __init__(self, pieces: Iterator[Piece], source: str | None, cache: TableCache,
                 errors: Errors, decode: bool, opened: IO[bytes] | None) -> None:
        self.source = source
        self.skipped: list[MessageError] = []
        self._table_cache = cache
        self._errors = errors
        self._decode = decode
        self._opened = opened
        # The tables that the source carries: the entries of the table messages of the current
        # block, newest first, and whether the block has ended (by a table message without
        # subsets, or by data after it), so that the next table message starts a new one.
        self._in_file: TableSet | None = None
        self._block_ended = False
        # The octets of the current block's table messages so far, and the tables that blocks
        # of the same octets gave: files joined end to end repeat one block many times.
        self._block_octets = b""
        self._blocks: dict[bytes, tuple[TableSet, TableSet]] = {}
        # The table messages of the current block whose sequences are still to be checked,
        # with the tables they decoded with; the octets of the blocks found sound.
        self._unchecked: list[tuple[Message, TableSet]] = []
        self._sound: set[bytes] = set()
        self._messages = self._generate(pieces)

    def _generate(self, pieces: Iterator[Piece]) -> Generator[Message, None, None]:
        try:
            for index, piece in enumerate(pieces):
                try:
                    yield self._message(index, piece)
                except MessageError as error:
                    if self._errors == "raise":
                        raise
                    self.skipped.append(error)
            self._check_block()
        finally:
            self.close()

    def _message(self, index: int, piece: Piece) -> Message:
        if piece.data is None:
            raise MessageError(piece.offset, piece.error or "", self.source, index)
        try:
            bufr = _parse_message(piece.data)
        except ValueError as error:
            raise MessageError(piece.offset, data_reason(str(error)), self.source,
                               index) from None
        if bufr.data_category == TABLES_CATEGORY:
            message = Message(index, piece.offset, self.source, piece.data, bufr,
                              self._table_cache)
            self._add_tables(message)
        else:
            self._check_block()
            message = Message(index, piece.offset, self.source, piece.data, bufr,
                              self._table_cache, self._in_file)
            self._block_ended = self._in_file is not None
        if self._decode:
            message._decode()  # now, so that failures surface here
        return message

    def _add_tables(self, message: Message) -> None:
        """Takes the entries of a table message into the tables of the messages after it."""
        if self._block_ended:
            self._in_file, self._block_ended, self._block_octets = None, False, b""
        if message.number_of_subsets == 0:
            # NCEP ends each block of table messages with one that holds no subsets.
            self._check_block()
            self._block_ended = self._in_file is not None
            return
        octets = self._block_octets + message.data
        known = self._blocks.get(octets)
        if known is None:
            entries = message._read_in_file_tables()
            layer = entries if self._in_file is None else TableSet.merged([entries, self._in_file])
            if len(self._blocks) >= _MAX_BLOCKS:
                self._blocks.clear()
            known = self._blocks[octets] = (entries, layer)
        message.in_file_tables, self._in_file = known
        self._block_octets = octets
        if octets not in self._sound:
            self._unchecked.append((message, known[0]))

    def _check_block(self) -> None:
        """Checks the sequences of the table messages of the current block, now complete,
        against all of its entries and the tables of its messages: a member that nothing
        defines, or a sequence that contains itself, fails the table message that defines it
        (appended to `skipped` with errors="skip": the block is kept, and a data message that
        needs the entry fails naming it)."""
        if not self._unchecked:
            return
        unchecked, self._unchecked = self._unchecked, []
        sound = True
        for message, entries in unchecked:
            try:
                known = self._table_cache.for_message(message.bufr, self._in_file)
                _in_file_check(entries, known)
            except ValueError as error:
                sound = False
                failure = message._error(data_reason(str(error)))
                if self._errors == "raise":
                    raise failure from None
                self.skipped.append(failure)
        if sound:
            self._sound.add(self._block_octets)

    def __iter__(self) -> Reader:
        return self

    def __next__(self) -> Message:
        return next(self._messages)

    def close(self) -> None:
        if self._opened is not None:
            self._opened.close()
            self._opened = None

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self._messages.close()
        self.close()


def read(
    source: Source,
    *,
    tables: TableSet | TableCache | None = None,
    tables_dir: StrPath | None = None,
    definitions: StrPath | None = None,
    wmo_tables: StrPath | None = None,
    errors: Errors = "raise",
    decode: bool = True,
    strict_tables: bool = False,
    master_version: int | None = None,
    system_tables: bool | None = None,
) -> Reader:
    """Every message of a file, buffer or binary stream, in order, as Message objects.

    `source` is a path (str or os.PathLike), a bytes-like object, or a file object opened in
    binary mode (read from its current position to its end; not closed). Octets between
    messages are skipped. Tables: at most one of `tables` (a TableSet used for every message,
    or a TableCache shared with other reads),
    `tables_dir` (an ecCodes table directory), `definitions` (an ecCodes definitions root;
    each message's master and local tables are chosen by its section 1 numbers) or
    `wmo_tables` (a directory of WMO BUFR4 CSV tables); with none, the definitions roots of
    $ECCODES_DEFINITION_PATH, then the tables bundled with quorvel, then (only with
    `system_tables=True` or $QUORVEL_SYSTEM_TABLES=1) the machine's ecCodes definitions trees
    (see quorvel.definition_search_path). Each table set is loaded once per read.

    A message whose master table version is not available decodes with the nearest newer one
    available, else the nearest older one, and descriptors its version lacks are taken from
    newer versions, each with one TableVersionWarning per version; the version used is in
    Message.header. `strict_tables=True` refuses such messages instead (MessageError), and
    `master_version=N` decodes every message with version N.

    With decode=False messages are only split and parsed (no tables are needed until values
    are asked for).

    Raises OSError when the path cannot be opened, TablesNotFoundError when no tables are
    given and none are found, TablesError when given tables cannot be loaded or version
    `master_version` is not available, TypeError for a source of another type; while
    iterating, MessageError for a bad message unless errors="skip".
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    if isinstance(tables, TableCache):
        if tables_dir is not None or definitions is not None or wmo_tables is not None:
            raise TypeError("give at most one table source, not a TableCache and another")
        if strict_tables or master_version is not None or system_tables is not None:
            raise TypeError("give strict_tables, master_version and system_tables to the "
                            "TableCache, not with it")
        if decode:
            tables.prepare()
        return _reader(source, tables, errors, decode)
    cache = TableCache(tables, tables_dir, definitions, wmo_tables, eager=decode,
                          strict_tables=strict_tables, master_version=master_version,
                          system_tables=system_tables)
    return _reader(source, cache, errors, decode)


def _reader(source: Source, cache: TableCache, errors: Errors, decode: bool) -> Reader:
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not isinstance(path, str):
            raise TypeError("a bytes path is not accepted; give a str or a pathlib.Path")
        stream: IO[bytes] = open(path, "rb")  # noqa: SIM115 - closed by the reader
        return Reader(split_stream(stream.read), path, cache, errors, decode, stream)
    if isinstance(source, bytes):
        return Reader(split_buffer(source), None, cache, errors, decode, None)
    if isinstance(source, (bytearray, memoryview)):
        return Reader(split_buffer(bytes(source)), None, cache, errors, decode, None)
    read_method = getattr(source, "read", None)
    if callable(read_method):
        name = getattr(source, "name", None)
        return Reader(split_stream(read_method), name if isinstance(name, str) else None,
                      cache, errors, decode, None)
    raise TypeError(
        f"source must be a path, a bytes-like object or a binary file, not {type(source).__name__}"
    )


def read_tables(
    source: Source,
    *,
    tables_dir: StrPath | None = None,
    definitions: StrPath | None = None,
    wmo_tables: StrPath | None = None,
    errors: Errors = "raise",
    system_tables: bool | None = None,
) -> TableSet:
    """The tables that the table messages (data category 11) of `source` carry, over the
    master and local tables their first one declares: a TableSet that reads files whose data
    use these tables without carrying them, as ``read(path, tables=...)``. The entries of later
    table messages take precedence over earlier ones.

    Sources, table options and `errors` as for `read`. Raises ValueError when the source holds
    no table message, and MessageError for a bad one unless errors="skip".
    """
    layers: list[TableSet] = []
    base: TableSet | None = None
    with read(source, tables_dir=tables_dir, definitions=definitions, wmo_tables=wmo_tables,
              errors=errors, decode=False, system_tables=system_tables) as reader:
        for message in reader:
            if message.in_file_tables is not None:
                layers.append(message.in_file_tables)
                if base is None:
                    base = message.tables
    if base is None:
        raise ValueError("the source holds no table messages (data category 11) with entries")
    return TableSet.merged([*reversed(layers), base])


# ---------------------------------------------------------------------------------------------
# Tables of values: Arrow columns filled by the compiled decoder, one row per value.


def _source_octets(source: Source) -> tuple[bytes | bytearray | memoryview, str | None]:
    """The whole content of a source that read_table accepts, and its path (or stream name).

    A bytearray or contiguous memoryview is given as it is, not copied: the decoder keeps its
    buffer exported while it runs, so it cannot be resized under the decode."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not isinstance(path, str):
            raise TypeError("a bytes path is not accepted; give a str or a pathlib.Path")
        with open(path, "rb") as stream:
            return stream.read(), path
    if isinstance(source, (bytes, bytearray)):
        return source, None
    if isinstance(source, memoryview):
        return (source.cast("B") if source.c_contiguous else bytes(source)), None
    read_method = getattr(source, "read", None)
    if callable(read_method):
        content = read_method()
        if not isinstance(content, (bytes, bytearray)):
            raise TypeError(
                f"the stream must be opened in binary mode; read() gave {type(content).__name__}"
            )
        name = getattr(source, "name", None)
        return bytes(content), name if isinstance(name, str) else None
    raise TypeError(
        f"source must be a path, a bytes-like object or a binary file, not {type(source).__name__}"
    )


def read_table(
    source: Source,
    *,
    tables: TableSet | TableCache | None = None,
    tables_dir: StrPath | None = None,
    definitions: StrPath | None = None,
    wmo_tables: StrPath | None = None,
    errors: Errors = "raise",
    skipped: list[MessageError] | None = None,
    columns: str | Iterable[str] | None = None,
    filters: Filters = None,
    required_columns: bool | Iterable[str] = True,
    details: bool = False,
) -> pa.Table:
    """Every value of every message of `source` as one pyarrow.Table, one row per value; or,
    with `columns`, the selected keys in pdbufr's rows (see docs/api.md).

    Sources, tables and `errors` as for `read`; the whole source is read into memory first.
    The compiled decoder splits, parses and decodes every message in one call and fills the
    columns itself, without a Python object per value (see docs/api.md for the columns):
    message, subset, descriptor, value, text and meaning, and with details=True also offset,
    position, name and unit. With errors="skip" the MessageError of each message left out is
    appended to `skipped`, when given; with errors="raise" the first one is raised.
    """
    import pyarrow as pa

    if errors not in ("raise", "skip"):
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    if isinstance(tables, TableCache):
        if tables_dir is not None or definitions is not None or wmo_tables is not None:
            raise TypeError("give at most one table source, not a TableCache and another")
        tables.prepare()
        cache = tables
    else:
        cache = TableCache(tables, tables_dir, definitions, wmo_tables, eager=True)
    data, name = _source_octets(source)
    selecting = columns is not None or filters is not None
    if selecting and details:
        raise TypeError("details apply to the table of every value, not to selected columns")
    runs, found = _in_file_runs(data, name, cache)
    # Without table messages, the first failure may end the read at once.
    stop = errors == "raise" and len(runs) == 1 and runs[0][3] is None and not found
    parts: list[pa.Table] = []
    for start, end, first_index, layer in runs:
        part = data if (start, end) == (0, len(data)) else memoryview(data)[start:end]
        run_cache = cast(TableCache, _RunTables(cache, layer))
        if selecting:
            octets = part if isinstance(part, bytes) else bytes(part)
            run_skipped: list[MessageError] = []
            table = select(octets, name, run_cache, columns, filters, required_columns,
                           "raise" if stop else "skip", run_skipped)
            found.extend(MessageError(e.offset + start, _moved(e.reason, start), name,
                                      None if e.index is None else e.index + first_index)
                         for e in run_skipped)
        else:
            stream, failures = _read_table(part, run_cache.for_message, stop, bool(details))
            found.extend(
                MessageError(offset + start, _moved(_scan_reason(part, offset, reason), start),
                             name, index + first_index)
                for offset, index, reason in failures if reason != TABLE_MESSAGE)
            table = pa.table(stream)
            if start:
                table = _shift(table, first_index, start)
        parts.append(table)
    found.sort(key=lambda error: error.offset)
    if found and errors == "raise":
        raise found[0]
    if skipped is not None:
        skipped.extend(found)
    if len(parts) == 1:
        return parts[0]
    if selecting:
        by_header = sum(int((t.schema.metadata or {}).get(SKIPPED_BY_HEADER, b"0")) for t in parts)
        joined = pa.concat_tables(parts, promote_options="permissive")
        return joined.replace_schema_metadata({SKIPPED_BY_HEADER: str(by_header).encode()})
    return pa.concat_tables(parts)


# Octets of messages that read_table_pieces decodes at a time.
PIECE_OCTETS = 16 << 20


def read_table_pieces(
    path: str,
    cache: TableCache,
    found: list[MessageError],
    *,
    columns: list[str] | None = None,
    filters: Filters = None,
    details: bool = False,
    piece_octets: int = PIECE_OCTETS,
) -> Iterator[pa.Table]:
    """The rows of read_table(path, ...) with errors="skip", as tables of consecutive runs of
    messages of about `piece_octets` octets: the file is read as a stream, so memory holds one
    piece's octets and rows whatever the file's size. Each run decodes with the tables the file
    carries before it. Message numbers and offsets are the file's; the MessageError of each
    message left out is appended to `found`."""
    import numpy as np
    import pyarrow as pa

    reader = _reader(path, cache, "skip", decode=False)
    pieces: list[Message] = []
    size = 0

    def piece() -> Iterator[pa.Table]:
        nonlocal pieces, size
        if not pieces:
            return
        messages, pieces, size = pieces, [], 0
        buffer = b"".join(message.data for message in messages)
        starts = np.cumsum([0, *(len(message.data) for message in messages)])
        indices = np.array([message.index for message in messages], dtype=np.int64)
        offsets = np.array([message.offset for message in messages], dtype=np.int64)
        run_cache = cast(TableCache, _RunTables(cache, messages[0]._in_file))
        if columns is not None or filters is not None:
            skipped: list[MessageError] = []
            table = select(buffer, path, run_cache, columns, filters, True, "skip", skipped)
            failures = [(e.offset, e.reason) for e in skipped]
        else:
            stream, raw = _read_table(buffer, run_cache.for_message, False, details)
            failures = [(offset, reason) for offset, _, reason in raw if reason != TABLE_MESSAGE]
            table = _renumber(pa.table(stream), indices, offsets)
        for offset, reason in failures:
            at = int(np.searchsorted(starts, offset, side="right")) - 1
            found.append(MessageError(int(offsets[at]), data_reason(reason), path,
                                      int(indices[at])))
        yield table

    with reader:
        for message in reader:
            if message.is_table_message:
                continue
            if pieces and (message._in_file is not pieces[0]._in_file or size >= piece_octets):
                yield from piece()
            pieces.append(message)
            size += len(message.data)
        yield from piece()
    found.extend(reader.skipped)
    found.sort(key=lambda error: error.offset)


def _renumber(table: pa.Table, indices: Any, offsets: Any) -> pa.Table:
    """A table of messages joined into one buffer with the numbers and offsets they have in
    their file: its message column counts the joined messages."""
    import pyarrow as pa

    position = table.schema.get_field_index("message")
    joined = table.column(position).to_numpy()
    table = table.set_column(position, table.schema.field(position),
                             pa.array(indices[joined].astype("int32")))
    position = table.schema.get_field_index("offset")
    if position >= 0:
        table = table.set_column(position, table.schema.field(position),
                                 pa.array(offsets[joined]))
    return table


class _RunTables:
    """A TableCache as a run of messages of one source sees it: table messages are refused with
    TABLE_MESSAGE, and data messages decode with the tables their source carried before them
    (`layer`) first."""

    def __init__(self, cache: TableCache, layer: TableSet | None) -> None:
        self._cache = cache
        self._layer = layer

    def for_message(self, message: BufrMessage, in_file: TableSet | None = None) -> TableSet:
        if message.data_category == TABLES_CATEGORY:
            raise ValueError(TABLE_MESSAGE)
        layer = self._layer if in_file is None else in_file
        # Without carried tables, asked as a TableCache is asked everywhere else.
        return (self._cache.for_message(message) if layer is None
                else self._cache.for_message(message, layer))

    def message_types(self) -> dict[int, str]:
        """The Table A mnemonics of the carried tables, by data category."""
        return message_types(self._layer)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._cache, name)


def message_types(in_file: TableSet | None) -> dict[int, str]:
    """The Table A mnemonics of tables carried in a file, by data category (NCEP puts a
    message's Table A number in its data category). Do not change the dict: it is shared."""
    if in_file is None:
        return {}
    return _message_types(in_file)


@functools.lru_cache(maxsize=16)
def _message_types(in_file: TableSet) -> dict[int, str]:
    # Listed once per set of carried tables (a set is hashed by identity), not per message.
    return {number: mnemonic for number, mnemonic, _ in _in_file_entries(in_file)[0] if mnemonic}


def _in_file_runs(data: bytes | bytearray | memoryview, name: str | None, cache: TableCache
                  ) -> tuple[list[tuple[int, int, int, TableSet | None]], list[MessageError]]:
    """The runs of messages of `data` that decode with the same tables carried in the source,
    as (start, end, index of the first message, those tables or None), and the table messages
    that could not be read. One run of the whole source when it carries no tables."""
    whole = [(0, len(data), 0, None)]
    if not any(bufr is not None and bufr.data_category == TABLES_CATEGORY
               for _, _, _, bufr, _ in _scan_headers(data)):
        return whole, []
    octets = data if isinstance(data, bytes) else bytes(data)
    reader = _reader(octets, cache, "skip", decode=False)
    runs: list[tuple[int, int, int, TableSet | None]] = []
    start, first_index, layer = 0, 0, None
    with reader:
        for message in reader:
            if message.is_table_message or message._in_file is layer:
                continue
            if message.offset > start:
                runs.append((start, message.offset, first_index, layer))
            start, first_index, layer = message.offset, message.index, message._in_file
    runs.append((start, len(data), first_index, layer))
    tables_failed = [error for error in reader.skipped if _is_table_message(octets, error.offset)]
    return runs, tables_failed


_CUT = re.compile(r"^message is cut at offset (\d+)")


def _moved(reason: str, start: int) -> str:
    """The text of a failure in a run that starts at offset `start` of its source."""
    if not start:
        return reason
    return _CUT.sub(lambda m: f"message is cut at offset {int(m.group(1)) + start}", reason)


def _is_table_message(data: bytes, offset: int) -> bool:
    """Whether the marker at `offset` starts a message of data category 11 (section 1 octet 9
    in editions 2 and 3, octet 11 in edition 4)."""
    edition = data[offset + 7] if offset + 8 <= len(data) else 0
    at = offset + 8 + (10 if edition >= 4 else 8)
    return at < len(data) and data[at] == TABLES_CATEGORY


def _shift(table: pa.Table, first_index: int, start: int) -> pa.Table:
    """The table of a run with its message numbers and offsets counted from the source's
    start."""
    import pyarrow as pa
    import pyarrow.compute as pc

    for name, base, kind in (("message", first_index, pa.int32()), ("offset", start, pa.int64())):
        column = table.schema.get_field_index(name)
        if column >= 0:
            shifted = pc.add(table.column(column), pa.scalar(base, kind))
            table = table.set_column(column, table.schema.field(column), shifted)
    return table


def _empty_table(details: bool = False) -> pa.Table:
    import pyarrow as pa

    stream, _ = _read_table(b"", lambda message: None, True, details)
    return pa.table(stream)


# The columns that read_table leaves out unless asked for details.
DETAIL_COLUMNS = ("offset", "position", "name", "unit")


def _columns_table(columns: Columns, index: int, offset: int, details: bool = False) -> pa.Table:
    """The read_table columns of one message from its flat lists (a FrozenMessage)."""
    import numpy as np
    import pyarrow as pa

    count = len(columns.descriptors)
    lengths = np.asarray(columns.lengths, dtype=np.int64)
    starts = np.repeat(np.cumsum(lengths) - lengths, lengths)
    strings = pa.dictionary(pa.int32(), pa.string())
    values = columns.values
    schema = _empty_table(details).schema
    arrays = {
        "message": lambda: pa.array(np.full(count, index, dtype=np.int32)),
        "offset": lambda: pa.array(np.full(count, offset, dtype=np.int64)),
        "subset": lambda: pa.array(np.repeat(np.arange(1, len(lengths) + 1, dtype=np.int32),
                                             lengths)),
        "position": lambda: pa.array((np.arange(count, dtype=np.int64) - starts).astype(np.int32)),
        "descriptor": lambda: pa.array(np.asarray(columns.descriptors, dtype=np.int32)),
        "name": lambda: pa.array(columns.names, type=strings),
        "unit": lambda: pa.array(columns.units, type=strings),
        "value": lambda: pa.array([None if isinstance(v, str) else v for v in values],
                                  type=pa.float64()),
        "text": lambda: pa.array([v if isinstance(v, str) else None for v in values],
                                 type=pa.string()),
        "meaning": lambda: pa.array(columns.meanings, type=strings),
    }
    return pa.Table.from_arrays([arrays[name]() for name in schema.names], schema=schema)


# Decoded messages joined into one table at a time: enough for large chunks, few enough that
# their decoded values and the table built from them are never held for a whole long read.
_JOIN_VALUES = 1 << 20


def to_table(messages: Iterable[AnyMessage], details: bool = False) -> pa.Table:
    """The tables of `messages` (Message or FrozenMessage) one after the other, with the detail
    columns when `details` is true; runs of Message objects are written into shared chunks by
    the compiled decoder. Table messages (data category 11) are left out, as read_table leaves
    them out: their values are tables, not data."""
    import pyarrow as pa

    tables: list[pa.Table] = []
    run: list[tuple[_DecodedMessage, int, int]] = []
    run_values = 0

    def flush() -> None:
        nonlocal run, run_values
        if run:
            tables.append(pa.table(_join_tables(run, details)))
            run, run_values = [], 0

    for message in messages:
        if isinstance(message, Message):
            if message.is_table_message:
                continue
            decoded = message._decode()
            run.append((decoded, message.index, message.offset))
            run_values += decoded.value_count
            if run_values >= _JOIN_VALUES:
                flush()
        elif message.header.data_category != TABLES_CATEGORY:
            flush()
            tables.append(message.table(details))
    flush()
    if not tables:
        return _empty_table(details)
    return tables[0] if len(tables) == 1 else pa.concat_tables(tables)


def to_dataframe(messages: Iterable[AnyMessage], details: bool = False) -> pd.DataFrame:
    """The rows of to_table(messages, details) as a pandas DataFrame: typed columns, `value`
    float64 (NaN where missing and for texts), texts in `text`, meanings (and with details names
    and units) categorical. Needs pandas."""
    try:
        import pandas  # noqa: F401
    except ImportError:
        raise ImportError("to_dataframe needs pandas: pip install pandas") from None
    return to_table(messages, details).to_pandas()


def read_dataframe(source: Any, **options: Any) -> Any:
    """read_table(source, **options) as a pandas DataFrame (timestamps as datetime64, integers
    with nulls as float). Needs pandas."""
    try:
        import pandas  # noqa: F401
    except ImportError:
        raise ImportError("read_dataframe needs pandas: pip install pandas") from None
    return read_table(source, **options).to_pandas()


def descriptor_code(descriptor: int | str) -> int:
    """An FXY code from an int (12101) or its six-digit text ("012101")."""
    if isinstance(descriptor, bool):
        raise TypeError("descriptor must be an int or a six-digit str")
    if isinstance(descriptor, int):
        code = descriptor
    elif isinstance(descriptor, str) and len(descriptor) == 6 and descriptor.isdigit():
        code = int(descriptor)
    else:
        raise ValueError(f"not a descriptor code: {descriptor!r}")
    if not 0 <= code <= 399999:
        raise ValueError(f"not a descriptor code: {descriptor!r}")
    return code


def message_array(message: AnyMessage, descriptor: int | str,
                  occurrence: int | None = 0) -> np.ndarray[Any, Any]:
    return to_array([message], descriptor, occurrence)


def to_array(messages: Iterable[AnyMessage], descriptor: int | str,
             occurrence: int | None = 0) -> np.ndarray[Any, Any]:
    """The values of one descriptor, one row per subset of every message, in order.

    With an int `occurrence` (0 for the first appearance of the descriptor in each subset,
    -1 for the last) the result is 1-D; with occurrence=None it is 2-D, one column per
    appearance, padded where a subset has fewer. Numbers come as float64 with NaN for missing
    or absent values; character elements as an object array of str, None where missing.
    """
    try:
        import numpy as np
    except ImportError:  # a dependency, so only a broken install lacks it
        raise ImportError("to_array needs NumPy: pip install numpy") from None
    import pyarrow as pa
    import pyarrow.compute as pc

    code = descriptor_code(descriptor)
    if occurrence is not None and (isinstance(occurrence, bool) or not isinstance(occurrence, int)):
        raise TypeError("occurrence must be an int or None")
    parts: list[pa.Table] = []
    bases: list[int] = []  # the row of each message's first subset
    subsets = 0
    for message in messages:
        # The unit (a detail column) tells character elements from numbers, missing or not.
        table = message.table(details=True)
        parts.append(table.filter(pc.equal(table.column("descriptor"), code)))
        bases.append(subsets)
        subsets += message.number_of_subsets
    found = pa.concat_tables(parts) if parts else _empty_table(details=True)
    # The row of each match: its message's first subset plus its own subset, in order.
    base = np.repeat(np.asarray(bases, dtype=np.int64), [len(p) for p in parts])
    rows = base + found.column("subset").to_numpy() - 1
    counts = np.bincount(rows, minlength=subsets)
    # Rank of each match within its subset: matches of one subset are consecutive.
    first = np.searchsorted(rows, rows, side="left")
    rank = np.arange(len(rows)) - first
    units = found.column("unit")
    character = len(found) > 0 and bool(pc.any(pc.equal(units.cast(pa.string()),
                                                         _CHARACTER_UNIT)).as_py())
    if character:
        cells = np.empty(len(found), dtype=object)
        cells[:] = found.column("text").to_pylist()
        fill: Any = None
    else:
        cells = pc.fill_null(found.column("value"), math.nan).to_numpy()
        fill = math.nan
    dtype: Any = object if character else np.float64
    if occurrence is None:
        width = int(counts.max()) if subsets else 0
        grid = np.full((subsets, width), fill, dtype=dtype)
        grid[rows, rank] = cells
        return grid
    wanted = occurrence if occurrence >= 0 else counts[rows] + occurrence
    pick = rank == wanted
    column = np.full(subsets, fill, dtype=dtype)
    column[rows[pick]] = cells[pick]
    return column

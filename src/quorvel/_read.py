"""Reading whole files, buffers and streams: every message with its offset, its section
metadata and its decoded values, grouped by subset.
"""

from __future__ import annotations

import math
import os
from collections.abc import Generator, Iterable, Iterator
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, Literal, NamedTuple, Union

from quorvel import _layout
from quorvel._errors import MessageError
from quorvel._quorvel import (
    BufrMessage,
    DecodedValue,
    TableSet,
    _decode_message,
    _parse_message,
)
from quorvel._split import Piece, split_buffer, split_stream
from quorvel._tables import StrPath, TableCache

if TYPE_CHECKING:
    import numpy as np
    import pandas as pd

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes]]
Errors = Literal["raise", "skip"]

_CHARACTER_UNIT = "CCITT IA5"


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
        return _layout.group_records(Record, self)


class Header(NamedTuple):
    """The section metadata of a message (the fields of BufrMessage), as plain data.

    Editions 2 and 3 carry no international data sub-category and no second, edition 2 no
    sub-centre: those fields are None for them. Their year of century is given as a year of
    the 21st century (2000 + the coded value), as ecCodes gives typicalYear.
    """

    total_length: int
    edition: int
    section1_length: int
    master_table_number: int
    originating_centre: int
    originating_subcentre: int | None
    update_sequence_number: int
    local_section_present: bool
    data_category: int
    international_data_subcategory: int | None
    local_data_subcategory: int
    master_tables_version_number: int
    local_tables_version_number: int
    typical_year: int
    typical_month: int
    typical_day: int
    typical_hour: int
    typical_minute: int
    typical_second: int | None
    section2_length: int
    section3_length: int
    number_of_subsets: int
    observed_data: bool
    compressed_data: bool
    unexpanded_descriptors: tuple[int, ...]
    section4_length: int
    section4_data_offset: int
    section4_data_length: int

    @classmethod
    def of(cls, message: BufrMessage) -> Header:
        fields = [getattr(message, name) for name in cls._fields]
        fields[cls._fields.index("unexpanded_descriptors")] = tuple(message.unexpanded_descriptors)
        return cls._make(fields)

    @property
    def typical_time(self) -> str:
        """The typical date and time of section 1 as "YYYY-MM-DDTHH:MM:SS" (as coded, unchecked;
        seconds 00 for editions that carry none, as in ecCodes' typicalTime)."""
        second = self.typical_second or 0
        return (
            f"{self.typical_year:04}-{self.typical_month:02}-{self.typical_day:02}T"
            f"{self.typical_hour:02}:{self.typical_minute:02}:{second:02}"
        )


class Message:
    """One message of a read: where it lies, its section metadata and its values.

    ``values`` is the decoder's flat list of DecodedValue objects (every value of subset 1,
    then of subset 2, ...); ``subsets`` the same values grouped by subset; ``records`` the
    values of each subset as Record tuples. A decoding failure raises MessageError naming the
    message's offset; ``read`` decodes each message once before yielding it, so that failures
    surface there, and builds each of these lists only when it is first asked for.
    """

    __slots__ = ("index", "offset", "source", "data", "bufr", "_provider", "_tables", "_lengths",
                 "_values", "_subsets", "_records", "_columns")

    def __init__(self, index: int, offset: int, source: str | None, data: bytes,
                 bufr: BufrMessage, provider: TableCache) -> None:
        self.index = index
        self.offset = offset
        self.source = source
        self.data = data
        self.bufr = bufr
        self._provider = provider
        self._tables: TableSet | None = None
        self._lengths: list[int] | None = None
        self._values: list[DecodedValue] | None = None
        self._subsets: list[list[DecodedValue]] | None = None
        self._records: list[list[Record]] | None = None
        self._columns: Columns | None = None

    def __repr__(self) -> str:
        return f"<Message {self.index} at offset {self.offset}: {self.bufr!r}>"

    def _error(self, reason: str) -> MessageError:
        return MessageError(self.offset, reason, self.source, self.index)

    @property
    def header(self) -> Header:
        return Header.of(self.bufr)

    @property
    def number_of_subsets(self) -> int:
        return self.bufr.number_of_subsets

    @property
    def tables(self) -> TableSet:
        """The table set the message decodes with (loaded once per read for its numbers)."""
        if self._tables is None:
            try:
                self._tables = self._provider.for_message(self.bufr)
            except ValueError as error:
                raise self._error(str(error)) from None
        return self._tables

    def subset_lengths(self) -> list[int]:
        """The number of values of each subset (decodes the message without building values)."""
        if self._lengths is None:
            tables = self.tables
            try:
                self._lengths = _layout.subset_lengths(self.data, tables)
            except ValueError as error:
                raise self._error(str(error)) from None
        return self._lengths

    @property
    def values(self) -> list[DecodedValue]:
        if self._values is None:
            tables = self.tables
            try:
                self._values = _decode_message(self.data, tables)
            except ValueError as error:
                raise self._error(str(error)) from None
        return self._values

    @property
    def subsets(self) -> list[list[DecodedValue]]:
        if self._subsets is None:
            values = self.values
            lengths = self.subset_lengths()
            if sum(lengths) != len(values):
                raise self._error(f"subset lengths add up to {sum(lengths)} values, "
                                  f"not the {len(values)} decoded")
            subsets: list[list[DecodedValue]] = []
            start = 0
            for length in lengths:
                subsets.append(values[start : start + length])
                start += length
            self._subsets = subsets
        return self._subsets

    @property
    def records(self) -> list[list[Record]]:
        if self._records is None:
            tables = self.tables
            try:
                self._records = _layout.records(self.data, tables, Record)
            except ValueError as error:
                raise self._error(str(error)) from None
        return self._records

    def columns(self) -> Columns:
        """The message's values as flat columns (built once, without Record objects)."""
        if self._columns is None:
            tables = self.tables
            try:
                self._columns = Columns._make(_layout.columns(self.data, tables))
            except ValueError as error:
                raise self._error(str(error)) from None
        return self._columns

    def freeze(self) -> FrozenMessage:
        """A plain, picklable copy of the message's metadata and values (no tables, no octets)."""
        return FrozenMessage(self.source, self.index, self.offset, self.header, self.columns())

    def to_dataframe(self) -> pd.DataFrame:
        return to_dataframe([self])

    def array(self, descriptor: int | str, occurrence: int | None = 0) -> np.ndarray[Any, Any]:
        return message_array(self, descriptor, occurrence)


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

    def to_dataframe(self) -> pd.DataFrame:
        return to_dataframe([self])

    def array(self, descriptor: int | str, occurrence: int | None = 0) -> np.ndarray[Any, Any]:
        return message_array(self, descriptor, occurrence)


AnyMessage = Union[Message, FrozenMessage]


class Reader(Iterator[Message]):
    """The messages of one source, in order; made by `read`.

    With errors="skip" a message that cannot be split, parsed or decoded is left out and its
    MessageError appended to ``skipped``; with errors="raise" (the default) it is raised.
    Closing the reader (or leaving its ``with`` block) closes a file it opened itself.
    """

    def __init__(self, pieces: Iterator[Piece], source: str | None, provider: TableCache,
                 errors: Errors, decode: bool, opened: IO[bytes] | None) -> None:
        self.source = source
        self.skipped: list[MessageError] = []
        self._provider = provider
        self._errors = errors
        self._decode = decode
        self._opened = opened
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
        finally:
            self.close()

    def _message(self, index: int, piece: Piece) -> Message:
        if piece.data is None:
            raise MessageError(piece.offset, piece.error or "", self.source, index)
        try:
            bufr = _parse_message(piece.data)
        except ValueError as error:
            raise MessageError(piece.offset, str(error), self.source, index) from None
        message = Message(index, piece.offset, self.source, piece.data, bufr, self._provider)
        if self._decode:
            message.subset_lengths()  # decode now, so that failures surface here
        return message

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
) -> Reader:
    """Every message of a file, buffer or binary stream, in order, as Message objects.

    `source` is a path (str or os.PathLike), a bytes-like object, or a file object opened in
    binary mode (read from its current position to its end; not closed). Octets between
    messages are skipped. Tables: at most one of `tables` (a TableSet used for every message,
    or a TableCache shared with other reads),
    `tables_dir` (an ecCodes table directory), `definitions` (an ecCodes definitions root;
    each message's master and local tables are chosen by its section 1 numbers) or
    `wmo_tables` (a directory of WMO BUFR4 CSV tables); with none, an ecCodes definitions tree
    is looked for (see quorvel.definition_search_path). Each table set is loaded once per read.

    With decode=False messages are only split and parsed (no tables are needed until values
    are asked for).

    Raises OSError when the path cannot be opened, TablesNotFoundError when no tables are
    given and none are found, TablesError when given tables cannot be loaded, TypeError for a
    source of another type; while iterating, MessageError for a bad message unless
    errors="skip".
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    if isinstance(tables, TableCache):
        if tables_dir is not None or definitions is not None or wmo_tables is not None:
            raise TypeError("give at most one table source, not a TableCache and another")
        if decode:
            tables.prepare()
        return _reader(source, tables, errors, decode)
    provider = TableCache(tables, tables_dir, definitions, wmo_tables, eager=decode)
    return _reader(source, provider, errors, decode)


def _reader(source: Source, provider: TableCache, errors: Errors, decode: bool) -> Reader:
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not isinstance(path, str):
            raise TypeError("a bytes path is not accepted; give a str or a pathlib.Path")
        stream: IO[bytes] = open(path, "rb")  # noqa: SIM115 - closed by the reader
        return Reader(split_stream(stream.read), path, provider, errors, decode, stream)
    if isinstance(source, bytes):
        return Reader(split_buffer(source), None, provider, errors, decode, None)
    if isinstance(source, (bytearray, memoryview)):
        return Reader(split_buffer(bytes(source)), None, provider, errors, decode, None)
    read_method = getattr(source, "read", None)
    if callable(read_method):
        name = getattr(source, "name", None)
        return Reader(split_stream(read_method), name if isinstance(name, str) else None,
                      provider, errors, decode, None)
    raise TypeError(
        f"source must be a path, a bytes-like object or a binary file, not {type(source).__name__}"
    )


# ---------------------------------------------------------------------------------------------
# Tabular shapes.

_FRAME_COLUMNS = ["message", "offset", "subset", "position", "descriptor", "name", "unit",
                  "value", "meaning"]


def to_dataframe(messages: Iterable[AnyMessage]) -> pd.DataFrame:
    """One row per value of every message: message index and offset, subset (from 0), position
    within the subset (from 0), descriptor, name, unit, value and meaning. Needs pandas."""
    try:
        import pandas as pd
    except ImportError:
        raise ImportError("to_dataframe needs pandas: pip install pandas") from None
    import numpy as np

    indexes: list[int] = []
    offsets: list[int] = []
    counts: list[int] = []  # values per message
    lengths: list[int] = []  # values per subset, all messages
    subsets: list[int] = []  # subsets per message
    fields: tuple[list[Any], ...] = ([], [], [], [], [])
    for message in messages:
        columns = message.columns()
        indexes.append(message.index)
        offsets.append(message.offset)
        counts.append(len(columns.descriptors))
        lengths += columns.lengths
        subsets.append(len(columns.lengths))
        parts: tuple[list[Any], ...] = (columns.descriptors, columns.names, columns.units,
                                        columns.values, columns.meanings)
        for field, part in zip(fields, parts):
            field += part
    total = len(fields[0])
    subset_lengths = np.asarray(lengths, dtype=np.int64)
    subset_starts = np.cumsum(subset_lengths) - subset_lengths
    numbers = np.concatenate([np.arange(n, dtype=np.int64) for n in subsets] or
                             [np.empty(0, dtype=np.int64)])
    data = {
        "message": np.repeat(np.asarray(indexes, dtype=np.int64), counts),
        "offset": np.repeat(np.asarray(offsets, dtype=np.int64), counts),
        "subset": np.repeat(numbers, subset_lengths),
        "position": np.arange(total, dtype=np.int64) - np.repeat(subset_starts, subset_lengths),
        "descriptor": np.asarray(fields[0], dtype=np.int64),
    }
    frame = pd.DataFrame(data, copy=False)
    # Object columns keep None for absent meanings and missing values, and floats beside texts
    # in `value`, whatever string dtype the pandas version would infer.
    for name, field in zip(_FRAME_COLUMNS[5:], fields[1:]):
        frame[name] = pd.Series(field, dtype=object)
    return frame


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


def _occurrences(message: AnyMessage, code: int) -> tuple[list[list[str | float | None]], bool]:
    found: list[list[str | float | None]] = []
    character = False
    for records in message.records:
        matches = [record for record in records if record.descriptor == code]
        character = character or any(r.unit == _CHARACTER_UNIT for r in matches)
        found.append([record.value for record in matches])
    return found, character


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
    import numpy as np

    code = descriptor_code(descriptor)
    rows: list[list[str | float | None]] = []
    character = False
    for message in messages:
        found, text = _occurrences(message, code)
        rows += found
        character = character or text
    fill: float | None = None if character else math.nan
    dtype: Any = object if character else np.float64

    def cell(value: str | float | None) -> str | float | None:
        if character:
            return value if isinstance(value, str) else None
        return float(value) if isinstance(value, (int, float)) else math.nan

    if occurrence is None:
        width = max((len(row) for row in rows), default=0)
        table = np.full((len(rows), width), fill, dtype=dtype)
        for i, row in enumerate(rows):
            for j, value in enumerate(row):
                table[i, j] = cell(value)
        return table
    if isinstance(occurrence, bool) or not isinstance(occurrence, int):
        raise TypeError("occurrence must be an int or None")
    column = np.full(len(rows), fill, dtype=dtype)
    for i, row in enumerate(rows):
        if -len(row) <= occurrence < len(row):
            column[i] = cell(row[occurrence])
    return column

"""`quorvel dump`: the decoded values of messages as text or JSON Lines.

A compressed message is shown one line per element with its values across the subsets (one
value when every subset has the same), as `bufr_dump -p` lays compressed data out; an
uncompressed message, a message dumped with --per-subset and the subset that --subset picks are
shown one line per value, grouped by subset. The JSON layouts are --json (grouped by subset)
and --json=columns (one array per element).

The text is made a column at a time. Messages are joined into one Arrow table per batch, every
value is printed by Arrow's casts, and each line is assembled by Arrow's string kernels from
the value texts and from the few distinct descriptor, name, unit and meaning texts of the batch.
Python handles one by one only the values Arrow does not print as Python's repr does (character
values, and numbers outside 1e-4 to 1e9), so that a dump writes hundreds of megabytes a second.
"""

from __future__ import annotations

import argparse
import json
import math
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from quorvel._errors import MessageError
from quorvel._quorvel import BufrMessage, TableSet, _DecodedMessage, _join_tables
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

# Messages are joined into one table until they hold this many values, and lines are made this
# many values (or elements) at a time: a few tens of megabytes of text per write.
_BATCH_VALUES = 1 << 18
_SLICE_VALUES = 1 << 18

# The widest name and key columns of the text layout; longer ones push their line's value right.
_NAME_WIDTH = 40
_KEY_WIDTH = 36

# Arrow's cast of a float64 to text gives the shortest digits that read back to the same
# number, as Python's repr does, and writes them without an exponent from 1e-4 up to 1e9
# (Python switches to an exponent only below 1e-4 and from 1e16); whole numbers then lack
# repr's ".0". Numbers outside that range are printed by repr itself.
_PLAIN_LOW = 1e-4
_PLAIN_HIGH = 1e9

# The largest magnitude a float64 can have and still be an int64.
_INT64_LIMIT = 2.0**63

# Arrays of distinct codes are indexed directly up to this size, and sorted beyond it.
_DIRECT_CODES = 1 << 24

_TEXT_SUBSETS = "text-subsets"
_TEXT_ELEMENTS = "text-elements"
_JSON_SUBSETS = "json-subsets"
_JSON_ELEMENTS = "json-elements"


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
                tables = message.tables
            except MessageError as error:
                _report(run, name, error)
                continue
            writer.add(message, decoded, tables, name if several else None, wanted_subset)
            if wanted_message is not None:
                break  # the rest of the file need not be read
    writer.flush()
    if wanted_message is not None and count.messages < wanted_message:
        run.fail(EXIT_USAGE, name, f"--message {wanted_message}: the file has "
                 f"{_plural(count.messages, 'message')}")
    elif wanted_subset is not None and wanted_message is None and shown == 0 and most_subsets:
        run.fail(EXIT_USAGE, name, f"--subset {wanted_subset}: no message of the file has "
                 f"more than {_plural(most_subsets, 'subset')}")


# ---------------------------------------------------------------------------------------------
# Batches of messages


class _Shown(NamedTuple):
    """A message to dump and the part of its values shown."""

    message: Message
    decoded: _DecodedMessage
    label: str | None  # the file's name, when several files are dumped
    subsets: list[int]  # the numbers of the subsets shown, counted from 1
    lengths: list[int]  # the number of values of each of them
    start: int  # the index of the first value shown among the message's values
    used: int | None  # the master table version the message decodes with, when known
    date: str  # the typical date and time


class _Elements:
    """What dump shows of the elements of one table set, looked up once per descriptor: the
    ecCodes key (Table B abbreviation) that filter and ls take, and whether values print as
    whole numbers. An element whose Table B scale is 0 or less holds integers (the value is
    the reference plus the stored number, times ten to the power minus the scale, FM 94
    regulation 94.5.3.5), and so do the operator fields that have no Table B entry."""

    def __init__(self, tables: TableSet) -> None:
        self.tables = tables
        self._known: dict[int, tuple[str, bool]] = {}

    def lookup(self, descriptors: Sequence[int]) -> tuple[list[str], np.ndarray]:
        """The keys of `descriptors` and whether each holds whole numbers."""
        keys: list[str] = []
        whole: list[bool] = []
        for descriptor in descriptors:
            known = self._known.get(descriptor)
            if known is None:
                element = self.tables.get_element(descriptor)
                known = ("", True) if element is None else (element.abbreviation,
                                                             element.scale <= 0)
                self._known[descriptor] = known
            keys.append(known[0])
            whole.append(known[1])
        return keys, np.array(whole, dtype=bool)


class _Writer:
    """Gathers decoded messages into batches of one layout and one table set, and writes each
    batch at once."""

    def __init__(self, run: _Run, json_layout: str | None, per_subset: bool) -> None:
        self._run = run
        self._json_layout = json_layout
        self._per_subset = per_subset
        self._batch: list[_Shown] = []
        self._values = 0
        self._layout = ""
        self._elements: _Elements | None = None
        self._versions: dict[TableKey, int | None] = {}
        self._dates: dict[tuple[int | None, ...], str] = {}

    def add(self, message: Message, decoded: _DecodedMessage, tables: TableSet,
            label: str | None, wanted_subset: int | None) -> None:
        lengths = decoded.subset_lengths()
        bufr = message.bufr
        # Files of many small messages repeat the same few table keys and dates.
        key = table_key(bufr)
        if key not in self._versions:
            self._versions[key] = message.header.master_tables_version_used
        when = (bufr.typical_year, bufr.typical_month, bufr.typical_day, bufr.typical_hour,
                bufr.typical_minute, bufr.typical_second)
        if when not in self._dates:
            self._dates[when] = _iso_time(bufr)
        if wanted_subset is None:
            subsets, start = list(range(1, len(lengths) + 1)), 0
        else:
            subsets, start = [wanted_subset], sum(lengths[: wanted_subset - 1])
            lengths = [lengths[wanted_subset - 1]]
        shown = _Shown(message, decoded, label, subsets, lengths, start, self._versions[key],
                       self._dates[when])
        layout = self._layout_of(shown)
        if self._elements is None or tables is not self._elements.tables:
            self.flush()
            self._elements = _Elements(tables)
        elif layout != self._layout:
            self.flush()
        self._layout = layout
        self._batch.append(shown)
        self._values += decoded.value_count
        if self._values >= _BATCH_VALUES:
            self.flush()

    def _layout_of(self, shown: _Shown) -> str:
        if self._json_layout is not None:
            if self._json_layout == "columns" and _same_elements(shown):
                return _JSON_ELEMENTS
            return _JSON_SUBSETS
        if (shown.message.bufr.compressed_data and len(shown.subsets) > 1
                and not self._per_subset and len(set(shown.lengths)) == 1):
            return _TEXT_ELEMENTS
        return _TEXT_SUBSETS

    def flush(self) -> None:
        batch, self._batch, self._values = self._batch, [], 0
        if not batch:
            return
        assert self._elements is not None
        parts = [(shown.decoded, shown.message.index, shown.message.offset) for shown in batch]
        chunks = list(pa.RecordBatchReader.from_stream(_join_tables(parts, True)))
        rows = _Rows.of(chunks, _selection(batch))
        if self._layout in (_TEXT_ELEMENTS, _JSON_ELEMENTS):
            _write_elements(self._run, batch, rows, self._elements, self._layout == _JSON_ELEMENTS)
        else:
            _write_subsets(self._run, batch, rows, self._elements, self._layout == _JSON_SUBSETS)


def _same_elements(shown: _Shown) -> bool:
    """Whether the shown subsets have the same elements in the same order, so that one array
    per element holds them."""
    if len(shown.subsets) <= 1 or shown.message.bufr.compressed_data:
        # Every subset of a compressed message has the same elements in the same order
        # (FM 94 regulation 94.6.3).
        return len(set(shown.lengths)) <= 1
    length = shown.lengths[0]
    if any(other != length for other in shown.lengths):
        return False
    chunks = pa.RecordBatchReader.from_stream(shown.decoded.table(0, 0, False))
    descriptors = np.concatenate([_values(chunk.column("descriptor"), np.int32)
                                  for chunk in chunks] or [np.zeros(0, dtype=np.int32)])
    pattern = descriptors.reshape(len(shown.subsets), length)
    return bool((pattern == pattern[0]).all())


def _selection(batch: list[_Shown]) -> np.ndarray | None:
    """The rows of the batch's table that are shown, or None for all of them."""
    if all(shown.start == 0 and sum(shown.lengths) == shown.decoded.value_count
           for shown in batch):
        return None
    pieces = []
    base = 0
    for shown in batch:
        first = base + shown.start
        pieces.append(np.arange(first, first + sum(shown.lengths), dtype=np.int64))
        base += shown.decoded.value_count
    return np.concatenate(pieces)


class _Rows:
    """The shown values of a batch as NumPy columns, the texts of names, units, meanings and
    character values given once each and referred to by index (-1 for none)."""

    def __init__(self, descriptor: np.ndarray, name: np.ndarray, unit: np.ndarray,
                 meaning: np.ndarray, value: np.ndarray, number: np.ndarray, text: np.ndarray,
                 names: list[str], units: list[str], meanings: list[str],
                 texts: list[str]) -> None:
        self.descriptor = descriptor
        self.name = name
        self.unit = unit
        self.meaning = meaning  # -1 where there is none, and for every missing value
        self.value = value  # anything where there is no number
        self.number = number  # whether the value is a number (neither missing nor text)
        self.text = text  # the index of a character value's text in texts, -1 for the others
        self.names = names
        self.units = units
        self.meanings = meanings
        self.texts = texts

    def __len__(self) -> int:
        return len(self.descriptor)

    @classmethod
    def of(cls, chunks: list[pa.RecordBatch], selection: np.ndarray | None) -> _Rows:
        def pick(column: np.ndarray) -> np.ndarray:
            return column if selection is None else column[selection]

        def joined(pieces: list[np.ndarray], dtype: type) -> np.ndarray:
            return pick(np.concatenate(pieces) if pieces else np.zeros(0, dtype=dtype))

        descriptors, values, numbers, is_text = [], [], [], []
        texts: list[str] = []
        for chunk in chunks:
            descriptors.append(_values(chunk.column("descriptor"), np.int32))
            value = chunk.column("value")
            values.append(_values(value, np.float64))
            numbers.append(_valid(value))
            characters = chunk.column("text")
            is_text.append(_valid(characters))
            texts += pc.drop_null(characters).to_pylist()
        # Character values are referred to by the index of their text among the distinct ones.
        distinct: dict[str, int] = {}
        text = np.full(sum(map(len, is_text)), -1, dtype=np.int32)
        if texts:
            text[np.flatnonzero(np.concatenate(is_text))] = [
                distinct.setdefault(found, len(distinct)) for found in texts]
        text = pick(text)
        number = joined(numbers, bool)
        name, names = _dictionary_ids([chunk.column("name") for chunk in chunks])
        unit, units = _dictionary_ids([chunk.column("unit") for chunk in chunks])
        meaning, meanings = _dictionary_ids([chunk.column("meaning") for chunk in chunks])
        meaning = pick(meaning)
        # A missing code or flag value (all bits set) has no entry of its own, whatever the
        # table lists for that number.
        meaning[~number & (text < 0)] = -1
        return cls(joined(descriptors, np.int32), pick(name), pick(unit), meaning,
                   joined(values, np.float64), number, text, names, units, meanings,
                   list(distinct))


def _dictionary_ids(columns: list[pa.DictionaryArray]) -> tuple[np.ndarray, list[str]]:
    """The index of each row's text among the distinct texts of the columns' dictionaries (-1
    for null), and those texts: one dictionary for the chunks, which have one each."""
    ids: dict[str, int] = {}
    pieces = [np.zeros(0, dtype=np.int32)]
    for column in columns:
        remap = np.array([ids.setdefault(text, len(ids))
                          for text in column.dictionary.to_pylist()] + [-1], dtype=np.int32)
        indices = column.indices
        found = _values(indices, np.int32)
        if indices.null_count:
            found = np.where(_valid(indices), found, -1)
        pieces.append(remap[found])
    return np.concatenate(pieces), list(ids)


# ---------------------------------------------------------------------------------------------
# Arrays between NumPy and Arrow
#
# pyarrow imports pandas, where it is installed, the first time it converts Python objects or
# NumPy arrays itself (pa.array, pa.scalar, to_numpy): most of a second, longer than a whole
# dump of a file of satellite winds. Arrays cross here by their buffers instead.

_ARROW_TYPES = {np.dtype(np.int32): pa.int32(), np.dtype(np.int64): pa.int64(),
                np.dtype(np.float64): pa.float64()}


def _arrow(array: np.ndarray) -> pa.Array:
    """A NumPy array of int32, int64, float64 or bool as an Arrow array without nulls."""
    if array.dtype == np.bool_:
        bits = np.packbits(array, bitorder="little")
        return pa.Array.from_buffers(pa.bool_(), len(array), [None, pa.py_buffer(bits)])
    array = np.ascontiguousarray(array)
    return pa.Array.from_buffers(_ARROW_TYPES[array.dtype], len(array),
                                 [None, pa.py_buffer(array)])


def _values(array: pa.Array, dtype: type) -> np.ndarray:
    """The values of a fixed-width Arrow array, whatever lies under its nulls."""
    width = np.dtype(dtype).itemsize
    return np.frombuffer(array.buffers()[1], dtype=dtype, count=len(array),
                         offset=array.offset * width)


def _valid(array: pa.Array) -> np.ndarray:
    """Which values of an Arrow array are not null."""
    bitmap = array.buffers()[0]
    if bitmap is None:
        return np.ones(len(array), dtype=bool)
    bits = np.unpackbits(np.frombuffer(bitmap, dtype=np.uint8), bitorder="little")
    return bits[array.offset : array.offset + len(array)].astype(bool)


def _spread(texts: pa.Array, rows: np.ndarray) -> pa.Array:
    """The strings of `texts` at the rows where `rows` is true, in order, and null at the
    others: the same characters under new offsets."""
    buffers = texts.buffers()
    offsets = np.frombuffer(buffers[1], dtype=np.int32, count=len(texts) + 1,
                            offset=texts.offset * 4)
    lengths = np.zeros(len(rows) + 1, dtype=np.int32)
    lengths[1:][rows] = np.diff(offsets)
    spread = np.cumsum(lengths, dtype=np.int32) + offsets[0]
    data = buffers[2] if buffers[2] is not None else pa.py_buffer(b"")
    return pa.Array.from_buffers(pa.string(), len(rows),
                                 [pa.py_buffer(np.packbits(rows, bitorder="little")),
                                  pa.py_buffer(spread), data])


def _strings(texts: Sequence[str]) -> pa.Array:
    encoded = [text.encode() for text in texts]
    offsets = np.zeros(len(encoded) + 1, dtype=np.int32)
    np.cumsum([len(text) for text in encoded], out=offsets[1:])
    return pa.Array.from_buffers(pa.string(), len(encoded),
                                 [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))])


def _scalar(text: str) -> pa.Scalar:
    return _strings([text])[0]


_EMPTY = _scalar("")
_POINT = _scalar(".0")
_NULL = _scalar("null")
_MISSING = _scalar("MISSING")
_SEPARATOR = _scalar(", ")
_OPEN_LIST = _scalar("[")
_CLOSE_LIST = _scalar("]")
_MEANINGS = _scalar('], "meanings": [')
_CLOSE = _scalar("]}")


# ---------------------------------------------------------------------------------------------
# Columns of codes


def _factorize(codes: np.ndarray, size: int) -> tuple[np.ndarray, np.ndarray]:
    """The distinct values of `codes` (integers from 0 to size - 1), ascending, and the index
    of each code among them."""
    if size > _DIRECT_CODES:
        distinct, index = np.unique(codes, return_inverse=True)
        return distinct, index.reshape(-1)
    seen = np.zeros(size, dtype=bool)
    seen[codes] = True
    distinct = np.flatnonzero(seen)
    position = np.zeros(size, dtype=np.int32)
    position[distinct] = np.arange(len(distinct), dtype=np.int32)
    return distinct, position[codes]


def _distinct(*columns: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """For rows of non-negative integer columns: each row's index among the distinct rows,
    and one row holding each distinct combination (its first)."""
    count = len(columns[0])
    index = np.zeros(count, dtype=np.int64)
    kinds = 1
    for column in columns:
        size = int(column.max()) + 1 if count else 1
        _, index = _factorize(index.astype(np.int64) * size + column, kinds * size)
        kinds = int(index.max()) + 1 if count else 0
    first = np.zeros(kinds, dtype=np.int64)
    # Scattering in reverse leaves each combination's first row.
    first[index[::-1]] = np.arange(count - 1, -1, -1)
    return index, first


# ---------------------------------------------------------------------------------------------
# Values


def _value_texts(value: np.ndarray, number: np.ndarray, text: np.ndarray,
                 characters: list[str], whole_numbers: np.ndarray, as_json: bool) -> pa.Array:
    """Each value as dump prints it: a whole number for an element that holds them (see
    _Elements), repr of any other number, a character value JSON-quoted, and a missing value as
    MISSING (null in JSON). JSON has no NaN or infinities: they are given as their repr,
    quoted, rather than as invalid JSON. The arguments are _Rows' columns for the values."""
    with np.errstate(invalid="ignore"):
        size = np.abs(value)
        integral = np.floor(value) == value
        plain = ((size >= _PLAIN_LOW) & (size < _PLAIN_HIGH)) | (value == 0)
    whole = number & whole_numbers & integral & (size < _INT64_LIMIT)
    # A number of a scaled element that happens to be whole: its digits as an integer's, then
    # repr's ".0" (-0.0 aside, whose sign an integer loses).
    pointed = number & ~whole & plain & integral & ~np.signbit(value)
    fractional = number & ~whole & plain & ~integral
    by_python = (number & ~whole & ~pointed & ~fractional) | (text >= 0)
    # Each kind is cast on its own rows alone, and spread over the rows (null elsewhere) for
    # if_else to take each row's text from its kind, the most common kind first.
    kinds = [(whole, lambda: pc.cast(_arrow(value[whole].astype(np.int64)), pa.string())),
             (pointed, lambda: pc.binary_join_element_wise(
                 pc.cast(_arrow(value[pointed].astype(np.int64)), pa.string()), _POINT,
                 _EMPTY)),
             (fractional, lambda: pc.cast(_arrow(value[fractional]), pa.string())),
             (by_python, lambda: _strings(_python_texts(value, text, characters,
                                                        whole_numbers, by_python, as_json)))]
    kinds.sort(key=lambda kind: -np.count_nonzero(kind[0]))
    texts = _spread(_strings([]), np.zeros(len(value), dtype=bool))
    for number_of_kind, (rows, cast) in enumerate(kinds):
        if not rows.any():
            continue
        spread = _spread(cast(), rows)
        texts = spread if number_of_kind == 0 else pc.if_else(_arrow(rows), spread, texts)
    if texts.null_count:
        texts = pc.fill_null(texts, _NULL if as_json else _MISSING)
    return texts


def _python_texts(value: np.ndarray, text: np.ndarray, characters: list[str],
                  whole_numbers: np.ndarray, rows: np.ndarray, as_json: bool) -> list[str]:
    """The texts of the values at `rows` that Arrow does not print as dump does."""
    shown = []
    for row in np.flatnonzero(rows).tolist():
        if text[row] >= 0:
            shown.append(_quoted(characters[text[row]]))
            continue
        found = float(value[row])
        if not math.isfinite(found):
            shown.append(json.dumps(repr(found)) if as_json else repr(found))
        elif whole_numbers[row] and found.is_integer():
            shown.append(str(int(found)))
        else:
            shown.append(repr(found))
    return shown


# ---------------------------------------------------------------------------------------------
# Lines


class _Labels(NamedTuple):
    """The per-descriptor facts of a batch's rows: each row's index among the batch's distinct
    descriptors, and for each of those its code, key and whether it holds whole numbers."""

    descriptor: np.ndarray
    codes: list[int]
    keys: list[str]
    whole: np.ndarray

    @classmethod
    def of(cls, rows: _Rows, elements: _Elements) -> _Labels:
        if len(rows) == 0:
            return cls(np.zeros(0, dtype=np.int64), [], [], np.zeros(0, dtype=bool))
        distinct, index = _factorize(rows.descriptor, int(rows.descriptor.max()) + 1)
        codes = distinct.tolist()
        keys, whole = elements.lookup(codes)
        return cls(index, codes, keys, whole)


def _widths(rows: _Rows, labels: _Labels, lengths: np.ndarray) -> np.ndarray:
    """For the text layout, the width of the key and name columns of each row's subset, as
    one code (name width * (_KEY_WIDTH + 1) + key width): the longest name and key of the
    subset, at most _NAME_WIDTH and _KEY_WIDTH; 0 for a key column that the tables have no
    abbreviations for (WMO's CSV tables)."""
    name_lengths = np.array([len(name) for name in rows.names] or [0], dtype=np.int64)
    key_lengths = np.array([len(key) for key in labels.keys] or [0], dtype=np.int64)
    filled = lengths > 0
    starts = (np.cumsum(lengths) - lengths)[filled]
    widths = np.zeros(len(lengths), dtype=np.int64)
    if len(starts):
        names = np.maximum.reduceat(name_lengths[rows.name], starts)
        keys = np.maximum.reduceat(key_lengths[labels.descriptor], starts)
        widths[filled] = (np.minimum(names, _NAME_WIDTH) * (_KEY_WIDTH + 1)
                          + np.minimum(keys, _KEY_WIDTH))
    return np.repeat(widths, lengths)


def _text_prefixes(rows: _Rows, labels: _Labels, names: np.ndarray, descriptors: np.ndarray,
                   widths: np.ndarray) -> tuple[pa.Array, np.ndarray]:
    """The starts of text lines, "descriptor  key  name  " padded to the widths, as the
    distinct texts and each line's index among them."""
    index, first = _distinct(names, descriptors, widths)
    texts = []
    for name, descriptor, width in zip(names[first].tolist(), descriptors[first].tolist(),
                                       widths[first].tolist()):
        name_width, key_width = divmod(width, _KEY_WIDTH + 1)
        key = f"{labels.keys[descriptor]:<{key_width}}  " if key_width else ""
        texts.append(f"{labels.codes[descriptor]:06}  {key}{rows.names[name]:<{name_width}}  ")
    return _strings(texts), index


def _json_prefixes(rows: _Rows, labels: _Labels, names: np.ndarray, descriptors: np.ndarray,
                   units: np.ndarray, first: np.ndarray,
                   field: str) -> tuple[pa.Array, np.ndarray]:
    """The starts of JSON objects up to and with `field` (the value's name, or the values' and
    their list's bracket), a separator before all but the first of a list, as the distinct
    texts and each object's index among them."""
    index, chosen = _distinct(names, descriptors, units, first.astype(np.int64))
    texts = []
    for name, descriptor, unit, opening in zip(names[chosen].tolist(),
                                               descriptors[chosen].tolist(),
                                               units[chosen].tolist(), first[chosen].tolist()):
        texts.append(f'{"" if opening else ", "}{{"descriptor": "{labels.codes[descriptor]:06}", '
                     f'"key": {_quoted(labels.keys[descriptor])}, '
                     f'"name": {_quoted(rows.names[name])}, '
                     f'"unit": {_quoted(rows.units[unit])}, {field}')
    return _strings(texts), index


def _quoted(text: str) -> str:
    return json.dumps(text, ensure_ascii=False)


def _unit_text(unit: str) -> str:
    return f" {unit}" if unit else ""


def _text_tails(rows: _Rows, units: np.ndarray,
                meanings: np.ndarray) -> tuple[pa.Array, np.ndarray]:
    """The ends of text lines: the unit, the meaning in parentheses (-1: none) and the line's
    end, as the distinct texts and each line's index among them."""
    index, first = _distinct(units, meanings + 1)
    texts = []
    for unit, meaning in zip(units[first].tolist(), meanings[first].tolist()):
        note = f"  ({rows.meanings[meaning]})" if meaning >= 0 else ""
        texts.append(f"{_unit_text(rows.units[unit])}{note}\n")
    return _strings(texts), index


def _or_last(index: np.ndarray, last: int) -> np.ndarray:
    """`index` with `last` for -1 (none): where the texts that it indexes keep their null."""
    return np.where(index < 0, last, index)


def _json_meanings(rows: _Rows) -> pa.Array:
    """The meanings as JSON, then null: indexed by a meaning, or by -1 for none."""
    return _strings([*map(_quoted, rows.meanings), "null"])


def _write_subsets(run: _Run, batch: list[_Shown], rows: _Rows, elements: _Elements,
                   as_json: bool) -> None:
    """Writes a batch one line (or JSON object) per value, grouped by subset."""
    labels = _Labels.of(rows, elements)
    lengths = np.array([length for shown in batch for length in shown.lengths], dtype=np.int64)
    tails: pa.Array
    if as_json:
        first = np.zeros(len(rows), dtype=bool)
        first[(np.cumsum(lengths) - lengths)[lengths > 0]] = True
        prefixes, prefix_index = _json_prefixes(rows, labels, rows.name, labels.descriptor,
                                                rows.unit, first, '"value": ')
        tails = _strings([f', "meaning": {_quoted(meaning)}}}' for meaning in rows.meanings]
                         + [', "meaning": null}'])
        tail_index = _or_last(rows.meaning, len(rows.meanings))
    else:
        widths = _widths(rows, labels, lengths)
        prefixes, prefix_index = _text_prefixes(rows, labels, rows.name, labels.descriptor,
                                                widths)
        tails, tail_index = _text_tails(rows, rows.unit, rows.meaning)

    def render(start: int, stop: int) -> pa.Array:
        values = _value_texts(rows.value[start:stop], rows.number[start:stop],
                              rows.text[start:stop], rows.texts,
                              labels.whole[labels.descriptor[start:stop]], as_json)
        return pc.binary_join_element_wise(pc.take(prefixes, _arrow(prefix_index[start:stop])),
                                           values, pc.take(tails, _arrow(tail_index[start:stop])),
                                           _EMPTY)

    marks: list[tuple[int, bytes]] = []
    row = 0
    for shown in batch:
        if as_json:
            head = _json_head(shown) + b'"subsets": ['
            if not shown.subsets:
                marks.append((row, head + b"]}\n"))
                continue
            for number, length in zip(shown.subsets, shown.lengths):
                marks.append((row, head + b'{"subset": %d, "values": [' % number))
                head = b"]}, "
                row += length
            marks.append((row, b"]}]}\n"))
        else:
            marks.append((row, _text_head(shown)))
            for number, length in zip(shown.subsets, shown.lengths):
                marks.append((row, b"## subset %d\n" % number))
                row += length
    _emit(run, marks, [*range(0, len(rows), _SLICE_VALUES), len(rows)], render)


def _write_elements(run: _Run, batch: list[_Shown], rows: _Rows, elements: _Elements,
                    as_json: bool) -> None:
    """Writes a batch of messages whose subsets have the same elements one line (or JSON
    object) per element, with the element's values across the subsets: in the text layout,
    one value for an element whose subsets all have the same."""
    labels = _Labels.of(rows, elements)
    # The rows printed, element after element (the values of one position in every subset, or
    # the first alone), and which elements' subsets agree.
    counts = np.array([len(shown.subsets) for shown in batch], dtype=np.int64)
    lengths = np.array([shown.lengths[0] if shown.subsets else 0 for shown in batch],
                       dtype=np.int64)
    if as_json:
        order, size, same = _transposed(counts, lengths)
    else:
        order, size, same = _collapsed(rows, counts, lengths)
    marks: list[tuple[int, bytes]] = []
    element = 0
    for shown, length in zip(batch, lengths.tolist()):
        if as_json:
            numbers = ", ".join(map(str, shown.subsets))
            marks.append((element, _json_head(shown)
                          + f'"subsets": [{numbers}], "elements": ['.encode()))
            marks.append((element + length, b"]}\n"))
        else:
            marks.append((element, _text_head(shown)))
        element += length
    bounds = np.concatenate([[0], np.cumsum(size)])
    first_rows = order[bounds[:-1]]
    names = rows.name[first_rows]
    descriptors = labels.descriptor[first_rows]
    units = rows.unit[first_rows]
    if as_json:
        first = np.zeros(len(size), dtype=bool)
        first[(np.cumsum(lengths) - lengths)[lengths > 0]] = True
        prefixes, prefix_index = _json_prefixes(rows, labels, names, descriptors, units, first,
                                                '"values": [')
        meanings = _json_meanings(rows)
    else:
        widths = _widths(rows, labels, np.repeat(lengths, counts))[first_rows]
        prefixes, prefix_index = _text_prefixes(rows, labels, names, descriptors, widths)

    def render(start: int, stop: int) -> pa.Array:
        taken = order[bounds[start] : bounds[stop]]
        offsets = bounds[start : stop + 1] - bounds[start]
        lists = _arrow(offsets.astype(np.int32))
        meaning = rows.meaning[taken]
        values = _value_texts(rows.value[taken], rows.number[taken], rows.text[taken],
                              rows.texts, labels.whole[labels.descriptor[taken]], as_json)
        joined = pc.binary_join(pa.ListArray.from_arrays(lists, values), _SEPARATOR)
        prefix = pc.take(prefixes, _arrow(prefix_index[start:stop]))
        if as_json:
            # Meanings only for the elements that have one in some subset.
            counts = np.diff(offsets)
            noted = np.logical_or.reduceat(meaning >= 0, offsets[:-1])
            tail = _CLOSE
            if noted.any():
                listed = np.concatenate([[0], np.cumsum(counts[noted])]).astype(np.int32)
                texts = pc.take(meanings, _arrow(_or_last(meaning[np.repeat(noted, counts)],
                                                          len(rows.meanings))))
                notes = pc.binary_join(pa.ListArray.from_arrays(_arrow(listed), texts),
                                       _SEPARATOR)
                tail = pc.fill_null(pc.binary_join_element_wise(
                    _MEANINGS, _spread(notes, noted), _CLOSE, _EMPTY), _CLOSE)
            return pc.binary_join_element_wise(prefix, joined, tail, _EMPTY)
        agree = same[start:stop]
        shown = pc.if_else(_arrow(agree), joined,
                           pc.binary_join_element_wise(_OPEN_LIST, joined, _CLOSE_LIST, _EMPTY))
        tails = _element_tails(rows, meaning, offsets, agree, values, units[start:stop])
        return pc.binary_join_element_wise(prefix, shown, tails, _EMPTY)

    cuts = [0]
    while cuts[-1] < len(size):
        # Whole elements, about _SLICE_VALUES values at a time (one element at least).
        reach = bounds[cuts[-1]] + _SLICE_VALUES
        cuts.append(max(int(np.searchsorted(bounds, reach, side="right")) - 1, cuts[-1] + 1))
    _emit(run, marks, cuts, render)


def _transposed(counts: np.ndarray, lengths: np.ndarray) -> tuple[np.ndarray, np.ndarray,
                                                                    np.ndarray]:
    """For messages of counts[m] subsets of lengths[m] values each, one after the other: their
    rows element after element, the number of rows of each element, and no element agreeing."""
    rows = counts * lengths
    order = np.arange(int(rows.sum()), dtype=np.int64)
    # The rows of a message of one subset are in element order already.
    starts = np.cumsum(rows) - rows
    for message in np.flatnonzero(counts > 1).tolist():
        start, count, length = int(starts[message]), int(counts[message]), int(lengths[message])
        order[start : start + count * length] = (
            start + np.arange(count * length).reshape(count, length).T.reshape(-1))
    return order, np.repeat(counts, lengths), np.zeros(int(lengths.sum()), dtype=bool)


def _collapsed(rows: _Rows, counts: np.ndarray,
               lengths: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """As _transposed, but an element with the same value in every subset keeps the row of its
    first subset alone: the rows element after element, their number for each element, and
    which elements agree."""
    orders, sizes, agreed = [], [], []
    row = 0
    for count, length in zip(counts.tolist(), lengths.tolist()):
        agree = _agreeing(rows, row, count, length)
        size = np.where(agree, 1, count)
        order = np.empty(int(size.sum()), dtype=np.int64)
        starts = np.cumsum(size) - size
        order[starts[agree]] = row + np.flatnonzero(agree)
        varied = np.flatnonzero(~agree)
        order[starts[varied][:, None] + np.arange(count)] = (
            row + np.arange(count) * length + varied[:, None])
        orders.append(order)
        sizes.append(size)
        agreed.append(agree)
        row += count * length
    return np.concatenate(orders), np.concatenate(sizes), np.concatenate(agreed)


def _agreeing(rows: _Rows, start: int, count: int, length: int) -> np.ndarray:
    """Which elements of a message have the same value in every subset: the message's
    `count` subsets of `length` values each begin at row `start`."""
    stop = start + count * length
    number = rows.number[start:stop].reshape(count, length)
    # Bits rather than numbers, for 0.0 and -0.0 print differently.
    bits = np.where(number, rows.value[start:stop].reshape(count, length), 0.0).view(np.int64)
    text = rows.text[start:stop].reshape(count, length)
    return ((number == number[0]).all(axis=0) & (bits == bits[0]).all(axis=0)
            & (text == text[0]).all(axis=0))


def _element_tails(rows: _Rows, meaning: np.ndarray, offsets: np.ndarray, same: np.ndarray,
                   values: pa.Array, units: np.ndarray) -> pa.Array:
    """The ends of per-element text lines: the unit, the meaning (an element whose values
    differ lists each distinct value with its meaning) and the line's end. `meaning` and
    `values` are those of the printed values, element after element from `offsets`."""
    starts = offsets[:-1]
    tails, index = _text_tails(rows, units, np.where(same, meaning[starts], -1))
    texts = pc.take(tails, _arrow(index))
    varied = ~same & np.logical_or.reduceat(meaning >= 0, starts)
    if not varied.any():
        return texts
    notes = []
    for element in np.flatnonzero(varied).tolist():
        begin, end = int(offsets[element]), int(offsets[element + 1])
        shown = values.slice(begin, end - begin).to_pylist()
        found = dict.fromkeys((text, meaning) for text, meaning
                              in zip(shown, meaning[begin:end].tolist()) if meaning >= 0)
        listed = " | ".join(f"{text}: {rows.meanings[meaning]}" for text, meaning in found)
        notes.append(f"{_unit_text(rows.units[units[element]])}  ({listed})\n")
    return pc.replace_with_mask(texts, _arrow(varied), _strings(notes))


# ---------------------------------------------------------------------------------------------
# Output


def _text_head(shown: _Shown) -> bytes:
    message = shown.message
    bufr = message.bufr
    where = f"{shown.label}: " if shown.label is not None else ""
    return (
        f"# {where}message {message.index + 1} at offset {message.offset}: edition "
        f"{bufr.edition}, centre {_centre(bufr)}, "
        f"category {bufr.data_category}, {_plural(bufr.number_of_subsets, 'subset')}"
        f"{', compressed' if bufr.compressed_data else ''}, {shown.date}"
        f"{_tables_note(bufr.master_tables_version_number, shown.used)}\n"
    ).encode()


def _json_head(shown: _Shown) -> bytes:
    """The start of a message's JSON object: every field before its values, and a comma."""
    message = shown.message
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
        "master_tables_version_used": shown.used,
        "date": shown.date,
        "compressed": bufr.compressed_data,
        "number_of_subsets": bufr.number_of_subsets,
    }
    if shown.label is not None:
        document = {"file": shown.label, **document}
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


def _emit(run: _Run, marks: list[tuple[int, bytes]], cuts: Sequence[int],
          render: Callable[[int, int], pa.Array]) -> None:
    """Writes the lines of units (values or elements) from `render`, one slice between
    successive `cuts` at a time, with each mark's text before the unit it names (after the
    last unit for a mark at their count)."""
    pending = iter(marks)
    mark = next(pending, None)
    if len(cuts) == 1:
        _write(run, b"".join(text for _, text in marks))
        return
    for start, stop in zip(cuts, cuts[1:]):
        lines = render(start, stop)
        buffers = lines.buffers()
        offsets = np.frombuffer(buffers[1], dtype=np.int32, count=len(lines) + 1,
                                offset=lines.offset * 4)
        data = memoryview(buffers[2] if buffers[2] is not None else b"")
        pieces: list[bytes | memoryview] = []
        cursor = start
        last = stop == cuts[-1]
        while mark is not None and (mark[0] < stop or last):
            if mark[0] > cursor:
                pieces.append(data[offsets[cursor - start] : offsets[mark[0] - start]])
                cursor = mark[0]
            pieces.append(mark[1])
            mark = next(pending, None)
        if cursor < stop:
            pieces.append(data[offsets[cursor - start] : offsets[stop - start]])
        _write(run, b"".join(pieces))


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

"""Selecting a few quantities from whole files, as pdbufr's generic reader does: one row per
subset for elements that occur once in it, one row per coordinate value where a selected element
repeats (the levels of a TEMP, the channels of a radiance scan), and filters on any column.

The compiled decoder keeps only the values of the keys' descriptors, and the compiled selection
lays them out in rows and hands back finished Arrow buffers; computed keys, filters and required
keys are pyarrow and NumPy operations on whole columns, never a Python loop over values. Header
keys are read from the sections that the compiled scan parses before any decoding, so a message
that a header filter refuses is never decoded.
"""

from __future__ import annotations

import sys
import warnings
from collections.abc import Callable, Iterable, Mapping, Sequence
from types import FrameType
from typing import TYPE_CHECKING, Any, NamedTuple, Union

from quorvel._errors import AbsentKeyWarning, MessageError, UnknownKeyError, data_reason
from quorvel._keys import (
    HEADER_KEYS,
    ElementIndex,
    closest_keys,
    closest_present_keys,
    header_getter,
    is_header_key,
    parse_element_key,
)
from quorvel._quorvel import TableSet, _parse_message, _read_table, _scan_headers
from quorvel._split import _failure, _scan_reason, split_buffer
from quorvel._tables import TABLE_MESSAGE, TABLES_CATEGORY, TableCache, TableKey, table_key

if TYPE_CHECKING:
    import numpy as np
    import pyarrow as pa

FilterValue = Any  # a value, a list of values (any of), a slice (inclusive) or a callable
Filters = Union[Mapping[str, FilterValue], Sequence[Mapping[str, FilterValue]], None]

# Keys computed from elements, as pdbufr names them. The date and time elements are Table B
# class 04 (004001 year ... 004006 second); the WMO station number is block (001001) and station
# (001002); the WIGOS identifier is series, issuer, issue number and local identifier (001125 to
# 001128), written "0-20000-0-12345" (WMO Manual on WIGOS, attachment 1.1).
_DATETIME_CODES = (4001, 4002, 4003, 4004, 4005, 4006)
_STATION_CODES = (1001, 1002)
_WIGOS_CODES = (1125, 1126, 1127, 1128)
COMPUTED_KEYS = ("data_datetime", "WMO_station_id", "WIGOS_station_id")
_COMPUTED_CODES = {
    "data_datetime": _DATETIME_CODES,
    "WMO_station_id": _STATION_CODES,
    "WIGOS_station_id": _WIGOS_CODES,
}
# The elements a computed key needs in a subset to have a value there (a timestamp takes
# second 0, and hour and minute may be missing values).
_COMPUTED_NEEDS = {
    "data_datetime": _DATETIME_CODES[:3],
    "WMO_station_id": _STATION_CODES,
    "WIGOS_station_id": _WIGOS_CODES,
}

# Metadata of a selected table: how many messages the header filters left undecoded.
SKIPPED_BY_HEADER = b"quorvel.messages_skipped_by_header"


class _Element(NamedTuple):
    """An element key resolved: the codes it names and its rank (None: every occurrence)."""

    codes: tuple[int, ...]
    rank: int | None


# The Table A mnemonic of a data message's category in the tables its file carries, NCEP's
# message type ("ADPUPA"): a header key that only files carrying tables give a value.
MESSAGE_TYPE = "messageType"


def _is_header(key: str) -> bool:
    return key == MESSAGE_TYPE or is_header_key(key)


def _header_getter(key: str, cache: TableCache) -> Callable[[Any], Any]:
    if key == MESSAGE_TYPE:
        types: dict[int, str] = getattr(cache, "message_types", dict)()
        return lambda bufr: types.get(bufr.data_category)
    return header_getter(key)


def _filter_dicts(filters: Filters) -> list[dict[str, FilterValue]]:
    if filters is None:
        return []
    if isinstance(filters, Mapping):
        return [dict(filters)] if filters else []
    if isinstance(filters, (list, tuple)) and all(isinstance(f, Mapping) for f in filters):
        return [dict(f) for f in filters]
    raise TypeError("filters must be a dict of key: condition, or a list of such dicts (any of)")


def _column_list(columns: str | Iterable[str] | None) -> list[str]:
    if columns is None:
        return []
    if isinstance(columns, str):
        return [columns]
    names = list(columns)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"column keys must be str, not {type(name).__name__}")
    return names


def _condition_mask(values: pa.Array, condition: FilterValue) -> np.ndarray[Any, Any]:
    """Where `values` meet `condition`; a missing value never does."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(condition, slice) and condition.step is not None:
        raise ValueError("a slice filter takes no step: slice(low, high) is low <= x <= high")
    if pa.types.is_null(values.type):
        # No value at all (a header field that the messages' edition lacks) meets nothing,
        # and a condition cannot even be cast to the type of such a column.
        return np.zeros(len(values), dtype=bool)
    if isinstance(condition, slice):
        mask = pa.scalar(True)
        if condition.start is not None:
            mask = pc.and_(mask, pc.greater_equal(values, condition.start))
        if condition.stop is not None:
            mask = pc.and_(mask, pc.less_equal(values, condition.stop))
        if isinstance(mask, pa.Scalar):
            mask = pc.is_valid(values)
    elif callable(condition):
        # The callable sees each distinct value once, as pdbufr passes single values.
        distinct = pc.unique(values).drop_null()
        keep = [value for value in distinct.to_pylist() if condition(value)]
        mask = pc.is_in(values, value_set=pa.array(keep, type=values.type))
    elif isinstance(condition, (list, tuple, set, frozenset)):
        mask = pc.is_in(values, value_set=pa.array(list(condition), type=values.type))
    else:
        mask = pc.equal(values, pa.scalar(condition, type=values.type))
    return np.asarray(pc.fill_null(mask, False).to_numpy(zero_copy_only=False), dtype=bool)


def _header_mask(headers: dict[str, list[Any]], count: int,
                 conditions: dict[str, FilterValue]) -> np.ndarray[Any, Any]:
    import numpy as np
    import pyarrow as pa

    mask = np.ones(count, dtype=bool)
    for key, condition in conditions.items():
        mask &= _condition_mask(pa.array(headers[key]), condition)
    return mask


class _Selection:
    """The keys of a read resolved among the descriptors its values hold."""

    def __init__(self, present: list[int], tables: TableSet, cache: TableCache) -> None:
        self.tables = tables
        self.cache = cache
        self.present = present
        self._abbreviations: dict[str, list[int]] | None = None

    def _names(self) -> dict[str, list[int]]:
        """Abbreviations and element names of the descriptors present, to their codes."""
        if self._abbreviations is None:
            found: dict[str, list[int]] = {}
            for code in self.present:
                element = self.tables.get_element(code)
                if element is None:
                    continue
                for name in (element.abbreviation, element.name):
                    if name:
                        found.setdefault(name, []).append(code)
            self._abbreviations = found
        return self._abbreviations

    def resolve(self, key: str) -> _Element:
        parsed = parse_element_key(key)
        if parsed.code is not None:
            return _Element((parsed.code,), parsed.rank)
        codes = self._names().get(parsed.name)
        if codes:
            return _Element(tuple(codes), parsed.rank)
        # Known to the tables but absent from these messages: a valid key with no values
        # (the cache lists the tables' names once, not once per read).
        codes_known = self.cache._element_names(self.tables).get(parsed.name)
        if codes_known:
            return _Element(codes_known, parsed.rank)
        index = ElementIndex()
        known = [*index.abbreviations(self.tables), *HEADER_KEYS, *COMPUTED_KEYS]
        raise UnknownKeyError(key, closest_keys(parsed.name, known), "key")

    def integral(self, element: _Element) -> bool:
        """Whether the element's values may be integers: Table B scale 0 (codes, counts,
        identifiers), as ecCodes gives them; the compiled selection checks they are whole."""
        definition = self.tables.get_element(element.codes[0])
        return definition is not None and definition.scale == 0


def _wanted_codes(keys: list[str], tables: TableSet | None, cache: TableCache
                  ) -> bool | list[int]:
    """The descriptor codes whose values the keys may need: every code, abbreviation or element
    name among them, and the elements of computed keys; False (every value) when the keys are
    all header keys, whose rows are the subsets whatever they hold."""
    if tables is None:
        return []  # no key can be resolved, so no value is needed
    element_keys = [key for key in keys if not _is_header(key)]
    if not element_keys:
        return False
    codes: set[int] = set()
    for key in element_keys:
        if key in _COMPUTED_CODES:
            codes.update(_COMPUTED_CODES[key])
            continue
        parsed = parse_element_key(key)
        if parsed.code is not None:
            codes.add(parsed.code)
        else:
            codes.update(cache._element_names(tables).get(parsed.name, ()))
    return sorted(codes)


def select(
    data: bytes,
    name: str | None,
    cache: TableCache,
    columns: str | Iterable[str] | None,
    filters: Filters,
    required_columns: bool | Iterable[str],
    errors: str,
    skipped: list[MessageError] | None,
) -> pa.Table:
    """The selected rows of the messages in `data` (see read_table)."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    wanted = _column_list(columns)
    alternatives = _filter_dicts(filters)
    if not wanted:
        raise ValueError("columns must name at least one key")
    for key in {key for alternative in alternatives for key in alternative}:
        if not isinstance(key, str):
            raise TypeError(f"filter keys must be str, not {type(key).__name__}")
    keys = list(dict.fromkeys([*wanted, *(k for alt in alternatives for k in alt)]))
    header_keys = [key for key in keys if _is_header(key)]

    # Split and parse the sections first: header keys need no decoding, and a message that no
    # alternative's header conditions admit is left out before the decoder sees it.
    found: list[MessageError] = []
    parsed: list[tuple[int, int, int, Any]] = []  # index, offset, end and sections
    if header_keys:
        # The compiled scan splits and parses every message in one call.
        for index, (offset, declared, failure, bufr, reason) in enumerate(_scan_headers(data)):
            if failure is not None:
                failure = _failure(offset, declared, failure, len(data) - offset)
                found.append(MessageError(offset, failure, name, index))
            elif bufr is None:
                found.append(MessageError(offset, data_reason(reason), name, index))
            elif bufr.data_category != TABLES_CATEGORY:  # tables, not data
                parsed.append((index, offset, offset + declared, bufr))
    else:
        # Without header keys only the first message that parses is parsed here (editions 2
        # to 4, as the compiled read parses them), for the tables that name keys; the compiled
        # read reports the ones before it.
        for index, piece in enumerate(split_buffer(data)):
            if piece.data is None:
                continue
            try:
                bufr = _parse_message(piece.data)
            except ValueError:
                continue
            if bufr.data_category == TABLES_CATEGORY:
                continue
            parsed.append((index, piece.offset, piece.offset + len(piece.data), bufr))
            break
    # Each header key's value in every parsed message, one list per key.
    headers = {key: [get(entry[3]) for entry in parsed]
               for key, get in ((key, _header_getter(key, cache)) for key in header_keys)}
    tables = cache.for_message(parsed[0][3]) if parsed else None
    if header_keys:
        if found and errors == "raise":
            raise found[0]
        keep = np.ones(len(parsed), dtype=bool)
        header_filters = [{k: v for k, v in alt.items() if _is_header(k)}
                          for alt in alternatives]
        if any(header_filters):
            keep = np.zeros(len(parsed), dtype=bool)
            for conditions in header_filters:
                keep |= _header_mask(headers, len(parsed), conditions)
        kept = [entry for entry, admitted in zip(parsed, keep) if admitted]
        skipped_by_header = len(parsed) - len(kept)
        if skipped_by_header:
            buffer = b"".join(data[offset:end] for _, offset, end, _ in kept)
            starts = np.cumsum([0, *(end - offset for _, offset, end, _ in kept)])
        else:
            buffer, starts = data, None
    else:
        # The compiled scan reports every failure itself.
        found, skipped_by_header, buffer, starts, keep = [], 0, data, None, None
    # The decoder writes rows only for the descriptors that the keys can name: a key resolves
    # below among the descriptors present, which are among these.
    stream, failures = _read_table(buffer, cache.for_message, errors == "raise",
                                   _wanted_codes(keys, tables, cache))
    # The header scan already reported the messages that it could not cut out or parse.
    reported = {error.offset for error in found}
    for offset, index, reason in failures:
        if reason == TABLE_MESSAGE:
            continue
        if starts is None:
            if offset not in reported:
                found.append(MessageError(offset, _scan_reason(data, offset, reason), name, index))
        else:
            original, start, _, _ = kept[int(np.searchsorted(starts, offset, side="right")) - 1]
            found.append(MessageError(start, data_reason(reason), name, original))
    if found and errors == "raise":
        raise min(found, key=lambda error: error.offset)
    if skipped is not None:
        skipped.extend(sorted(found, key=lambda error: error.offset))

    metadata = {SKIPPED_BY_HEADER: str(skipped_by_header).encode()}
    if tables is None:
        # No message to take tables from, so no key can be checked, and there are no values.
        return pa.table({key: pa.nulls(0) for key in wanted}).replace_schema_metadata(metadata)
    # Only the rows of the descriptors asked for are worth keeping.
    selection = _Selection(stream.descriptors(), tables, cache)
    elements: dict[str, _Element] = {}
    for key in keys:
        if key in _COMPUTED_CODES:
            for code in _COMPUTED_CODES[key]:
                elements[f"#1#{code:06d}"] = _Element((code,), 1)
        elif not _is_header(key):
            elements[key] = selection.resolve(key)

    # The compiled selection lays the values out in rows (without elements, one row per
    # subset: header keys alone) and gives each element's column with the rows it reached.
    total, row_message, columns = stream.select(
        [(element.codes, element.rank or 0, selection.integral(element))
         for element in elements.values()])
    out: dict[str, pa.Array] = {}
    present: dict[str, Any] = {}
    for key, (kind, nulls, valid, data, offsets, reached) in zip(elements, columns):
        validity = pa.py_buffer(valid) if valid is not None else None
        if kind == "text":
            buffers = [validity, pa.py_buffer(offsets), pa.py_buffer(data)]
        else:
            buffers = [validity, pa.py_buffer(data)]
        out[key] = pa.Array.from_buffers(_arrow_type(kind), total, buffers, null_count=nulls)
        present[key] = np.frombuffer(reached, dtype=bool)

    for key in keys:
        if key == "data_datetime":
            out[key], present[key] = _datetime(out, present, total)
        elif key == "WMO_station_id":
            block, station = (out[f"#1#{c:06d}"] for c in _STATION_CODES)
            out[key] = pc.add(pc.multiply(pc.cast(block, pa.int64()), 1000),
                              pc.cast(station, pa.int64()))
            present[key] = present["#1#001001"] & present["#1#001002"]
        elif key == "WIGOS_station_id":
            parts = [pc.cast(out[f"#1#{c:06d}"], pa.string()) for c in _WIGOS_CODES]
            out[key] = pc.binary_join_element_wise(*parts, "-")
            present[key] = np.all([present[f"#1#{c:06d}"] for c in _WIGOS_CODES], axis=0)
        elif _is_header(key):
            # The native table numbers the messages it was given: with a header filter, the
            # kept ones; its index picks the message's parsed header.
            per_message = pa.array(headers[key])
            decoded = np.frombuffer(row_message, dtype=np.int32)
            if starts is not None:
                decoded = np.flatnonzero(keep)[decoded]
            else:
                decoded = np.searchsorted([entry[0] for entry in parsed], decoded)
            out[key] = per_message.take(pa.array(decoded, type=pa.int64()))
            present[key] = np.ones(total, dtype=bool)

    # Rows lacking a required key are dropped, as pdbufr does: a missing value still counts.
    required = wanted if required_columns is True else (
        [] if required_columns is False else _column_list(required_columns))
    # A key that no message read holds leaves no rows, or no values, or a filter that
    # matches nothing: say so, and name what the messages hold instead. Whether it occurs
    # is known from the descriptors the decoder kept and the rows the selection reached,
    # without another look at the values.
    decoded_codes = set(selection.present)

    def occurs(key: str) -> bool:
        if _is_header(key):
            return any(value is not None for value in headers[key])
        element = elements.get(key)
        if element is not None and element.rank is None:
            return not decoded_codes.isdisjoint(element.codes)
        return bool(present[key].any())  # a ranked or computed key

    absent = [key for key in keys if not occurs(key)]
    if absent:
        _warn_absent(absent, _Absence(name, buffer, failures, cache, tables, parsed, elements),
                     required, alternatives)
    mask = np.ones(total, dtype=bool)
    for key in required:
        mask &= present[key]
    if alternatives:
        admitted = np.zeros(total, dtype=bool)
        for alternative in alternatives:
            passes = np.ones(total, dtype=bool)
            for key, condition in alternative.items():
                passes &= _condition_mask(out[key], condition)
            admitted |= passes
        mask &= admitted
    if mask.all():
        result = pa.table({key: out[key] for key in wanted})
    else:
        chosen = pa.array(np.flatnonzero(mask))
        result = pa.table({key: out[key].take(chosen) for key in wanted})
    return result.replace_schema_metadata(metadata)


class _Absence:
    """What a warning about keys that no message read holds says: which messages were read,
    and which keys their descriptors carry. Worked out only when a key is absent, from the
    sections of the messages (parsed again by the compiled scan; nothing is decoded)."""

    def __init__(self, name: str | None, buffer: bytes, failures: list[tuple[int, int, str]],
                 cache: TableCache, tables: TableSet, parsed: list[tuple[int, int, int, Any]],
                 elements: dict[str, _Element]) -> None:
        self.name = name
        self.buffer = buffer
        self.failures = failures
        self.cache = cache
        self.tables = tables
        self.parsed = parsed
        self.elements = elements
        self._decoded: list[Any] | None = None
        self._present: tuple[set[int], set[str]] | None = None

    def where(self, count: int, note: str = "") -> str:
        source = f" from {self.name}" if self.name is not None else ""
        return f"no message read{source} ({count} message{'' if count == 1 else 's'}{note})"

    def decoded(self) -> list[Any]:
        """The sections of the messages that decoded (with header filters, of those kept)."""
        if self._decoded is None:
            failed = {offset for offset, _, _ in self.failures}
            self._decoded = [bufr for offset, _, failure, bufr, _ in _scan_headers(self.buffer)
                             if failure is None and bufr is not None and offset not in failed]
        return self._decoded

    def present(self) -> tuple[set[int], set[str]]:
        """The element codes that the decoded messages' descriptors expand to, and the keys
        that name them: abbreviations (element names where the tables have none), and the
        computed keys whose elements are all there."""
        if self._present is None:
            codes: set[int] = set()
            keys: set[str] = set()
            expanded: set[tuple[TableKey, tuple[int, ...]]] = set()
            for bufr in self.decoded():
                # Messages of one kind share their tables and descriptors: expand each pair
                # once.
                descriptors = tuple(bufr.unexpanded_descriptors)
                if (table_key(bufr), descriptors) in expanded:
                    continue
                expanded.add((table_key(bufr), descriptors))
                try:
                    tables = self.cache.for_message(bufr)
                    found = tables.expand(list(descriptors))
                except ValueError:
                    continue
                for code in found:
                    # Only element descriptors (F = 0) have values (FM 94 regulation 94.5.3).
                    element = tables.get_element(code) if code < 100000 else None
                    if element is not None:
                        codes.add(code)
                        keys.add(element.abbreviation or element.name)
            keys.update(key for key, needs in _COMPUTED_NEEDS.items() if codes.issuperset(needs))
            self._present = codes, keys
        return self._present

    def closest(self, key: str) -> list[str]:
        """The keys present most like element or computed key `key`."""
        codes, keys = self.present()
        parsed = parse_element_key(key)
        element = self.elements.get(key)
        if element is not None and codes.intersection(element.codes):
            # The element is there, only never as often as the rank asks.
            return [parsed.name]
        lookup = parsed.name
        if parsed.code is not None:
            definition = self.tables.get_element(parsed.code)
            if definition is None:
                return []
            lookup = definition.abbreviation or definition.name
        return closest_present_keys(lookup, keys)


def _warn_absent(absent: list[str], context: _Absence, required: list[str],
                 alternatives: list[dict[str, FilterValue]]) -> None:
    """One AbsentKeyWarning for each key of `absent` (header keys whose every value is None,
    elements whose descriptors no message decoded holds, ranked and computed keys that
    reached no row), when any message was read."""
    for key in absent:
        filtered = any(key in alternative for alternative in alternatives)
        if _is_header(key):
            # A field that the messages' edition lacks (edition 3 has no international
            # data sub-category).
            editions = sorted({entry[3].edition for entry in context.parsed})
            note = f", edition {' and '.join(map(str, editions))}"
            where = context.where(len(context.parsed), note)
            closest: list[str] = []
        else:
            decoded = context.decoded()
            if not decoded:
                continue  # nothing was read that the key could have been in
            where = context.where(len(decoded))
            closest = context.closest(key)
        if key in required and not _is_header(key):
            effect = "every row lacks it and none is kept"
        elif filtered:
            effect = "its filter matches no row"
        else:
            effect = "its column holds no value"
        _warn_outside(AbsentKeyWarning(key, where, effect, closest))


def _warn_outside(warning: Warning) -> None:
    """Warns `warning` as raised where the package was called, so that the text names the
    caller's line and the warning filters see the caller's module."""
    level = 1
    frame: FrameType | None = sys._getframe(0)
    while frame is not None and frame.f_globals.get("__name__", "").partition(".")[0] == "quorvel":
        frame = frame.f_back
        level += 1
    warnings.warn(warning, stacklevel=level)


def _arrow_type(kind: str) -> pa.DataType:
    import pyarrow as pa

    return pa.string() if kind == "text" else pa.int64() if kind == "integer" else pa.float64()


def _datetime(out: dict[str, pa.Array], present: dict[str, Any], total: int
              ) -> tuple[pa.Array, Any]:
    """Timestamps from the first year to second elements of each subset (second 0 if absent)."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    parts = []
    for code in _DATETIME_CODES:
        column = pc.cast(out[f"#1#{code:06d}"], pa.float64())
        parts.append(column.to_numpy(zero_copy_only=False))
    year, month, day, hour, minute, second = parts
    second = np.where(np.isnan(second), 0.0, second)
    valid = ~(np.isnan(year) | np.isnan(month) | np.isnan(day) | np.isnan(hour) | np.isnan(minute))
    valid &= (month >= 1) & (month <= 12) & (day >= 1) & (day <= 31)
    safe = np.where(valid, 1, 0)
    months = ((np.where(valid, year, 1970) - 1970) * 12 + np.where(valid, month, 1) - 1)
    dates = (np.asarray(months, dtype="int64").astype("datetime64[M]").astype("datetime64[D]")
             + np.asarray(np.where(valid, day, 1) - 1, dtype="int64").astype("timedelta64[D]"))
    stamps = (dates.astype("datetime64[s]")
              + np.asarray(np.where(valid, hour * 3600 + minute * 60 + second, 0) * safe,
                           dtype="int64").astype("timedelta64[s]"))
    found = present["#1#004001"] & present["#1#004002"] & present["#1#004003"]
    return pa.array(stamps, type=pa.timestamp("s"), mask=~valid), found

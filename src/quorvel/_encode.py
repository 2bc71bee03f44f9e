"""Messages built from values: a template, a header and one row of values per subset.

The columns are matched to the template's value places once per call, turned into float64
buffers (texts into one list of str, list columns into offsets and their items), and handed to
the compiled writer, which reads them in place and writes all messages with the GIL released.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Union

import numpy as np

from quorvel._keys import closest_keys
from quorvel._quorvel import TableSet, _template_slots, _write_rows

# A message holds at most this many subsets: section 3 counts them in two octets.
MAX_SUBSETS = 65535

# The typical date and time keys: given any of them, the rows' time elements are not used.
_TIME_KEYS = {"typicalDate", "typicalTime", "typicalYear", "typicalMonth", "typicalDay",
              "typicalHour", "typicalMinute", "typicalSecond"}
# What a header leaves out (beside the newest master table version): a plain edition 4 message
# of observed data from centre 0, dated 2000-01-01 00:00:00 when neither the header nor the
# rows give a time. Every other field is 0.
_DEFAULT_HEADER = {"edition": 4, "observedData": 1}
_DEFAULT_TIME = {"typicalYear": 2000, "typicalMonth": 1, "typicalDay": 1}

TableLike = Union[Mapping[str, Any], Any]


def _header_message(fields: dict[str, int], descriptors: list[int]) -> Any:
    """A BufrMessage of no subsets with the section 1 numbers of header keys `fields`: what the
    table sources choose tables by. Numbers too large for their octets are checked when the
    messages are written."""
    from quorvel._quorvel import _parse_message

    def octets(value: int, count: int) -> bytes:
        return (value % (1 << (8 * count))).to_bytes(count, "big")

    section1 = b"".join([
        octets(22, 3), octets(fields.get("masterTableNumber", 0), 1),
        octets(fields.get("bufrHeaderCentre", 0), 2),
        octets(fields.get("bufrHeaderSubCentre", 0), 2), octets(0, 1), octets(0, 1),
        octets(fields.get("dataCategory", 0), 1), octets(0, 1), octets(0, 1),
        octets(fields["masterTablesVersionNumber"], 1),
        octets(fields.get("localTablesVersionNumber", 0), 1), octets(2000, 2),
        bytes([1, 1, 0, 0, 0])])
    codes = b"".join(octets((c // 100000) << 14 | (c // 1000 % 100) << 8 | c % 1000, 2)
                     for c in descriptors)
    section3 = octets(7 + len(codes), 3) + bytes([0, 0, 0, 0x80]) + codes
    section4 = octets(4, 3) + b"\0"
    body = section1 + section3 + section4 + b"7777"
    return _parse_message(b"BUFR" + octets(8 + len(body), 3) + b"\4" + body)


def _checked_code(code: int) -> int:
    """`code` when it is a descriptor FXXYYY (WMO FM 94: F 0 to 3, X 0 to 63, Y 0 to 255),
    the fields that section 3's 16 bits can hold."""
    if not (0 <= code <= 399999 and code // 1000 % 100 <= 63 and code % 1000 <= 255):
        raise ValueError(f"template: {code:06} is not a descriptor (F 0 to 3, XX 0 to 63, "
                         "YYY 0 to 255)")
    return code


def _descriptors(template: Any) -> list[int]:
    """The descriptor codes of `template`: ints, six-digit strings, or strings of them
    separated by commas or spaces."""
    items = [template] if isinstance(template, (str, int)) else list(template)
    codes: list[int] = []
    for item in items:
        if isinstance(item, str):
            for part in item.replace(",", " ").split():
                if not (part.isdigit() and len(part) == 6):
                    raise ValueError(f"template: {part!r} is not a six-digit descriptor")
                codes.append(_checked_code(int(part)))
        elif isinstance(item, (int, np.integer)) and not isinstance(item, bool):
            codes.append(_checked_code(int(item)))
        else:
            raise TypeError(f"template: {item!r} is not a descriptor (int or six-digit str)")
    if not codes:
        raise ValueError("template: no descriptors")
    return codes


def _header_keys(header: Mapping[str, Any] | None) -> tuple[dict[str, int], bool]:
    """The header keys to set, defaults included, and whether the typical time is left to the
    rows (no typical date or time key given)."""
    from quorvel._quorvel import _settable_header_keys

    given: dict[str, int] = {}
    settable = _settable_header_keys()
    for key, value in (header or {}).items():
        if key not in settable:
            from quorvel._keys import HEADER_KEYS, unknown_key

            if key in HEADER_KEYS:
                raise ValueError(f"header {key}: computed by the writer, it cannot be set")
            raise unknown_key(key, settable, "header key")
        if key in ("typicalDate", "typicalTime") and isinstance(value, str):
            if not value.isdigit():
                raise ValueError(f"header {key}: {value!r} is not digits")
            value = int(value)
        if isinstance(value, (bool, np.bool_)):
            value = int(value)
        if not isinstance(value, (int, np.integer)):
            raise TypeError(f"header {key}: {value!r} is not an int")
        given[key] = int(value)
    from_rows = not (_TIME_KEYS & given.keys())
    keys = {**_DEFAULT_HEADER, **given}
    if from_rows:
        # Edition 2 codes no year; the rows' time elements replace these when they have them.
        time = _DEFAULT_TIME if keys["edition"] != 2 else {"typicalMonth": 1, "typicalDay": 1}
        keys.update(time)
    return keys, from_rows


_cache: Any = None


def newest_master_version() -> int:
    """The newest master table version bundled with the package (0 without the bundle)."""
    from quorvel._tables import _bundle

    bundle = _bundle()
    versions = bundle.versions(0) if bundle is not None else []
    return versions[-1] if versions else 0


def _tables_for(fields: dict[str, int], descriptors: list[int], tables: Any) -> TableSet:
    global _cache
    if isinstance(tables, TableSet):
        return tables
    from quorvel._tables import TableCache

    if tables is None:
        if _cache is None:
            _cache = TableCache()
        tables = _cache
    try:
        found: TableSet = tables.for_message(_header_message(fields, descriptors))
    except ValueError as error:
        raise ValueError(f"template {_codes_text(descriptors)}: {error}") from None
    return found


def _codes_text(descriptors: Iterable[int]) -> str:
    return ",".join(f"{code:06}" for code in descriptors)


class _Slots:
    """The value places of a template and the keys that name them."""

    def __init__(self, slots: list[tuple[int, str, int, bool, bool, int]]) -> None:
        self.slots = slots
        self.by_key: dict[str, int] = {}
        ranks: dict[str, int] = {}
        for index, (code, abbreviation, *_) in enumerate(slots):
            for name in (abbreviation, f"{code:06}"):
                if not name:
                    continue
                rank = ranks[name] = ranks.get(name, 0) + 1
                self.by_key[f"#{rank}#{name}"] = index
                if rank == 1:
                    self.by_key[name] = index

    def slot(self, key: str) -> int | None:
        return self.by_key.get(key)

    def keys(self) -> list[str]:
        """One column name for each place: its abbreviation (its code where it has none),
        with its rank where the name occurs more than once."""
        keys = []
        seen: dict[str, int] = {}
        for code, abbreviation, *_ in self.slots:
            name = abbreviation or f"{code:06}"
            rank = seen[name] = seen.get(name, 0) + 1
            keys.append(f"#{rank}#{name}" if f"#2#{name}" in self.by_key else name)
        return keys


def _columns_of(table: TableLike) -> tuple[dict[str, Any], int]:
    """The columns of `table` by name, and the number of rows."""
    if isinstance(table, Mapping):
        columns = dict(table)
    elif hasattr(table, "column_names") and hasattr(table, "column"):  # pyarrow.Table
        columns = {name: table.column(name) for name in table.column_names}
    elif hasattr(table, "columns") and hasattr(table, "iloc"):  # pandas.DataFrame
        columns = {str(name): table[name] for name in table.columns}
    else:
        raise TypeError(f"table: {type(table).__name__!r} is not a pyarrow Table, a pandas "
                        "DataFrame or a dict of columns")
    lengths = {name: len(column) for name, column in columns.items()}
    if len(set(lengths.values())) > 1:
        text = ", ".join(f"{name!r} {length}" for name, length in lengths.items())
        raise ValueError(f"table: columns differ in length ({text})")
    return columns, next(iter(lengths.values()), 0)


def _cells(column: Any) -> list[Any]:
    """The cells of a column as Python objects, nulls (and NaN of pandas) as None."""
    if hasattr(column, "to_pylist"):
        cells: list[Any] = column.to_pylist()
        return cells
    if hasattr(column, "iloc"):  # pandas.Series
        column = column.to_numpy(dtype=object)
    return [None if _is_nan(cell) else cell for cell in column]


def _is_nan(cell: Any) -> bool:
    return cell is None or (isinstance(cell, float) and cell != cell)


def _is_list(cell: Any) -> bool:
    return isinstance(cell, (list, tuple, np.ndarray))


def _item_place(index: int, offset_rows: Sequence[int] | None,
                offset_groups: Sequence[int] | None = None) -> str:
    """Where item `index` of a column lies: "row 3", "row 3 item 1" in a list column, "row 3
    list 0 item 1" in a nested one (`offset_groups` the offsets of its groups' items)."""
    if offset_rows is None:
        return f"row {index}"
    if offset_groups is None:
        row = int(np.searchsorted(offset_rows, index, side="right")) - 1
        return f"row {row} item {index - int(offset_rows[row])}"
    group = int(np.searchsorted(offset_groups, index, side="right")) - 1
    row = int(np.searchsorted(offset_rows, group, side="right")) - 1
    return (f"row {row} list {group - int(offset_rows[row])} item "
            f"{index - int(offset_groups[group])}")


def _not_number(name: str, cells: Sequence[Any], offset_rows: Sequence[int] | None,
                offset_groups: Sequence[int] | None = None) -> None:
    """Raises for the first cell of `cells` that is not a number (nor None, nor NaN)."""
    for index, cell in enumerate(cells):
        if cell is None or isinstance(cell, (bool, np.bool_)):
            continue
        if isinstance(cell, (int, float, np.integer, np.floating)):
            continue
        raise ValueError(f"{_item_place(index, offset_rows, offset_groups)}, column {name!r}: "
                         f"{cell!r} is not a number")


def _numbers(name: str, column: Any, offset_rows: Sequence[int] | None = None,
             offset_groups: Sequence[int] | None = None) -> np.ndarray:
    """A float64 array of a numeric column (NaN where missing); non-numbers raise."""
    if hasattr(column, "to_numpy") and hasattr(column, "type"):  # pyarrow
        import pyarrow as pa

        kind = column.type
        if pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(
                kind) or pa.types.is_null(kind):
            chunked = column if isinstance(column, pa.ChunkedArray) else pa.chunked_array(
                [column])
            array = chunked.cast(pa.float64()).to_numpy()
            return np.ascontiguousarray(array, dtype=np.float64)
        _not_number(name, column.to_pylist(), offset_rows, offset_groups)
    if hasattr(column, "iloc"):  # pandas.Series
        if column.dtype.kind in "biuf":
            return np.ascontiguousarray(column.to_numpy(dtype=np.float64, na_value=np.nan))
        column = column.to_numpy(dtype=object)
    array = np.asarray(column)
    if array.dtype.kind in "biuf":
        return np.ascontiguousarray(array, dtype=np.float64)
    # NumPy turns the numbers of a list that also holds texts into texts: look at the cells.
    cells = list(column) if array.dtype.kind in "US" and not isinstance(
        column, np.ndarray) else list(array)
    _not_number(name, cells, offset_rows, offset_groups)
    return np.array([np.nan if cell is None else cell for cell in cells], dtype=np.float64)


def _texts(column: Any) -> list[Any]:
    """The cells of a text column as a list (str, None or NaN; the compiled writer checks
    them)."""
    if isinstance(column, list):
        return column
    if hasattr(column, "to_pylist"):
        texts: list[Any] = column.to_pylist()
        return texts
    if hasattr(column, "tolist"):  # NumPy arrays and pandas Series
        return list(column.tolist())
    return list(column)


def _column_is_list(column: Any) -> bool:
    kind = getattr(column, "type", None)
    if kind is not None and hasattr(column, "to_pylist"):
        import pyarrow as pa

        return bool(pa.types.is_list(kind) or pa.types.is_large_list(kind)
                    or pa.types.is_fixed_size_list(kind))
    if isinstance(column, np.ndarray) and column.dtype.kind != "O":
        return column.ndim > 1
    if hasattr(column, "iloc"):  # pandas.Series: lists only in a column of objects
        if column.dtype.kind != "O":
            return False
        column = column.to_numpy(dtype=object)
    # The first cell that is not null decides; a cell of the other kind fails where it is read.
    first = next((cell for cell in column if not _is_nan(cell)), None)
    return _is_list(first)


def _flatten(name: str, cells: Sequence[Any],
             place: Callable[[int], str]) -> tuple[list[Any], np.ndarray, np.ndarray]:
    """The items of the lists `cells` (None: a null list) one after the other, the offsets of
    each list's items and whether each list is there. `place` names a cell in errors, given its
    index."""
    present = np.ones(len(cells), dtype=np.uint8)
    offsets = np.zeros(len(cells) + 1, dtype=np.uint64)
    flat: list[Any] = []
    for index, cell in enumerate(cells):
        if _is_nan(cell):
            present[index] = 0
        elif _is_list(cell):
            flat.extend(cell.tolist() if isinstance(cell, np.ndarray) else cell)
        else:
            raise ValueError(f"{place(index)}, column {name!r}: {cell!r} is not a list, "
                             "as the column's other cells are")
        offsets[index + 1] = len(flat)
    return flat, offsets, present


def _is_nested(cells: Sequence[Any]) -> bool:
    """Whether the lists of `cells` hold lists: the first item that is not null decides (a cell
    of the other kind fails where it is read)."""
    for cell in cells:
        if _is_nan(cell):
            continue
        for item in cell:
            if not _is_nan(item):
                return _is_list(item)
    return False


def _column_tuple(name: str, column: Any, slot: int,
                  info: tuple[int, str, int, bool, bool, int], rows: int) -> tuple[Any, ...]:
    _, _, _, factor, text, depth = info
    if not _column_is_list(column):
        values = _texts(column) if text else _numbers(name, column)
        return (slot, name, values, None, None)
    if depth == 0:
        what = "a replication factor" if factor else "outside every delayed replication"
        raise ValueError(f"column {name!r} holds lists, but its element is {what}: give one "
                         "value a row")
    cells = _cells(column)
    flat, offsets, present = _flatten(name, cells, lambda row: f"row {row}")
    if not _is_nested(cells):
        if text:
            return (slot, name, flat, offsets, present)
        values = _numbers(name, [None if _is_nan(v) else v for v in flat], offsets)
        return (slot, name, values, offsets, present)
    if depth < 2:
        raise ValueError(f"column {name!r} holds lists of lists, but its element lies inside one "
                         "delayed replication: give one list a row")

    def group_place(index: int) -> str:
        row = int(np.searchsorted(offsets, index, side="right")) - 1
        return f"row {row} list {index - int(offsets[row])}"

    items, group_offsets, group_present = _flatten(name, flat, group_place)
    if text:
        return (slot, name, items, offsets, present, group_offsets, group_present)
    values = _numbers(name, [None if _is_nan(v) else v for v in items], offsets, group_offsets)
    return (slot, name, values, offsets, present, group_offsets, group_present)


def encode_table(table: TableLike, template: Any, header: Mapping[str, Any] | None = None,
                 subsets: int | None = None, compressed: bool = False, on_range: str = "raise",
                 *, tables: Any = None) -> list[bytes]:
    """Messages of `template` holding one subset per row of `table`; see the API reference."""
    if on_range not in ("raise", "missing"):
        raise ValueError(f"on_range: {on_range!r} is neither 'raise' nor 'missing'")
    descriptors = _descriptors(template)
    keys, time_from_rows = _header_keys(header)
    keys.setdefault("masterTablesVersionNumber", newest_master_version())
    chosen = _tables_for(keys, descriptors, tables)
    try:
        slots = _Slots(_template_slots(chosen, descriptors))
    except ValueError as error:
        raise ValueError(f"template {_codes_text(descriptors)}: {error}") from None
    columns, rows = _columns_of(table)
    unknown = [name for name in columns if slots.slot(name) is None]
    if unknown:
        known = list(slots.by_key)
        texts = []
        for name in unknown:
            closest = closest_keys(name, known)
            hint = f" (closest: {', '.join(closest)})" if closest else ""
            texts.append(f"{name!r}{hint}")
        raise ValueError(f"columns that name no element of template "
                         f"{_codes_text(descriptors)}: {'; '.join(texts)}")
    given: list[tuple[Any, ...]] = []
    named: dict[int, str] = {}
    for name, column in columns.items():
        slot = slots.slot(name)
        assert slot is not None
        if slot in named:
            raise ValueError(f"columns {named[slot]!r} and {name!r} name the same element")
        named[slot] = name
        given.append(_column_tuple(name, column, slot, slots.slots[slot], rows))
    if subsets is None:
        per_message = min(max(rows, 1), MAX_SUBSETS)
    elif isinstance(subsets, bool) or not isinstance(subsets, (int, np.integer)):
        raise TypeError(f"subsets: {subsets!r} is not an int")
    elif not 1 <= subsets <= MAX_SUBSETS:
        raise ValueError(f"subsets: {subsets} is outside 1 to {MAX_SUBSETS}")
    else:
        per_message = int(subsets)
    return _write_rows(chosen, (descriptors, list(keys.items())), given,
                       (rows, per_message, bool(compressed), on_range == "missing",
                        time_from_rows))

"""The columns of a table as the compiled writer takes them: float64 buffers for numbers (NaN
missing), lists of str for texts, and offsets for list columns (the repetitions of a delayed
replication). Tables are pyarrow Tables, pandas DataFrames or dicts of columns."""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import Any, Union

import numpy as np

TableLike = Union[Mapping[str, Any], Any]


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

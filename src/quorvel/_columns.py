"""The columns of a table as the compiled writer takes them: float64 buffers for numbers (NaN
missing), lists of str for texts, and offsets for list columns (the repetitions of a delayed
replication). Tables are pyarrow Tables, pandas DataFrames or dicts of columns."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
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


def _not_number(name: str, cells: Sequence[Any], offset_rows: Sequence[int] | None) -> None:
    """Raises for the first cell of `cells` that is not a number (nor None, nor NaN)."""
    for index, cell in enumerate(cells):
        if cell is None or isinstance(cell, (bool, np.bool_)):
            continue
        if isinstance(cell, (int, float, np.integer, np.floating)):
            continue
        if offset_rows is None:
            place = f"row {index}"
        else:
            row = int(np.searchsorted(offset_rows, index, side="right")) - 1
            place = f"row {row} item {index - int(offset_rows[row])}"
        raise ValueError(f"{place}, column {name!r}: {cell!r} is not a number")


def _numbers(name: str, column: Any, offset_rows: Sequence[int] | None = None) -> np.ndarray:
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
        _not_number(name, column.to_pylist(), offset_rows)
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
    _not_number(name, cells, offset_rows)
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


def _column_tuple(name: str, column: Any, slot: int, info: tuple[int, str, int, bool, bool],
                  rows: int) -> tuple[Any, ...]:
    _, _, replication, factor, text = info
    if not _column_is_list(column):
        values = _texts(column) if text else _numbers(name, column)
        return (slot, name, values, None, None)
    if replication < 0 or factor:
        what = "a replication factor" if factor else "outside every delayed replication"
        raise ValueError(f"column {name!r} holds lists, but its element is {what}: give one "
                         "value a row")
    cells = _cells(column)
    present = np.ones(rows, dtype=np.uint8)
    offsets = np.zeros(rows + 1, dtype=np.uint64)
    flat: list[Any] = []
    for row, cell in enumerate(cells):
        if cell is None:
            present[row] = 0
        elif _is_list(cell):
            flat.extend(cell.tolist() if isinstance(cell, np.ndarray) else cell)
        else:
            raise ValueError(f"row {row}, column {name!r}: {cell!r} is not a list, as the "
                             "column's other cells are")
        offsets[row + 1] = len(flat)
    if text:
        values: Any = flat
    else:
        values = _numbers(name, [None if _is_nan(v) else v for v in flat], offsets)
    return (slot, name, values, offsets, present)

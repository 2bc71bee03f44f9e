"""Reading many BUFR files into one dask.dataframe: one partition per file, each decoded where
it is computed (a thread, a process, or a machine of a cluster).

Each task returns the pyarrow.Table that read_table gives; Dask's distributed scheduler moves
Arrow tables as their buffers (pickle protocol 5, out of band), not as Python objects per
value, and the tables become pandas only in the task that makes the partition. Needs the extra
quorvel[dask].
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import dask.dataframe as dd
    import pyarrow as pa


def _read_part(path: str, options: dict[str, Any]) -> pa.Table:
    from quorvel._read import read_table

    return read_table(path, **options)


def _to_pandas(table: pa.Table) -> Any:
    return table.to_pandas()


def read_arrow(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
               **options: Any) -> list[Any]:
    """One dask.delayed per file, each computing read_table(path, **options)."""
    try:
        from dask import delayed
    except ImportError:
        raise ImportError("quorvel.dask needs Dask: pip install 'quorvel[dask]'") from None
    names = [os.fspath(paths)] if isinstance(paths, (str, os.PathLike)) else [
        os.fspath(path) for path in paths]
    if not names:
        raise ValueError("no files to read")
    if "tables" in options and options["tables"] is not None:
        raise TypeError("table sets stay in the process that loaded them: give tables_dir, "
                        "definitions or wmo_tables, which each worker loads")
    return [delayed(_read_part, pure=True)(name, dict(options),
                                           dask_key_name=f"quorvel-read-{i}-{name}")
            for i, name in enumerate(names)]


def read_table(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], *,
               columns: Iterable[str] | None = None, filters: Any = None,
               required_columns: bool | Iterable[str] = True, **options: Any) -> dd.DataFrame:
    """The rows of quorvel.read_table for every file of `paths`, as one dask.dataframe with a
    partition per file, in the order given.

    `columns`, `filters`, `required_columns` and the other keyword arguments (tables_dir,
    definitions, wmo_tables, errors) are those of quorvel.read_table; each worker loads its
    own tables. Nothing is read until the frame is computed.
    """
    try:
        import dask.dataframe as dd
        from dask import delayed
    except ImportError:
        raise ImportError("quorvel.dask needs Dask: pip install 'quorvel[dask]'") from None
    if columns is not None:
        options.update(columns=list(columns) if not isinstance(columns, str) else [columns],
                       filters=filters, required_columns=required_columns)
    elif filters is not None:
        raise ValueError("filters need columns")
    parts = read_arrow(paths, **options)
    frames = [delayed(_to_pandas, pure=True)(part) for part in parts]
    return dd.from_delayed(frames, verify_meta=False)

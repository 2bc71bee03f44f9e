"""Reading many BUFR files into one dask.dataframe: one partition per file, or per block of
messages of a large file, each decoded where it is computed (a thread, a process, or a machine
of a cluster).

Each task returns the pyarrow.Table that read_table gives; Dask's distributed scheduler moves
Arrow tables as their buffers (pickle protocol 5, out of band), not as Python objects per
value, and the tables become pandas only in the task that makes the partition. Needs the extra
quorvel[dask].
"""

from __future__ import annotations

import mmap
import os
import re
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

from quorvel._errors import MessageError

if TYPE_CHECKING:
    import dask.dataframe as dd
    import pyarrow as pa

# Files larger than this are read in blocks of whole messages of about this size.
BLOCKSIZE = 64 << 20


class Block(NamedTuple):
    """The octets [start, end) of a file, which hold whole messages: the first is message
    `first` of the file; `last` tells whether the block runs to the end of the file. `tables`:
    the octet ranges of the table messages (data category 11) in force where the block starts,
    read before it so that a block of a file that carries its tables decodes with them."""

    path: str
    start: int
    end: int
    first: int
    last: bool
    tables: tuple[tuple[int, int], ...] = ()


def blocks(path: str, blocksize: int | None = BLOCKSIZE,
           messages: int | None = None) -> list[Block]:
    """The blocks of `path`: cut after the first message that scans whole once a block holds
    `blocksize` octets or `messages` messages (either None: no limit of that kind), so that
    each block scans to the same messages as the whole file does. Only section 0 of each
    message is read, through a file mapping."""
    size = os.path.getsize(path)
    if size == 0 or ((blocksize is None or size <= blocksize) and messages is None):
        return [Block(path, 0, size, 0, True)]
    from quorvel._quorvel import _scan_ends, _scan_headers

    with open(path, "rb") as stream, mmap.mmap(stream.fileno(), 0, access=mmap.ACCESS_READ) as view:
        ends = _scan_ends(view)
        before = _carried_tables(_scan_headers(view))
    found: list[Block] = []
    start = first = 0
    for index, end in enumerate(ends):
        if end < 0 or index + 1 == len(ends):
            continue  # a block ends only after a message that scanned whole, and not at the last
        full = (blocksize is not None and end - start >= blocksize) or (
            messages is not None and index + 1 - first >= messages)
        if full:
            found.append(Block(path, start, end, first, False, before[first]))
            start, first = end, index + 1
    found.append(Block(path, start, size, first, True,
                       before[first] if first < len(before) else ()))
    return found


def _carried_tables(headers: list[Any]) -> list[tuple[tuple[int, int], ...]]:
    """The octet ranges of the table messages in force before each message, as read takes
    them: a block of table messages lasts until a table message after data, or after one
    without subsets."""
    from quorvel._tables import TABLES_CATEGORY

    carried: list[tuple[int, int]] = []
    before: list[tuple[tuple[int, int], ...]] = []
    ended = False
    for offset, declared, _, bufr, _ in headers:
        tables = bufr is not None and bufr.data_category == TABLES_CATEGORY
        if tables and ended:  # a new block: the one before is not needed from here on
            carried, ended = [], False
        before.append(tuple(carried))
        if bufr is None:
            continue
        if tables:
            carried.append((offset, offset + declared))
            ended = bufr.number_of_subsets == 0
        else:
            ended = bool(carried)
    return before


_CUT = re.compile(r"^message is cut at offset (\d+)")


def _read_block(block: Block, options: dict[str, Any]) -> pa.Table:
    """read_table of one block, with the file's message numbers, offsets and path."""
    import pyarrow as pa
    import pyarrow.compute as pc

    from quorvel._read import read_table

    if block.start == 0 and block.last:
        return read_table(block.path, **options)
    with open(block.path, "rb") as stream:
        carried = []
        for start, end in block.tables:
            stream.seek(start)
            carried.append(stream.read(end - start))
        stream.seek(block.start)
        data = b"".join([*carried, stream.read(block.end - block.start)])
    # The table messages read first add no rows; the block's own messages follow them.
    first = block.first - len(block.tables)
    start = block.start - sum(map(len, carried))
    try:
        table = read_table(data, **options)
    except MessageError as error:
        if error.offset < block.start - start:
            # A table message read before the block: its own failure, which the block that
            # holds it reports too.
            at = error.offset
            for (table_start, _), octets in zip(block.tables, carried):
                if at < len(octets):
                    raise MessageError(table_start + at, error.reason, block.path,
                                       None) from None
                at -= len(octets)
        reason = _CUT.sub(lambda m: f"message is cut at offset {int(m.group(1)) + start}",
                          error.reason)
        index = None if error.index is None else error.index + first
        raise MessageError(error.offset + start, reason, block.path, index) from None
    for name, base in (("message", first), ("offset", start)):
        at = table.schema.get_field_index(name)
        if at >= 0 and base:
            field = table.schema.field(at)
            moved = pc.add(table.column(at), pa.scalar(base, field.type))
            table = table.set_column(at, field, moved)
    return table


def _to_pandas(table: pa.Table) -> Any:
    return table.to_pandas()


def _names(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[str]:
    names = [os.fspath(paths)] if isinstance(paths, (str, os.PathLike)) else [
        os.fspath(path) for path in paths]
    if not names:
        raise ValueError("no files to read")
    for name in names:
        if not isinstance(name, str):
            raise TypeError("a bytes path is not accepted; give a str or a pathlib.Path")
    return names


def read_arrow(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]], *,
               blocksize: int | None = BLOCKSIZE, block_messages: int | None = None,
               **options: Any) -> list[Any]:
    """One dask.delayed per file or block of a file (see read_table), each computing
    read_table of its octets with `options`."""
    try:
        from dask import delayed
    except ImportError:
        raise ImportError("quorvel.dask needs Dask: pip install 'quorvel[dask]'") from None
    if "tables" in options and options["tables"] is not None:
        raise TypeError("table sets stay in the process that loaded them: give tables_dir, "
                        "definitions or wmo_tables, which each worker loads")
    if "skipped" in options:
        raise TypeError("skipped cannot collect errors in other processes")
    parts = [block for name in _names(paths) for block in blocks(name, blocksize, block_messages)]
    return [delayed(_read_block, pure=True)(
        block, dict(options), dask_key_name=f"quorvel-read-{i}-{block.path}-{block.start}")
        for i, block in enumerate(parts)]


def read_table(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], *,
               columns: Iterable[str] | None = None, filters: Any = None,
               required_columns: bool | Iterable[str] = True, blocksize: int | None = BLOCKSIZE,
               block_messages: int | None = None, **options: Any) -> dd.DataFrame:
    """The rows of quorvel.read_table for every file of `paths`, as one dask.dataframe with a
    partition per file, in the order given; a file larger than `blocksize` octets is read in
    blocks of whole messages of about that size, one partition each (`block_messages`: at most
    that many messages per block as well; blocksize=None: whole files).

    `columns`, `filters`, `required_columns` and the other keyword arguments (tables_dir,
    definitions, wmo_tables, errors) are those of quorvel.read_table; each worker loads its
    own tables. The blocks are found here, from section 0 of each message of a large file;
    nothing is decoded until the frame is computed.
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
    parts = read_arrow(paths, blocksize=blocksize, block_messages=block_messages, **options)
    frames = [delayed(_to_pandas, pure=True)(part) for part in parts]
    return dd.from_delayed(frames, verify_meta=False)

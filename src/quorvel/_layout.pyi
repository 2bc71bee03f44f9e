"""What the package needs of a decode beyond the flat list: subset boundaries, and records
built in one pass (a small compiled helper of the package)."""

from typing import TypeVar

from quorvel._quorvel import TableSet

_Record = TypeVar("_Record", bound=tuple[object, ...])

def subset_lengths(data: bytes, tables: TableSet) -> list[int]: ...
def records(data: bytes, tables: TableSet, record: type[_Record]) -> list[list[_Record]]: ...
def columns(
    data: bytes, tables: TableSet
) -> tuple[list[int], list[int], list[str], list[str], list[str | float | None], list[str | None]]: ...
def group_records(
    record: type[_Record],
    columns: tuple[
        list[int], list[int], list[str], list[str], list[str | float | None], list[str | None]
    ],
) -> list[list[_Record]]: ...

"""What the package needs of a decode beyond the flat list: subset boundaries, and records
built in one pass (a small compiled helper of the package)."""

from typing import TypeVar

from quorvel._quorvel import TableSet

_Record = TypeVar("_Record", bound=tuple[object, ...])

def subset_lengths(data: bytes, tables: TableSet) -> list[int]: ...
def records(data: bytes, tables: TableSet, record: type[_Record]) -> list[list[_Record]]: ...

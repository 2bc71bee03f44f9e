"""Subset boundaries of a decoded message (a small compiled helper of the package)."""

from quorvel._quorvel import TableSet

def subset_lengths(data: bytes, tables: TableSet) -> list[int]: ...

"""The exceptions of the Python package (the compiled module raises only built-in ones)."""

from __future__ import annotations


class QuorvelError(Exception):
    """Base class of the errors that the package itself raises."""


class MessageError(QuorvelError, ValueError):
    """A message of a file or buffer could not be split, parsed, given tables or decoded.

    ``offset`` is where the message's "BUFR" marker lies in its source, ``reason`` the text of
    the underlying failure, ``source`` the path (or None for a buffer or stream) and ``index``
    the message's position among the messages of its source, counted from 0.
    """

    def __init__(self, offset: int, reason: str, source: str | None = None,
                 index: int | None = None) -> None:
        super().__init__(f"message at offset {offset}: {reason}")
        self.offset = offset
        self.reason = reason
        self.source = source
        self.index = index

    def __reduce__(self) -> tuple[type[MessageError], tuple[int, str, str | None, int | None]]:
        # Pickling (process pools) would otherwise call __init__ with the formatted text alone.
        return (type(self), (self.offset, self.reason, self.source, self.index))


class TablesNotFoundError(QuorvelError, FileNotFoundError):
    """No BUFR tables were given and none were found in the places searched, the tables bundled
    with the package included (an install that lost them).

    ``searched`` lists those places, in the order they were tried.
    """

    def __init__(self, searched: list[str]) -> None:
        places = "".join(f"\n  {place}" for place in searched) or " (no places to search)"
        super().__init__(
            "no BUFR tables found (the tables bundled with quorvel are missing: reinstall it): "
            "give a table directory, an ecCodes definitions root or WMO CSV tables, or set "
            f"ECCODES_DEFINITION_PATH; searched:{places}"
        )
        self.searched = list(searched)

    def __reduce__(self) -> tuple[type[TablesNotFoundError], tuple[list[str]]]:
        return (type(self), (self.searched,))

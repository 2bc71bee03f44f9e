"""The exceptions of the Python package (the compiled module raises only built-in ones)."""

from __future__ import annotations


class QuorvelError(Exception):
    """Base class of the errors that the package itself raises."""


class MessageError(QuorvelError, ValueError):
    """A message of a file or buffer could not be split, parsed, given tables or decoded.

    ``offset`` is where the message's "BUFR" marker lies in its source, ``reason`` the text of
    the underlying failure, ``source`` the path (or None for a buffer or stream) and ``index``
    the message's position among the messages of its source, counted from 0. The text names
    the source first when it is known: "obs.bufr: message at offset 1234: reason".
    """

    def __init__(self, offset: int, reason: str, source: str | None = None,
                 index: int | None = None) -> None:
        where = f"{source}: " if source is not None else ""
        super().__init__(f"{where}message at offset {offset}: {reason}")
        self.offset = offset
        self.reason = reason
        self.source = source
        self.index = index

    def __reduce__(self) -> tuple[type[MessageError], tuple[int, str, str | None, int | None]]:
        # Pickling (process pools) would otherwise call __init__ with the formatted text alone.
        return (type(self), (self.offset, self.reason, self.source, self.index))


class MappingError(QuorvelError, ValueError):
    """A csv2bufr mapping that cannot be read, or means what quorvel cannot write; the text
    names the mapping and the JSON path of what is wrong."""


# The compiled module labels every failure of its generic kind "csv/table parse error", also
# those of reading section 4 (too few bits, the data walk's limits), which are not about tables.
_PARSE_LABEL = "csv/table parse error: "


def data_reason(text: str) -> str:
    """The text of a failure to parse a message, or to decode it with tables already loaded,
    without the table label: such a failure lies in the message itself."""
    return text[len(_PARSE_LABEL):] if text.startswith(_PARSE_LABEL) else text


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


class UnknownKeyError(QuorvelError, KeyError):
    """A key (a header field or element name) that is not known, with the closest known ones.

    ``key`` is the name as given, ``closest`` the known names most like it (perhaps none).
    """

    def __init__(self, key: str, closest: list[str], what: str = "key") -> None:
        hint = f"; did you mean {' or '.join(map(repr, closest))}?" if closest else ""
        super().__init__(f"unknown {what} {key!r}{hint}")
        self.key = key
        self.closest = list(closest)
        self.what = what

    def __str__(self) -> str:
        # KeyError would show the text quoted, as it does a missing dict key.
        return str(self.args[0])

    def __reduce__(self) -> tuple[type[UnknownKeyError], tuple[str, list[str], str]]:
        return (type(self), (self.key, self.closest, self.what))


class AbsentKeyWarning(UserWarning):
    """A key that is known (to the tables, or a header or computed key) occurs in no message
    read, so the rows lack it or its filter matches none: the messages may carry the quantity
    under another element, as older reports carry air temperature at 2 m (012004) where
    newer ones carry 012101.

    ``key`` is the key as given; ``where`` says which messages were read ("no message read
    from obs.bufr (50 messages)"); ``effect`` what follows for the result (perhaps "");
    ``closest`` the keys present in those messages most like it (perhaps none).
    """

    def __init__(self, key: str, where: str, effect: str, closest: list[str]) -> None:
        text = f"key {key!r} occurs in {where}"
        if effect:
            text += f", so {effect}"
        if closest:
            names = ", ".join(map(repr, closest))
            text += (f"; the closest key present is {names}" if len(closest) == 1
                     else f"; the closest keys present are {names}")
        super().__init__(text)
        self.key = key
        self.where = where
        self.effect = effect
        self.closest = list(closest)

    def __reduce__(self) -> tuple[type[AbsentKeyWarning], tuple[str, str, str, list[str]]]:
        return (type(self), (self.key, self.where, self.effect, self.closest))

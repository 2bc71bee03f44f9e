"""Cutting a buffer or a binary stream into BUFR messages with the compiled splitter: a message
starts at a "BUFR" marker and is as long as the 24-bit total length in section 0 declares; the
search resumes at that declared end, so octets between messages are skipped and a "BUFR" inside
a message is never taken for a new one.

Unlike the compiled splitter's public form, which fails as a whole, these report each failure
with the offset of its marker, so that a caller may skip it and go on; a message that the input
ends inside is reported as cut where the input ends, not as a bad section 0.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import NamedTuple

from quorvel._errors import data_reason
from quorvel._quorvel import _scan_message

_CHUNK = 1 << 20


def cut(marker: int, length: int, available: int) -> str:
    """The text for a message whose input ends before its declared length."""
    return (f"message is cut at offset {marker + available}: it declares {length} octets "
            f"but the input ends {available} octets after its start")


class Piece(NamedTuple):
    """One marker found: its offset and either the message's octets or the failure's text."""

    offset: int
    data: bytes | None
    error: str | None


def _failure(marker: int, declared: int | None, reason: str, available: int) -> str:
    # A marker too close to the end for section 0 keeps the splitter's own text.
    return reason if declared is None else cut(marker, declared, available)


def split_buffer(data: bytes) -> Iterator[Piece]:
    """The messages of an in-memory buffer. A message that runs past the end is reported as
    cut and the search goes on after its marker; a marker too close to the end to hold
    section 0 ends the search."""
    position = 0
    while (found := _scan_message(data, position)) is not None:
        marker, declared, position, reason = found
        if reason is not None:
            yield Piece(marker, None, _failure(marker, declared, reason, len(data) - marker))
        else:
            yield Piece(marker, data[marker : marker + declared], None)


def split_stream(read: Callable[[int], bytes], chunk: int = _CHUNK) -> Iterator[Piece]:
    """The messages of a binary stream read in chunks, with the results of split_buffer on its
    whole content. Memory stays within one chunk plus the largest message (16 MiB at most)."""
    buffer = bytearray()
    base = 0  # offset in the stream of buffer[0]
    position = 0  # where the search resumes, relative to buffer
    at_end = False

    def fill(needed: int) -> None:
        nonlocal at_end
        while len(buffer) < needed and not at_end:
            block = read(chunk)
            if not isinstance(block, (bytes, bytearray)):
                raise TypeError(
                    f"the stream must be opened in binary mode; read() gave {type(block).__name__}"
                )
            if block:
                buffer.extend(block)
            else:
                at_end = True

    while True:
        del buffer[:position]
        base += position
        found = _scan_message(buffer, 0)
        if found is None:
            if at_end:
                return
            # Keep the last three octets: they may be the start of a marker.
            keep = max(len(buffer) - 3, 0)
            del buffer[:keep]
            base += keep
            fill(len(buffer) + 1)
            position = 0
            continue
        marker, declared, position, reason = found
        if reason is not None and not at_end:
            # Only the end of the input is final: read what the marker needs and scan again.
            fill(marker + (8 if declared is None else declared))
            position = marker
            continue
        if reason is not None:
            yield Piece(base + marker, None, _failure(base + marker, declared, reason,
                                                      len(buffer) - marker))
        else:
            yield Piece(base + marker, bytes(buffer[marker : marker + declared]), None)


def _scan_reason(data: bytes | bytearray | memoryview, offset: int, reason: str) -> str:
    """The text `read` gives for a failure that the compiled scan reports as `reason`."""
    if reason == f"section 0 at offset {offset} is truncated":
        # The scan stops at a marker whose declared length runs past the end of the input.
        declared = int.from_bytes(data[offset + 4 : offset + 7], "big")
        return cut(offset, declared, len(data) - offset)
    return data_reason(reason)

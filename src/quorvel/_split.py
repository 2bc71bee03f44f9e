"""Cutting a buffer or a binary stream into BUFR messages, octet for octet as the compiled
splitter does: a message starts at a "BUFR" marker and is as long as the 24-bit total length in
section 0 declares; the search resumes at that declared end, so octets between messages are
skipped and a "BUFR" inside a message is never taken for a new one.

Unlike the compiled splitter, which fails as a whole, these report each failure with the offset
of its marker, so that a caller may skip it and go on; a message that the input ends inside is
reported as cut where the input ends, not as a bad section 0.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import NamedTuple

MARKER = b"BUFR"
_CHUNK = 1 << 20

# The compiled module's own text for a marker too close to the end to hold section 0.
TOO_SHORT = "message is too short to be BUFR"


def cut(marker: int, length: int, available: int) -> str:
    """The text for a message whose input ends before its declared length."""
    return (f"message is cut at offset {marker + available}: it declares {length} octets "
            f"but the input ends {available} octets after its start")


class Piece(NamedTuple):
    """One marker found: its offset and either the message's octets or the failure's text."""

    offset: int
    data: bytes | None
    error: str | None


def _declared_length(octets: bytes | bytearray, at: int) -> int:
    return int.from_bytes(octets[at + 4 : at + 7], "big")


def _next_start(marker: int, length: int) -> int:
    # A declared length of 0 would find the same marker again; 1 to 7 resume inside the marker
    # exactly as the compiled splitter does (the parser then reports the view as too short).
    return marker + max(length, 1)


def split_buffer(data: bytes) -> Iterator[Piece]:
    """The messages of an in-memory buffer. A message that runs past the end is reported as
    cut and the search goes on after its marker; a marker too close to the end to hold
    section 0 ends the search."""
    size = len(data)
    position = 0
    while size - position >= 4:
        marker = data.find(MARKER, position)
        if marker < 0:
            return
        if marker + 8 > size:
            yield Piece(marker, None, TOO_SHORT)
            return
        length = _declared_length(data, marker)
        if marker + length > size:
            yield Piece(marker, None, cut(marker, length, size - marker))
            position = marker + len(MARKER)
            continue
        yield Piece(marker, data[marker : marker + length], None)
        position = _next_start(marker, length)


def split_stream(read: Callable[[int], bytes], chunk: int = _CHUNK) -> Iterator[Piece]:
    """The messages of a binary stream read in chunks, with the results of split_buffer on its
    whole content. Memory stays within one chunk plus the largest message (16 MiB at most)."""
    buffer = bytearray()
    base = 0  # offset in the stream of buffer[0]
    position = 0  # where the search resumes, relative to buffer
    at_end = False

    def fill(needed: int) -> bool:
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
        return len(buffer) >= needed

    while True:
        if position:
            del buffer[:position]
            base += position
            position = 0
        marker = buffer.find(MARKER)
        while marker < 0:
            # Keep the last three octets: they may be the start of a marker.
            keep = max(len(buffer) - 3, 0)
            del buffer[:keep]
            base += keep
            if at_end or not fill(len(buffer) + 1):
                return
            marker = buffer.find(MARKER)
        if not fill(marker + 8):
            yield Piece(base + marker, None, TOO_SHORT)
            return
        length = _declared_length(buffer, marker)
        if not fill(marker + length):
            yield Piece(base + marker, None, cut(base + marker, length, len(buffer) - marker))
            position = marker + len(MARKER)
            continue
        yield Piece(base + marker, bytes(buffer[marker : marker + length]), None)
        position = _next_start(marker, length)

"""Writing messages: each decoded message encoded anew and written to a path or binary file."""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import IO, TYPE_CHECKING, Union

if TYPE_CHECKING:
    from quorvel._read import Message

Target = Union[str, "os.PathLike[str]", IO[bytes]]


def write(target: Target, messages: Iterable[Message | bytes]) -> int:
    """Writes each message (see Message.write) one after the other to `target`, a path (created
    or replaced) or a binary file open for writing, and returns the number of octets written.
    Messages already encoded (the bytes that encode_table returns) are written as they are. A
    path is written only once every message has been encoded, so a message that fails leaves
    no partial file behind."""
    if isinstance(target, (str, os.PathLike)):
        encoded = [_octets(message) for message in messages]
        with open(target, "wb") as file:
            for octets in encoded:
                file.write(octets)
        return sum(len(octets) for octets in encoded)
    total = 0
    for message in messages:
        octets = _octets(message)
        target.write(octets)
        total += len(octets)
    return total


def _octets(message: Message | bytes) -> bytes:
    if isinstance(message, (bytes, bytearray, memoryview)):
        return bytes(message)
    return message.write()

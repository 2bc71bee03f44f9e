"""`quorvel set`: messages written anew with header keys or values changed, as bufr_set -s."""

from __future__ import annotations

import argparse
from typing import NamedTuple

from quorvel import _keys
from quorvel._read import Message
from quorvel.cli._common import _Run, add_common, add_files, add_tables
from quorvel.cli.copy import add_output, rewrite


class _Change(NamedTuple):
    """One KEY=VALUE of -s: a header key and its whole number, or an element key and its
    value as written."""

    key: str
    number: int | None
    text: str


def add_to(commands: argparse._SubParsersAction) -> None:
    setter = commands.add_parser(
        "set", description="Writes every message of the files to OUT with the -s changes, like "
        "bufr_set -s. Header keys take whole numbers: edition (3 or 4 rewrites section 1 in "
        "that edition's layout and keeps the data), masterTableNumber, bufrHeaderCentre, "
        "bufrHeaderSubCentre, updateSequenceNumber, dataCategory, "
        "internationalDataSubCategory, dataSubCategory, masterTablesVersionNumber, "
        "localTablesVersionNumber, typicalYear to typicalSecond, typicalDate (YYYYMMDD), "
        "typicalTime (HHMMSS), observedData. Element keys (#2#airTemperature, "
        "airTemperature for the first one, 012101) change that value in every subset: a "
        "number, a text, or MISSING. OUT is written only when every message was: a key "
        "unknown, a value out of range or a message that fails leaves no file.")
    add_files(setter)
    setter.add_argument("-s", "--set", dest="changes", action="append", required=True,
                        metavar="KEY=VALUE[,KEY=VALUE]", type=_changes,
                        help="keys to set; several -s add up, and a key set again keeps "
                        "its last value")
    add_output(setter)
    add_tables(setter)
    add_common(setter)
    setter.set_defaults(run_command=command)


def _changes(text: str) -> list[_Change]:
    found = []
    for part in text.split(","):
        key, equals, value = (item.strip() for item in part.partition("="))
        if not equals or not key:
            raise argparse.ArgumentTypeError(f"{part!r}: expected KEY=VALUE")
        number = None
        if _keys.is_header_key(key):
            try:
                number = int(value)
            except ValueError:
                raise argparse.ArgumentTypeError(
                    f"{key}={value}: expected a whole number") from None
        found.append(_Change(key, number, value))
    return found


def _value(text: str) -> float | str | None:
    """The value an element is set to: None for MISSING, a number where the text is one,
    else the text."""
    if text.upper() == "MISSING":
        return None
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def command(run: _Run, args: argparse.Namespace) -> None:
    changes = [change for group in args.changes for change in group]
    header = {change.key: change.number for change in changes if change.number is not None}
    elements = [change for change in changes if change.number is None]

    def prepare(message: Message) -> bool:
        if header:
            message.set(**header)
        for change in elements:
            value = _value(change.text)
            try:
                message.set_value(change.key, value)
            except TypeError:
                # Digits are a text too, for a character element (a station name "1234").
                if not isinstance(value, (int, float)):
                    raise
                message.set_value(change.key, change.text)
        return True

    rewrite(run, args, prepare)

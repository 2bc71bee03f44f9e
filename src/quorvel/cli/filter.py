"""`quorvel filter`: copy the messages that match conditions, octet for octet."""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Sequence
from typing import IO, NamedTuple

from quorvel import _keys
from quorvel._errors import MessageError, UnknownKeyError
from quorvel._quorvel import BufrMessage
from quorvel._read import Columns, Message
from quorvel._tables import TableCache
from quorvel.cli._common import (
    EXIT_USAGE,
    _report,
    _Run,
    _same_file,
    _start_progress,
    _table_cache,
    _undecoded,
    add_common,
    add_files,
    add_tables,
)


def add_to(commands: argparse._SubParsersAction) -> None:
    where = commands.add_parser(
        "filter",
        description="Copies the messages of the files that meet every -w condition to OUT, "
        "unchanged, like bufr_copy -w. Header keys are read without decoding; element keys "
        "(blockNumber, airTemperature, 012101, #2#airTemperature) decode the message and match "
        "when any subset has a matching value. Table messages (data category 11) are copied "
        "before the first match that uses their tables.")
    add_files(where)
    where.add_argument("-w", "--where", action="append", required=True, metavar="KEY=V1/V2",
                       help="a condition: KEY equal to one of the values (KEY!=... for none "
                       "of them; MISSING matches a missing value); several -w, or conditions "
                       "joined by commas, must all hold")
    where.add_argument("-o", "--output", required=True, metavar="OUT",
                       help="the file to write ('-' for standard output)")
    add_tables(where)
    add_common(where)
    where.set_defaults(run_command=command)


class _Condition(NamedTuple):
    """One KEY=V1/V2 (or KEY!=...) of -w: the key, the values as given, and whether it asks
    for none of them."""

    key: str
    wanted: tuple[str, ...]
    negated: bool


def _conditions(clauses: Sequence[str]) -> list[_Condition]:
    """The conditions of every -w; commas join several in one -w, as in bufr_copy -w.

    Raises ValueError naming a clause that has no '='.
    """
    found: list[_Condition] = []
    for clause in clauses:
        for part in clause.split(","):
            key, equals, values = part.partition("=")
            negated = key.endswith("!")
            key = key.removesuffix("!").strip()
            if not equals or not key:
                raise ValueError(f"-w {clause!r}: expected KEY=VALUE[/VALUE...]")
            found.append(_Condition(key, tuple(v.strip() for v in values.split("/")), negated))
    return found


class _Wanted:
    """The values of a condition in the forms that values are compared in."""

    def __init__(self, condition: _Condition) -> None:
        self.condition = condition
        self.missing = any(v.upper() == "MISSING" for v in condition.wanted)
        self.texts = set(condition.wanted)
        self.numbers: list[float] = []
        for text in condition.wanted:
            try:
                self.numbers.append(float(text))
            except ValueError:
                pass

    def one(self, value: object) -> bool:
        """Whether one value is one of the wanted ones (before any negation)."""
        if value is None:
            return self.missing
        if isinstance(value, str):
            # Character data are padded with spaces to the element's width.
            return value.strip() in self.texts or value in self.texts
        if isinstance(value, tuple):
            return any(self.one(item) for item in value)
        if isinstance(value, (int, float)):
            # Decoded values are scaled binary numbers (12.3 may come back as 12.300000000000001).
            return any(math.isclose(value, number, rel_tol=1e-9, abs_tol=1e-9)
                       for number in self.numbers)
        return False

    def holds(self, found: bool) -> bool:
        return found != self.condition.negated


class _Filter:
    """The -w conditions of a filter run, split into header ones and element ones."""

    def __init__(self, conditions: list[_Condition]) -> None:
        self.header: list[tuple[_keys.Getter, _Wanted]] = []
        self.elements: list[tuple[str, _keys.ElementKey, _Wanted]] = []
        for condition in conditions:
            if _keys.is_header_key(condition.key):
                self.header.append((_keys.header_getter(condition.key), _Wanted(condition)))
            else:
                parsed = _keys.parse_element_key(condition.key)
                self.elements.append((condition.key, parsed, _Wanted(condition)))
        self.index = _keys.ElementIndex()
        self._checked = False

    def header_holds(self, bufr: BufrMessage) -> bool:
        return all(wanted.holds(wanted.one(get(bufr))) for get, wanted in self.header)

    def elements_hold(self, message: Message) -> bool:
        """Whether every element condition holds: some value of the element, in any subset,
        is a wanted one (for KEY!=..., none is). Decodes the message.

        Raises UnknownKeyError when the first tables used lack a key's abbreviation.
        """
        tables = message.tables
        if not self._checked:
            for key, _, _ in self.elements:
                self.index.check(tables, key)
            self._checked = True
        columns = message.columns()
        for _, parsed, wanted in self.elements:
            codes = set(self.index.codes(tables, parsed))
            if not wanted.holds(_element_found(columns, codes, parsed.rank, wanted)):
                return False
        return True


def _element_found(columns: Columns, codes: set[int], rank: int | None, wanted: _Wanted) -> bool:
    descriptors, values = columns.descriptors, columns.values
    start = 0
    for length in columns.lengths:
        seen = 0
        for i in range(start, start + length):
            if descriptors[i] in codes:
                seen += 1
                if (rank is None or seen == rank) and wanted.one(values[i]):
                    return True
        start += length
    return False


def command(run: _Run, args: argparse.Namespace) -> None:
    names: list[str] = args.files
    try:
        where = _Filter(_conditions(args.where))
    except ValueError as error:
        run.fail(EXIT_USAGE, None, str(error))
        return
    output: str = args.output
    if output != "-" and _same_file(output, names):
        run.fail(EXIT_USAGE, None, f"the output {output} is one of the input files")
        return
    cache = _table_cache(run, args) if where.elements else TableCache()
    if cache is None:
        # Perhaps no tables were meant to be needed, and a header key is misspelt.
        for key, parsed, _ in where.elements:
            near = _keys.closest_keys(parsed.name, _keys.HEADER_KEYS)
            hint = f"; did you mean {' or '.join(map(repr, near))}?" if near else ""
            run.fail(EXIT_USAGE, None, f"{key!r} is not a header key, and element keys need "
                     f"tables{hint}")
        return
    sink: IO[bytes] | None = None
    sizes = _start_progress(run, names, args.no_progress)
    # The table messages of the current block, written before the first match after them so
    # that the output still carries the tables its data use.
    carried: list[bytes] = []
    block_ended = False
    try:
        for name, message in _undecoded(run, names, sizes, cache):
            if message.is_table_message:
                if block_ended:
                    carried, block_ended = [], False
                carried.append(message.data)
                block_ended = message.number_of_subsets == 0
                continue
            block_ended = True
            if not where.header_holds(message.bufr):
                continue
            if where.elements:
                try:
                    if not where.elements_hold(message):
                        continue
                except MessageError as error:
                    _report(run, name, error)
                    continue
            if sink is None:
                # Opened at the first match, so that an unknown key leaves no file.
                sink = sys.stdout.buffer if output == "-" else open(output, "wb")
            for octets in carried:
                sink.write(octets)
            carried = []
            sink.write(message.data)
        if sink is None and output != "-":
            sink = open(output, "wb")
    except UnknownKeyError as error:
        run.fail(EXIT_USAGE, None, str(error))
    except OSError as error:
        run.fail(EXIT_USAGE, output, error.strerror or str(error))
    finally:
        if sink is not None and output != "-":
            sink.close()
        elif sink is not None:
            sink.flush()

"""`quorvel template`: the value places of a template, named by the keys encode_table takes."""

from __future__ import annotations

import argparse
import csv
from typing import Any, NamedTuple

from quorvel.cli._common import (
    EXIT_USAGE,
    _line,
    _positive,
    _Run,
    _table_cache,
    add_common,
    add_tables,
)

# How deep Table D sequences may nest before the template is taken as looping.
_MAX_DEPTH = 64


def add_to(commands: argparse._SubParsersAction) -> None:
    template = commands.add_parser(
        "template",
        description="Prints the value places of a template in order, one per line: the key "
        "that names it as a column of quorvel.encode_table (the plain key where it occurs "
        "once, '#N#key' otherwise), its descriptor, unit, scale and width (after 201YYY, "
        "202YYY, 207YYY and 208YYY), its code or flag table, and its replication. The body "
        "of a delayed replication is listed once: give its columns a list per row (one value "
        "per repetition, the count being the length of the lists), or give the count in the "
        "column of the factor's key (e.g. delayedDescriptorReplicationFactor) and a scalar "
        "or a list of that length; a factor's column must then hold a count in every row (0 "
        "for none): remove it to count by the lists. Fixed replications are unrolled, each "
        "repetition its own key.")
    template.add_argument("descriptors", metavar="DESCRIPTOR[,DESCRIPTOR...]",
                          help="the template: six-digit descriptors separated by commas")
    template.add_argument("--master-version", type=_positive, metavar="N",
                          help="lay out with master table version N (default: the newest "
                          "bundled)")
    template.add_argument("--csv", action="store_true",
                          help="write instead a blank CSV input for encode_table: one header "
                          "row of the keys")
    add_tables(template)
    add_common(template)
    template.set_defaults(run_command=command)


class _Place(NamedTuple):
    """What a value place is, as the writer encodes it."""

    unit: str
    scale: int
    width: int
    # The counts of the fixed replications that hold the place, outermost first.
    fixed: tuple[int, ...]


def _is_table(unit: str) -> bool:
    """Whether an element of `unit` is a code or flag table (ecCodes writes "CODE TABLE",
    other tables "Code table")."""
    return unit.upper() in ("CODE TABLE", "FLAG TABLE")


class _Walk:
    """The value places of a template with the operators in force, in the order the writer
    lays them out: fixed replications unrolled, a delayed replication's factor then its body
    once. Only what the layout accepts is followed; the layout refuses the rest."""

    def __init__(self, tables: Any) -> None:
        self.tables = tables
        self.places: list[_Place] = []
        self.width_change = 0  # 201YYY
        self.scale_change = 0  # 202YYY
        self.increase = 0  # 207YYY
        self.text_width = 0  # 208YYY, in characters

    def run(self, codes: list[int], fixed: tuple[int, ...], depth: int = 0) -> None:
        if depth > _MAX_DEPTH:
            raise ValueError("sequences nest too deep")
        index = 0
        while index < len(codes):
            code = codes[index]
            index += 1
            kind, x, y = code // 100000, code // 1000 % 100, code % 1000
            if kind == 0:
                self.element(code, fixed)
            elif kind == 3:
                sequence = self.tables.get_sequence(code)
                if sequence is None:
                    raise ValueError(f"sequence {code:06} is not in Table D")
                self.run(list(sequence.members), fixed, depth + 1)
            elif kind == 1:
                if y == 0:
                    # WMO FM 94 regulation 94.5.4: the delayed factor follows the operator.
                    self.element(codes[index], fixed)
                    index += 1
                    self.run(codes[index:index + x], fixed, depth + 1)
                else:
                    for _ in range(y):
                        self.run(codes[index:index + x], (*fixed, y), depth + 1)
                index += x
            elif x == 1:
                self.width_change = y - 128 if y else 0
            elif x == 2:
                self.scale_change = y - 128 if y else 0
            elif x == 5:
                self.places.append(_Place("CCITT IA5", 0, 8 * y, fixed))
            elif x == 7:
                self.increase = y
            elif x == 8:
                self.text_width = y

    def element(self, code: int, fixed: tuple[int, ...]) -> None:
        entry = self.tables.get_element(code)
        if entry is None:
            raise ValueError(f"element {code:06} is not in Table B")
        unit, scale, width = entry.unit, entry.scale, entry.width
        if unit.upper() == "CCITT IA5":
            width = 8 * self.text_width if self.text_width else width
        elif not _is_table(unit) and code // 1000 != 31:
            # 207YYY raises the scale by YYY and the width by (10 * YYY + 2) // 3 bits; 201YYY
            # and 202YYY add to what results (WMO FM 94 Table C).
            scale += self.increase + self.scale_change
            width += (10 * self.increase + 2) // 3 + self.width_change
        self.places.append(_Place(unit, scale, width, fixed))


_COLUMNS = ("key", "code", "unit", "scale", "width", "table", "replication")


def command(run: _Run, args: argparse.Namespace) -> None:
    # encode_table's module imports NumPy: only when the command runs.
    from quorvel import _encode
    from quorvel._quorvel import _template_slots

    try:
        descriptors = _encode._descriptors(args.descriptors)
    except ValueError as error:
        run.fail(EXIT_USAGE, None, str(error))
        return
    cache = _table_cache(run, args)
    if cache is None:
        return
    version = args.master_version or _encode.newest_master_version()
    fields = {**_encode._DEFAULT_HEADER, "masterTablesVersionNumber": version}
    try:
        # _tables_for names the template in its errors already.
        tables = _encode._tables_for(fields, descriptors, cache)
    except ValueError as error:
        run.fail(EXIT_USAGE, None, str(error))
        return
    try:
        slots = _template_slots(tables, descriptors)
    except ValueError as error:
        run.fail(EXIT_USAGE, None, f"template {_encode._codes_text(descriptors)}: {error}")
        return
    keys = _encode._Slots(slots).keys()
    if args.csv:
        csv.writer(run.out, lineterminator="\n").writerow(keys)
        return
    walk = _Walk(tables)
    walk.run(descriptors, ())
    # The writer's layout accepted the template, so the walk, over the same tables, finds the
    # same places; a difference is a fault of quorvel's, not of the template.
    assert len(walk.places) == len(slots)
    # The factor comes first among the places of its delayed replication.
    factors = {replication: key for (_, _, replication, factor, _), key in zip(slots, keys)
               if factor}
    rows = []
    for (code, _, replication, factor, _), key, place in zip(slots, keys, walk.places):
        table = f"{code:06}" if _is_table(place.unit) else "-"
        rows.append([key, f"{code:06}", place.unit, str(place.scale), str(place.width), table,
                     _replication(replication, factor, factors, place.fixed)])
    widths = [max(len(cells[i]) for cells in [_COLUMNS, *rows]) for i in range(len(_COLUMNS))]
    for cells in [list(_COLUMNS), *rows]:
        run.write(_line(cells, widths))


def _replication(replication: int, factor: bool, factors: dict[int, str],
                 fixed: tuple[int, ...]) -> str:
    parts = [f"fixed {count}" for count in fixed]
    if factor:
        parts.append(f"factor of delayed {replication + 1}")
    elif replication >= 0:
        parts.append(f"delayed {replication + 1} by {factors[replication]}")
    return ", ".join(parts) if parts else "-"

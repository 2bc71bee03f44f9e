"""csv2bufr mapping files: JSON that names, for each ecCodes key of a template, where its value
comes from (a CSV column, a constant), with header keys, the CSV layout and static delayed
replication counts. A mapping is loaded and checked once, then turned, for each table, into the
columns, header and template that encode_table writes.

What a mapping means, as csv2bufr applies it with ecCodes:

- A value is "data:COLUMN" (a column of the input, all missing where the input has no such
  column), "const:VALUE" (the same in every row), "array:V1,V2,..." (only for the template in
  unexpandedDescriptors) or "" (not set: missing, or the writer's default for a header key).
- Element keys are ecCodes keys ranked over the expanded template, "#3#cloudAmount": the
  delayed replications run as often as the static factor lists say, in order of their factors
  (031000, 031001 and 031002 each have their own list), once each where a list is empty.
- A number outside valid_min to valid_max (checked before scaling) is written as missing; then
  value * 10**scale + offset is written, whole-number elements rounded half to even.
- Cells "", "NA", "NaN", "NAN" and "None" are missing.

Beyond csv2bufr: a replication whose factor key has a value (a column or a constant) and whose
kind has no static list takes its count from that value row by row, as encode_table counts; a
text element takes "const:TEXT"; a header key may be left to the writer's defaults.
"""

from __future__ import annotations

import csv
import json
import os
from collections.abc import Mapping as MappingType
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from quorvel._errors import MappingError

# The cells csv2bufr reads as missing values.
MISSING_CELLS = ("", "NA", "NaN", "NAN", "None")

_FACTOR_LISTS = {31000: "inputShortDelayedDescriptorReplicationFactor",
                 31001: "inputDelayedDescriptorReplicationFactor",
                 31002: "inputExtendedDelayedDescriptorReplicationFactor"}
_QUOTING = ("QUOTE_NONE", "QUOTE_MINIMAL", "QUOTE_ALL", "QUOTE_NONNUMERIC")
_DELIMITERS = (",", ";", "|", "\t")
_ELEMENT_FIELDS = ("eccodes_key", "value", "valid_min", "valid_max", "scale", "offset")
_TOP_FIELDS = {"conformsTo", "metadata", "number_header_rows", "column_names_row",
               "wigos_station_identifier", "delimiter", "quoting", "quotechar", "QUOTING",
               "QUOTECHAR", "header", "data", *_FACTOR_LISTS.values()}
# csv2bufr builds these columns from wigos_station_identifier ("0-20000-0-12345").
_WSI_COLUMNS = ("_wsi_series", "_wsi_issuer", "_wsi_issue_number", "_wsi_local")
# The header keys whose values the rows give: the typical time, from the first row of each
# message (encode_table's rule), when the mapping feeds them from the columns that feed the
# template's first date and time elements.
_TIME_ELEMENTS = {"typicalYear": "year", "typicalMonth": "month", "typicalDay": "day",
                  "typicalHour": "hour", "typicalMinute": "minute", "typicalSecond": "second"}


@dataclass(frozen=True)
class Source:
    """Where a value comes from: kind "data" (column `value`), "const" (a number or text),
    "array" (a list of numbers) or "none" (not set)."""

    kind: str
    value: Any = None

    def text(self) -> str:
        if self.kind == "none":
            return '""'
        if self.kind == "array":
            return "array:" + ",".join(str(v) for v in self.value)
        return f"{self.kind}:{self.value}"


@dataclass(frozen=True)
class Entry:
    """One element of the header or data list, with its JSON path for error texts."""

    path: str
    key: str
    value: Source
    valid_min: Source | None = None
    valid_max: Source | None = None
    scale: Source | None = None
    offset: Source | None = None


@dataclass
class CsvLayout:
    delimiter: str = ","
    quotechar: str | None = None  # None: quotes are plain characters (QUOTE_NONE)
    header_rows: int = 1
    names_row: int = 1


@dataclass
class Mapping:
    """A checked csv2bufr mapping."""

    name: str
    header: list[Entry]
    data: list[Entry]
    factors: dict[int, list[int]]
    csv: CsvLayout
    station: Source | None = None
    template: list[int] | None = field(default=None)


def load_mapping(source: Any) -> Mapping:
    """The mapping of a JSON file (a path) or of its parsed dict; raises MappingError naming the
    file and the JSON path of what is wrong."""
    if isinstance(source, Mapping):
        return source
    if isinstance(source, MappingType):
        name, document = "mapping", dict(source)
    elif isinstance(source, (str, os.PathLike)):
        name = f"mapping {os.fspath(source)}"
        try:
            with open(source, encoding="utf-8") as file:
                document = json.load(file)
        except OSError as error:
            raise MappingError(f"{name}: {error.strerror or error}") from None
        except (json.JSONDecodeError, UnicodeDecodeError) as error:
            raise MappingError(f"{name}: not JSON: {error}") from None
    else:
        raise TypeError(f"mapping: {type(source).__name__!r} is not a path or a dict")
    return _Checker(name).mapping(document)


class _Checker:
    def __init__(self, name: str) -> None:
        self.name = name

    def fail(self, path: str, text: str) -> MappingError:
        return MappingError(f"{self.name}: {path}: {text}")

    def mapping(self, document: Any) -> Mapping:
        if not isinstance(document, dict):
            raise MappingError(f"{self.name}: not a JSON object")
        unknown = sorted(set(document) - _TOP_FIELDS)
        if unknown:
            raise self.fail(unknown[0], "not a field of csv2bufr mappings")
        for required in ("header", "data"):
            if required not in document:
                raise self.fail(required, "missing")
        factors = {code: self.counts(document, name) for code, name in _FACTOR_LISTS.items()}
        header = self.entries(document["header"], "header")
        data = self.entries(document["data"], "data")
        mapping = Mapping(self.name, header, data, factors, self.layout(document))
        if "wigos_station_identifier" in document:
            text = document["wigos_station_identifier"]
            if not isinstance(text, str) or text.split(":")[0] not in ("const", "data"):
                raise self.fail("wigos_station_identifier",
                                f"{text!r} is neither const:IDENTIFIER nor data:COLUMN")
            mapping.station = self.source(text, "wigos_station_identifier")
        for entry in header:
            if entry.key == "unexpandedDescriptors":
                mapping.template = self.template(entry)
        return mapping

    def counts(self, document: dict[str, Any], name: str) -> list[int]:
        counts = document.get(name, [])
        if not isinstance(counts, list) or not all(
                isinstance(c, int) and not isinstance(c, bool) and c >= 0 for c in counts):
            raise self.fail(name, f"{counts!r} is not a list of whole numbers from 0")
        return counts

    def layout(self, document: dict[str, Any]) -> CsvLayout:
        layout = CsvLayout()
        for name in ("number_header_rows", "column_names_row"):
            number = document.get(name, 1)
            if not isinstance(number, int) or isinstance(number, bool) or number < 1:
                raise self.fail(name, f"{number!r} is not a whole number from 1")
        layout.header_rows = document.get("number_header_rows", 1)
        layout.names_row = document.get("column_names_row", 1)
        if layout.names_row > layout.header_rows:
            raise self.fail("column_names_row", f"row {layout.names_row} is past the "
                            f"{layout.header_rows} header rows (number_header_rows)")
        layout.delimiter = document.get("delimiter", ",")
        if layout.delimiter not in _DELIMITERS:
            raise self.fail("delimiter", f"{layout.delimiter!r} is not one of "
                            "',', ';', '|' or a tab")
        quoting_name = "QUOTING" if "QUOTING" in document else "quoting"
        quoting = document.get(quoting_name, "QUOTE_NONNUMERIC")
        if quoting not in _QUOTING:
            raise self.fail(quoting_name, f"{quoting!r} is not one of {', '.join(_QUOTING)}")
        quotechar_name = "QUOTECHAR" if "QUOTECHAR" in document else "quotechar"
        quotechar = document.get(quotechar_name, '"')
        if quoting != "QUOTE_NONE":
            if not isinstance(quotechar, str) or len(quotechar) != 1:
                raise self.fail(quotechar_name, f"{quotechar!r} is not one character, as "
                                f"{quoting} needs")
            layout.quotechar = quotechar
        return layout

    def entries(self, items: Any, where: str) -> list[Entry]:
        if not isinstance(items, list):
            raise self.fail(where, "not a list")
        entries = []
        for index, item in enumerate(items):
            path = f"{where}[{index}]"
            if not isinstance(item, dict):
                raise self.fail(path, "not an object")
            unknown = sorted(set(item) - set(_ELEMENT_FIELDS))
            if unknown:
                raise self.fail(f"{path}.{unknown[0]}", "not a field of csv2bufr mapping "
                                "elements")
            for name in ("eccodes_key", "value"):
                if not isinstance(item.get(name), str):
                    raise self.fail(f"{path}.{name}", "missing" if name not in item else
                                    f"{item[name]!r} is not a string")
            if ("scale" in item) != ("offset" in item):
                given, other = ("scale", "offset") if "scale" in item else ("offset", "scale")
                raise self.fail(f"{path}.{given}", f"given without {other}")
            entry = Entry(path, item["eccodes_key"], self.source(item["value"], f"{path}.value"),
                          **{name: self.bound(item, name, path)
                             for name in ("valid_min", "valid_max", "scale", "offset")})
            entries.append(entry)
        return entries

    def bound(self, item: dict[str, Any], name: str, path: str) -> Source | None:
        if name not in item:
            return None
        if not isinstance(item[name], str):
            raise self.fail(f"{path}.{name}", f"{item[name]!r} is not a string")
        source = self.source(item[name], f"{path}.{name}")
        if source.kind == "array" or (source.kind == "const"
                                      and not isinstance(source.value, (int, float))):
            raise self.fail(f"{path}.{name}", f"{item[name]!r} is not const:NUMBER or "
                            "data:COLUMN")
        return None if source.kind == "none" else source

    def source(self, text: str, path: str) -> Source:
        kind, colon, rest = text.partition(":")
        if kind == "" and rest == "":
            return Source("none")
        if not colon or kind not in ("const", "data", "array"):
            raise self.fail(path, f"{text!r} is not data:COLUMN, const:VALUE or "
                            "array:V1,V2,...")
        if kind == "data":
            return Source("data", rest)
        if kind == "const":
            return Source("const", _number(rest.strip()) if _is_number(rest) else rest)
        parts = [part.strip() for part in rest.split(",")]
        if not all(_is_number(part) for part in parts):
            raise self.fail(path, f"{text!r} is not a list of numbers")
        return Source("array", [_number(part) for part in parts])

    def template(self, entry: Entry) -> list[int]:
        source = entry.value
        codes = source.value if source.kind == "array" else [source.value]
        if source.kind not in ("array", "const") or not all(
                isinstance(code, int) and 0 <= code <= 399999 for code in codes):
            raise self.fail(f"{entry.path}.value", f"{source.text()!r} is not "
                            "array:DESCRIPTOR,...")
        return list(codes)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _number(text: str) -> int | float:
    number = float(text)
    return int(number) if number.is_integer() and "." not in text and "e" not in text.lower() \
        else number


# Header keys and what encode_table does with them instead of setting them.
_PACKING_KEYS = ("numberOfSubsets", "compressedData")


@dataclass
class HeaderPlan:
    """The mapping's header as encode_table takes it."""

    keys: dict[str, int]
    time_from_rows: bool
    subsets: int | None
    compressed: bool


def header_plan(mapping: Mapping) -> HeaderPlan:
    """The header keys, whether the typical time comes from the rows, and the mapping's
    numberOfSubsets and compressedData."""
    keys: dict[str, int] = {}
    from_data: dict[str, str] = {}
    subsets = None
    compressed = False
    for entry in mapping.header:
        source, path = entry.value, f"{mapping.name}: {entry.path}"
        if entry.key == "unexpandedDescriptors" or source.kind == "none":
            continue
        if entry.valid_min or entry.valid_max or entry.scale:
            raise MappingError(f"{path}: header key {entry.key} takes no valid_min, "
                               "valid_max, scale or offset")
        if source.kind == "data":
            if entry.key not in _TIME_ELEMENTS:
                raise MappingError(f"{path}: header key {entry.key} from the data "
                                   f"({source.text()}) is not supported: give const:VALUE")
            from_data[entry.key] = source.value
            continue
        value = source.value
        if isinstance(value, float) and value.is_integer():
            value = int(value)
        if source.kind != "const" or not isinstance(value, int):
            raise MappingError(f"{path}: header key {entry.key}: {source.text()!r} is not "
                               "const:WHOLE_NUMBER")
        if entry.key == "subsetNumber":
            raise MappingError(f"{path}: header key subsetNumber is computed by the writer")
        if entry.key == "numberOfSubsets":
            subsets = value
        elif entry.key == "compressedData":
            compressed = bool(value)
        else:
            keys[entry.key] = value
    if from_data:
        _check_time_columns(mapping, from_data)
    return HeaderPlan(keys, bool(from_data), subsets, compressed)


def _check_time_columns(mapping: Mapping, from_data: dict[str, str]) -> None:
    """Refuses typical time keys fed from columns other than those of the rows' first date and
    time elements: encode_table takes each message's time from those elements."""
    feeding = {entry.key: entry.value for entry in mapping.data}
    for key, column in from_data.items():
        element = _TIME_ELEMENTS[key]
        fed = feeding.get(f"#1#{element}", feeding.get(element))
        if fed is None or fed.kind != "data" or fed.value != column:
            raise MappingError(
                f"{mapping.name}: header key {key}: data:{column} is not what feeds #1#"
                f"{element}: quorvel takes each message's typical time from its first row's "
                f"first date and time elements; map #1#{element} to data:{column}")


@dataclass
class Plan:
    """What the data list of a mapping gives each template slot."""

    scalars: dict[int, Entry]  # slot -> entry (outside delayed replications, and factors)
    items: dict[int, dict[int, Entry]]  # body slot -> repetition -> entry (fixed counts)
    counts: dict[int, int]  # replication -> fixed count
    from_data: dict[int, Entry] = field(default_factory=dict)  # body slots of counted reps


def data_plan(mapping: Mapping, slots: list[tuple[int, str, int, bool, bool, int]],
              columns: Any) -> Plan:
    """Places every data entry of `mapping` in the template whose slots are `slots` (as
    _template_slots gives them): each delayed replication expanded as often as its static count
    says, ranks counted as ecCodes counts them. `columns` are the names of the source columns:
    a factor key fed from one that is absent is not set, as csv2bufr leaves it."""
    factor_slots = [index for index, slot in enumerate(slots) if slot[3]]
    given = {entry.key: entry for entry in mapping.data}
    counts: dict[int, int] = {}
    counted: set[int] = set()
    used = dict.fromkeys(_FACTOR_LISTS, 0)
    for index in factor_slots:
        code, name, replication = slots[index][0], slots[index][1], slots[index][2]
        listed = mapping.factors.get(code, [])
        if listed:
            if used[code] >= len(listed):
                continue
            counts[replication] = listed[used[code]]
            used[code] += 1
        elif _factor_given(given, name, slots, index, columns):
            counted.add(replication)
        else:
            counts[replication] = 1
    for code, listed in mapping.factors.items():
        wanted = sum(1 for index in factor_slots if slots[index][0] == code)
        if listed and len(listed) != wanted:
            raise MappingError(f"{mapping.name}: {_FACTOR_LISTS[code]}: {len(listed)} counts "
                               f"for a template with {wanted} delayed replications of "
                               f"{code:06}")
    where = _expanded_places(slots, counts)
    plan = Plan({}, {}, counts)
    placed: dict[str, Entry] = {}
    for entry in mapping.data:
        if entry.key in placed:
            raise MappingError(f"{mapping.name}: {entry.path}.eccodes_key: {entry.key!r} is "
                               f"given already by {placed[entry.key].path}")
        placed[entry.key] = entry
        if entry.value.kind == "array":
            raise MappingError(f"{mapping.name}: {entry.path}.value: {entry.value.text()!r}: "
                               "an array for one element key is not supported; give each "
                               "ranked key its own value")
        if entry.value.kind == "none" and entry.key not in where:
            continue
        place = where.get(entry.key)
        if place is None:
            raise MappingError(f"{mapping.name}: {entry.path}.eccodes_key: {entry.key!r} "
                               f"is no key of the template{_unranked_hint(entry.key, where)}")
        slot, item = place
        replication = slots[slot][2]
        if item is None or slots[slot][3]:
            plan.scalars[slot] = entry
        elif replication in counted:
            plan.from_data[slot] = entry
        else:
            plan.items.setdefault(slot, {})[item] = entry
    return plan


def _factor_given(given: dict[str, Entry], name: str,
                  slots: list[tuple[int, str, int, bool, bool, int]], index: int,
                  columns: Any) -> bool:
    rank = sum(1 for slot in slots[:index + 1] if slot[1] == name)
    entry = given.get(f"#{rank}#{name}") or (given.get(name) if rank == 1 else None)
    if entry is None:
        return False
    source = entry.value
    return source.kind == "const" or (source.kind == "data" and source.value in columns)


def _expanded_places(slots: list[tuple[int, str, int, bool, bool, int]],
                     counts: dict[int, int]) -> dict[str, tuple[int, int | None]]:
    """ecCodes' ranked keys of the expanded template ("#2#cloudAmount", and the plain key of a
    name that occurs once) to (slot, repetition); repetition None outside replications. A
    replication whose count comes from the data is expanded once, as ecCodes expands it
    without a count."""
    order: list[tuple[int, int | None]] = []
    bodies: dict[int, list[int]] = {}
    for index, slot in enumerate(slots):
        if slot[2] >= 0 and not slot[3]:
            bodies.setdefault(slot[2], []).append(index)
    for index, slot in enumerate(slots):
        replication, factor = slot[2], slot[3]
        if replication >= 0 and not factor:
            continue
        order.append((index, None))
        if factor:
            for repetition in range(counts.get(replication, 1)):
                order.extend((body, repetition) for body in bodies.get(replication, []))
    places: dict[str, tuple[int, int | None]] = {}
    ranks: dict[str, int] = {}
    for place in order:
        name = slots[place[0]][1] or f"{slots[place[0]][0]:06}"
        rank = ranks[name] = ranks.get(name, 0) + 1
        places[f"#{rank}#{name}"] = place
    for name, rank in ranks.items():
        if rank == 1:
            places[name] = places[f"#1#{name}"]
    return places


def _unranked_hint(key: str, where: dict[str, Any]) -> str:
    if not key.startswith("#") and f"#2#{key}" in where:
        return f" (it occurs more than once: give its rank, #1#{key})"
    return ""


class Cells:
    """The source columns of a table and their cells as numbers or texts, read once each."""

    def __init__(self, columns: dict[str, Any], rows: int, station: Source | None) -> None:
        self.columns = columns
        self.rows = rows
        self.station = station
        self.absent: list[str] = []
        self._numbers: dict[str, np.ndarray] = {}
        self._texts: dict[str, list[str | None]] = {}

    def numbers(self, source: Source) -> np.ndarray:
        if source.kind == "const":
            if not isinstance(source.value, (int, float)):
                raise ValueError(f"const:{source.value} is not a number")
            return np.full(self.rows, float(source.value))
        if source.kind == "none":
            return np.full(self.rows, np.nan)
        name = source.value
        if name not in self._numbers:
            column = self._column(name)
            self._numbers[name] = (np.full(self.rows, np.nan) if column is None
                                   else _numbers_of(name, column))
        return self._numbers[name]

    def number(self, source: Source) -> float | np.ndarray:
        """A constant as a float, a column as numbers()."""
        if source.kind == "const" and isinstance(source.value, (int, float)):
            return float(source.value)
        return self.numbers(source)

    def texts(self, source: Source) -> list[str | None]:
        if source.kind == "const":
            return [str(source.value)] * self.rows
        if source.kind == "none":
            return [None] * self.rows
        name = source.value
        if name not in self._texts:
            column = self._column(name)
            self._texts[name] = [None] * self.rows if column is None else _texts_of(column)
        return self._texts[name]

    def _column(self, name: str) -> Any:
        if name in self.columns:
            return self.columns[name]
        if name in _WSI_COLUMNS and self.station is not None:
            return self._station_part(_WSI_COLUMNS.index(name))
        if name not in self.absent:
            self.absent.append(name)
        return None

    def _station_part(self, part: int) -> list[str | None]:
        station = self.station
        assert station is not None
        identifiers = (self.texts(station) if station.kind == "data"
                       else [str(station.value)] * self.rows)
        found: list[str | None] = []
        for row, identifier in enumerate(identifiers):
            if identifier is None:
                found.append(None)
                continue
            parts = identifier.split("-")
            if len(parts) != 4:
                raise ValueError(f"row {row}, wigos_station_identifier: {identifier!r} is not "
                                 "a WIGOS identifier SERIES-ISSUER-NUMBER-LOCAL")
            found.append(parts[part])
        return found


def _numbers_of(name: str, column: Any) -> np.ndarray:
    """Column `name` as float64, NaN where missing; texts are read as numbers (csv2bufr reads
    every cell as text), and one that is not a number raises naming its row."""
    from quorvel._columns import _numbers

    kind = getattr(column, "type", None)
    if kind is not None and hasattr(column, "to_pylist"):
        import pyarrow as pa
        import pyarrow.compute as pc

        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            trimmed = pc.utf8_trim_whitespace(column)
            nulled = pc.if_else(pc.is_in(trimmed, pa.array(MISSING_CELLS)), None, trimmed)
            try:
                return np.ascontiguousarray(
                    pc.cast(nulled, pa.float64()).to_numpy(zero_copy_only=False),
                    dtype=np.float64)
            except pa.ArrowInvalid:
                column = nulled.to_pylist()
    if isinstance(column, (list, tuple)) or (isinstance(column, np.ndarray)
                                             and column.dtype.kind in "OUS"):
        cells = [_cell_number(name, row, cell) for row, cell in enumerate(column)]
        return np.array(cells, dtype=np.float64)
    return _numbers(name, column)


def _cell_number(name: str, row: int, cell: Any) -> float:
    if cell is None or (isinstance(cell, str) and cell.strip() in MISSING_CELLS):
        return np.nan
    if isinstance(cell, str):
        try:
            return float(cell)
        except ValueError:
            raise ValueError(f"row {row}, column {name!r}: {cell!r} is not a number") from None
    if isinstance(cell, (bool, int, float, np.integer, np.floating)):
        return float(cell)
    raise ValueError(f"row {row}, column {name!r}: {cell!r} is not a number")


def _texts_of(column: Any) -> list[str | None]:
    cells = column.to_pylist() if hasattr(column, "to_pylist") else list(column)
    texts: list[str | None] = []
    for cell in cells:
        if cell is None or (isinstance(cell, float) and cell != cell):
            texts.append(None)
        elif isinstance(cell, str):
            texts.append(None if cell in MISSING_CELLS else cell)
        else:
            texts.append(str(cell))
    return texts


@dataclass
class Applied:
    """The columns a mapping makes of a table, as encode_table hands them to the writer, and
    what was left missing on the way."""

    given: list[tuple[Any, ...]]
    absent: list[str]
    invalid: int


def apply(mapping: Mapping, plan: Plan, slots: list[tuple[int, str, int, bool, bool, int]],
          names: list[str], tables: Any, columns: dict[str, Any], rows: int) -> Applied:
    """The value columns of `columns` (the source table) for the template slots `slots`, named
    `names` in error texts, with the elements of `tables`."""
    from quorvel._columns import _column_is_list, _column_tuple

    cells = Cells(columns, rows, mapping.station)
    invalid = 0
    given: list[tuple[Any, ...]] = []

    def values(slot: int, entry: Entry) -> Any:
        nonlocal invalid
        if slots[slot][4]:
            return cells.texts(entry.value)
        try:
            numbers, bad = _scaled(cells, entry, _element_scale(tables, slots[slot][0]))
        except ValueError as error:
            raise ValueError(f"{error} ({mapping.name}: {entry.path}, {entry.key})") from None
        invalid += bad
        return numbers

    fixed = {index: plan.counts[slot[2]] for index, slot in enumerate(slots)
             if slot[3] and slot[2] in plan.counts}
    for slot, entry in [*plan.scalars.items(), *plan.from_data.items()]:
        if slot in fixed:
            continue
        column = columns.get(entry.value.value) if entry.value.kind == "data" else None
        if slot in plan.from_data and column is not None and _column_is_list(column):
            # A table of lists (Parquet, JSON Lines, Python) gives the repetitions itself.
            if entry.valid_min or entry.valid_max or entry.scale:
                raise ValueError(f"{mapping.name}: {entry.path}: column {entry.value.value!r} "
                                 "holds lists, which take no valid_min, valid_max, scale or "
                                 "offset")
            given.append(_column_tuple(entry.value.value, column, slot, slots[slot], rows))
            continue
        found = values(slot, entry)
        if slots[slot][3]:
            # ecCodes runs a replication once where its count is not set.
            found = np.where(np.isnan(found), 1.0, found)
        given.append((slot, entry.key, found, None, None))
    for factor, count in fixed.items():
        entry = plan.scalars.get(factor)
        if entry is not None:
            _check_count(mapping, entry, values(factor, entry), count)
        given.append((factor, names[factor], np.full(rows, float(count)), None, None))
    for slot, by_item in plan.items.items():
        count = plan.counts[slots[slot][2]]
        offsets = np.arange(rows + 1, dtype=np.uint64) * np.uint64(count)
        present = np.ones(rows, dtype=np.uint8)
        if slots[slot][4]:
            flat: Any = [None] * (rows * count)
            for item, entry in by_item.items():
                flat[item::count] = values(slot, entry)
        else:
            flat = np.full(rows * count, np.nan)
            for item, entry in by_item.items():
                flat[item::count] = values(slot, entry)
        given.append((slot, names[slot], flat, offsets, present))
    return Applied(given, cells.absent, invalid)


def _check_count(mapping: Mapping, entry: Entry, counts: np.ndarray, count: int) -> None:
    """Refuses a factor key whose value differs from the static count that expands the
    template (a missing value is that count)."""
    differs = ~np.isnan(counts) & (counts != count)
    if differs.any():
        row = int(differs.argmax())
        raise ValueError(f"row {row}, column {entry.key!r}: a count of {counts[row]:g} where "
                         f"the mapping's static factors give {count} ({mapping.name}: "
                         f"{entry.path})")


def _element_scale(tables: Any, code: int) -> int | None:
    element = tables.get_element(code)
    return None if element is None else int(element.scale)


def _scaled(cells: Cells, entry: Entry, element_scale: int | None) -> tuple[np.ndarray, int]:
    """The numbers of `entry`: outside its valid range missing, then scaled and offset as the
    mapping says; whole-number elements (scale 0 or less) rounded half to even, as csv2bufr
    rounds them before ecCodes writes them. Also how many were outside the range."""
    numbers = cells.numbers(entry.value)
    if entry.value.kind == "data" and entry.value.value in cells.absent:
        return numbers, 0  # all missing
    bad = np.zeros(cells.rows, dtype=bool)
    if entry.valid_min is not None:
        bad |= numbers < cells.number(entry.valid_min)
    if entry.valid_max is not None:
        bad |= numbers > cells.number(entry.valid_max)
    if bad.any():
        numbers = np.where(bad, np.nan, numbers)
    if entry.scale is not None and entry.offset is not None:
        scale, offset = cells.number(entry.scale), cells.number(entry.offset)
        if not (np.isscalar(scale) and np.isscalar(offset) and scale == 0 and offset == 0):
            numbers = numbers * np.power(10.0, scale) + offset
    if element_scale is not None and element_scale <= 0:
        numbers = np.round(numbers)
    return numbers, int(bad.sum())


def read_csv(mapping: Mapping, path: str) -> Any:
    """The columns of CSV file `path` as a pyarrow Table of texts, read as the mapping lays the
    file out: its delimiter and quoting, column names on row column_names_row of the
    number_header_rows first rows. Missing cells are null."""
    import pyarrow as pa
    import pyarrow.csv

    layout = mapping.csv
    with open(path, newline="", encoding="utf-8") as file:
        if layout.quotechar is None:
            reader = csv.reader(file, delimiter=layout.delimiter, quoting=csv.QUOTE_NONE)
        else:
            reader = csv.reader(file, delimiter=layout.delimiter, quotechar=layout.quotechar)
        header = [next(reader, None) for _ in range(layout.header_rows)]
    names = header[layout.names_row - 1]
    if names is None:
        raise ValueError(f"it has fewer than {layout.header_rows} rows (number_header_rows "
                         "of the mapping)")
    if len(set(names)) != len(names):
        twice = next(name for name in names if names.count(name) > 1)
        raise ValueError(f"column {twice!r} occurs twice in row {layout.names_row}")
    quote: Any = False if layout.quotechar is None else layout.quotechar
    read = pyarrow.csv.ReadOptions(skip_rows=layout.header_rows, column_names=names)
    parse = pyarrow.csv.ParseOptions(delimiter=layout.delimiter, quote_char=quote)
    convert = pyarrow.csv.ConvertOptions(column_types={name: pa.string() for name in names},
                                         null_values=list(MISSING_CELLS),
                                         strings_can_be_null=True,
                                         quoted_strings_can_be_null=True)
    return pyarrow.csv.read_csv(path, read_options=read, parse_options=parse,
                                convert_options=convert)

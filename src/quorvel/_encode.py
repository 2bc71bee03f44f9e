"""Messages built from values: a template, a header and one row of values per subset.

The columns are matched to the template's value places once per call, turned into float64
buffers (texts into one list of str, list columns into offsets and their items), and handed to
the compiled writer, which reads them in place and writes all messages with the GIL released.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from quorvel._columns import TableLike, _column_tuple, _columns_of
from quorvel._keys import closest_keys
from quorvel._quorvel import TableSet, _template_slots, _write_rows

# A message holds at most this many subsets: section 3 counts them in two octets.
MAX_SUBSETS = 65535

# The typical date and time keys: given any of them, the rows' time elements are not used.
_TIME_KEYS = {"typicalDate", "typicalTime", "typicalYear", "typicalMonth", "typicalDay",
              "typicalHour", "typicalMinute", "typicalSecond"}
# What a header leaves out (beside the newest master table version): a plain edition 4 message
# of observed data from centre 0, dated 2000-01-01 00:00:00 when neither the header nor the
# rows give a time. Every other field is 0.
_DEFAULT_HEADER = {"edition": 4, "observedData": 1}
_DEFAULT_TIME = {"typicalYear": 2000, "typicalMonth": 1, "typicalDay": 1}


def _header_message(fields: dict[str, int], descriptors: list[int]) -> Any:
    """A BufrMessage of no subsets with the section 1 numbers of header keys `fields`: what the
    table sources choose tables by. Numbers too large for their octets are checked when the
    messages are written."""
    from quorvel._quorvel import _parse_message

    def octets(value: int, count: int) -> bytes:
        return (value % (1 << (8 * count))).to_bytes(count, "big")

    section1 = b"".join([
        octets(22, 3), octets(fields.get("masterTableNumber", 0), 1),
        octets(fields.get("bufrHeaderCentre", 0), 2),
        octets(fields.get("bufrHeaderSubCentre", 0), 2), octets(0, 1), octets(0, 1),
        octets(fields.get("dataCategory", 0), 1), octets(0, 1), octets(0, 1),
        octets(fields["masterTablesVersionNumber"], 1),
        octets(fields.get("localTablesVersionNumber", 0), 1), octets(2000, 2),
        bytes([1, 1, 0, 0, 0])])
    codes = b"".join(octets((c // 100000) << 14 | (c // 1000 % 100) << 8 | c % 1000, 2)
                     for c in descriptors)
    section3 = octets(7 + len(codes), 3) + bytes([0, 0, 0, 0x80]) + codes
    section4 = octets(4, 3) + b"\0"
    body = section1 + section3 + section4 + b"7777"
    return _parse_message(b"BUFR" + octets(8 + len(body), 3) + b"\4" + body)


def _checked_code(code: int) -> int:
    """`code` when it is a descriptor FXXYYY (WMO FM 94: F 0 to 3, X 0 to 63, Y 0 to 255),
    the fields that section 3's 16 bits can hold."""
    if not (0 <= code <= 399999 and code // 1000 % 100 <= 63 and code % 1000 <= 255):
        raise ValueError(f"template: {code:06} is not a descriptor (F 0 to 3, XX 0 to 63, "
                         "YYY 0 to 255)")
    return code


def _descriptors(template: Any) -> list[int]:
    """The descriptor codes of `template`: ints, six-digit strings, or strings of them
    separated by commas or spaces."""
    items = [template] if isinstance(template, (str, int)) else list(template)
    codes: list[int] = []
    for item in items:
        if isinstance(item, str):
            for part in item.replace(",", " ").split():
                if not (part.isdigit() and len(part) == 6):
                    raise ValueError(f"template: {part!r} is not a six-digit descriptor")
                codes.append(_checked_code(int(part)))
        elif isinstance(item, (int, np.integer)) and not isinstance(item, bool):
            codes.append(_checked_code(int(item)))
        else:
            raise TypeError(f"template: {item!r} is not a descriptor (int or six-digit str)")
    if not codes:
        raise ValueError("template: no descriptors")
    return codes


def _header_keys(header: Mapping[str, Any] | None,
                 time_from_rows: bool | None = None) -> tuple[dict[str, int], bool]:
    """The header keys to set, defaults included, and whether the typical time is left to the
    rows: when no typical date or time key is given, unless `time_from_rows` says."""
    from quorvel._quorvel import _settable_header_keys

    given: dict[str, int] = {}
    settable = _settable_header_keys()
    for key, value in (header or {}).items():
        if key not in settable:
            from quorvel._keys import HEADER_KEYS, unknown_key

            if key in HEADER_KEYS:
                raise ValueError(f"header {key}: computed by the writer, it cannot be set")
            raise unknown_key(key, settable, "header key")
        if key in ("typicalDate", "typicalTime") and isinstance(value, str):
            if not value.isdigit():
                raise ValueError(f"header {key}: {value!r} is not digits")
            value = int(value)
        if isinstance(value, (bool, np.bool_)):
            value = int(value)
        if not isinstance(value, (int, np.integer)):
            raise TypeError(f"header {key}: {value!r} is not an int")
        given[key] = int(value)
    from_rows = not (_TIME_KEYS & given.keys()) if time_from_rows is None else time_from_rows
    keys = {**_DEFAULT_HEADER, **given}
    if from_rows:
        # Edition 2 codes no year; the rows' time elements replace these when they have them.
        time = _DEFAULT_TIME if keys["edition"] != 2 else {"typicalMonth": 1, "typicalDay": 1}
        keys = {**_DEFAULT_HEADER, **time, **given}
    return keys, from_rows


_cache: Any = None


def newest_master_version() -> int:
    """The newest master table version bundled with the package (0 without the bundle)."""
    from quorvel._tables import _bundle

    bundle = _bundle()
    versions = bundle.versions(0) if bundle is not None else []
    return versions[-1] if versions else 0


def _tables_for(fields: dict[str, int], descriptors: list[int], tables: Any) -> TableSet:
    global _cache
    if isinstance(tables, TableSet):
        return tables
    from quorvel._tables import TableCache

    if tables is None:
        if _cache is None:
            _cache = TableCache()
        tables = _cache
    try:
        found: TableSet = tables.for_message(_header_message(fields, descriptors))
    except ValueError as error:
        raise ValueError(f"template {_codes_text(descriptors)}: {error}") from None
    return found


def _codes_text(descriptors: Iterable[int]) -> str:
    return ",".join(f"{code:06}" for code in descriptors)


class _Slots:
    """The value places of a template and the keys that name them."""

    def __init__(self, slots: list[tuple[int, str, int, bool, bool, int]]) -> None:
        self.slots = slots
        self.by_key: dict[str, int] = {}
        ranks: dict[str, int] = {}
        for index, (code, abbreviation, *_) in enumerate(slots):
            for name in (abbreviation, f"{code:06}"):
                if not name:
                    continue
                rank = ranks[name] = ranks.get(name, 0) + 1
                self.by_key[f"#{rank}#{name}"] = index
                if rank == 1:
                    self.by_key[name] = index

    def slot(self, key: str) -> int | None:
        return self.by_key.get(key)

    def keys(self) -> list[str]:
        """One column name for each place: its abbreviation (its code where it has none),
        with its rank where the name occurs more than once."""
        keys = []
        seen: dict[str, int] = {}
        for code, abbreviation, *_ in self.slots:
            name = abbreviation or f"{code:06}"
            rank = seen[name] = seen.get(name, 0) + 1
            keys.append(f"#{rank}#{name}" if f"#2#{name}" in self.by_key else name)
        return keys


def encode_table(table: TableLike, template: Any = None,
                 header: Mapping[str, Any] | None = None, subsets: int | None = None,
                 compressed: bool = False, on_range: str = "raise", *, tables: Any = None,
                 mapping: Any = None) -> list[bytes]:
    """Messages of `template` holding one subset per row of `table`; see the API reference."""
    return _encode(table, template, header, subsets, compressed, on_range, tables,
                   mapping)[0]


def _encode(table: TableLike, template: Any, header: Mapping[str, Any] | None,
            subsets: int | None, compressed: bool, on_range: str, tables: Any,
            mapping: Any) -> tuple[list[bytes], Any]:
    """encode_table's messages, and with a mapping what it left missing (an Applied)."""
    if on_range not in ("raise", "missing"):
        raise ValueError(f"on_range: {on_range!r} is neither 'raise' nor 'missing'")
    time_from_rows = None
    if mapping is not None:
        from quorvel._mapping import header_plan, load_mapping

        mapping = load_mapping(mapping)
        plan = header_plan(mapping)
        if template is None:
            template = mapping.template
        if template is None:
            raise ValueError(f"template: none given, and {mapping.name} has no "
                             "unexpandedDescriptors")
        given_time = _TIME_KEYS & set(header or {})
        # The mapping's typical time keys from the data leave the time to the rows; the
        # caller's header keys override the mapping's.
        if plan.time_from_rows and not given_time:
            time_from_rows = True
        header = {**plan.keys, **(header or {})}
        subsets = plan.subsets if subsets is None else subsets
        compressed = bool(compressed) or plan.compressed
    elif template is None:
        raise TypeError("encode_table() missing required argument 'template' (or mapping)")
    descriptors = _descriptors(template)
    keys, time_from_rows = _header_keys(header, time_from_rows)
    keys.setdefault("masterTablesVersionNumber", newest_master_version())
    chosen = _tables_for(keys, descriptors, tables)
    try:
        slots = _Slots(_template_slots(chosen, descriptors))
    except ValueError as error:
        raise ValueError(f"template {_codes_text(descriptors)}: {error}") from None
    columns, rows = _columns_of(table)
    applied = None
    if mapping is not None:
        from quorvel._mapping import MappingError, apply, data_plan

        try:
            places = data_plan(mapping, slots.slots, columns)
        except MappingError as error:
            raise MappingError(f"{error} (template {_codes_text(descriptors)})") from None
        applied = apply(mapping, places, slots.slots, slots.keys(), chosen, columns, rows)
        given = applied.given
    else:
        given = _given(columns, rows, slots, descriptors)
    if subsets is None:
        per_message = min(max(rows, 1), MAX_SUBSETS)
    elif isinstance(subsets, bool) or not isinstance(subsets, (int, np.integer)):
        raise TypeError(f"subsets: {subsets!r} is not an int")
    elif not 1 <= subsets <= MAX_SUBSETS:
        raise ValueError(f"subsets: {subsets} is outside 1 to {MAX_SUBSETS}")
    else:
        per_message = int(subsets)
    messages = _write_rows(chosen, (descriptors, list(keys.items())), given,
                           (rows, per_message, bool(compressed), on_range == "missing",
                            time_from_rows))
    return messages, applied


def _given(columns: dict[str, Any], rows: int, slots: _Slots,
           descriptors: list[int]) -> list[tuple[Any, ...]]:
    """The columns named by template keys, as the compiled writer takes them."""
    unknown = [name for name in columns if slots.slot(name) is None]
    if unknown:
        known = list(slots.by_key)
        texts = []
        for name in unknown:
            closest = closest_keys(name, known)
            hint = f" (closest: {', '.join(closest)})" if closest else ""
            texts.append(f"{name!r}{hint}")
        raise ValueError(f"columns that name no element of template "
                         f"{_codes_text(descriptors)}: {'; '.join(texts)}")
    given: list[tuple[Any, ...]] = []
    named: dict[int, str] = {}
    for name, column in columns.items():
        slot = slots.slot(name)
        assert slot is not None
        if slot in named:
            raise ValueError(f"columns {named[slot]!r} and {name!r} name the same element")
        named[slot] = name
        given.append(_column_tuple(name, column, slot, slots.slots[slot], rows))
    return given

"""The quorvel command line: list the messages of BUFR files, dump their values and copy the
messages that match conditions.

    quorvel ls FILE... [-p KEY,...]
    quorvel dump FILE... [--message N] [--subset N] [--per-subset] [--json | --json=columns]
    quorvel filter FILE... -w KEY=VALUE[/VALUE...] [-w ...] -o OUT
    quorvel tables FILE... [--csv]

Exit status: 0 when everything was read, 1 when a message could not be parsed or decoded (or a
file held no BUFR message), 2 for a usage error (including an unknown key and a --message or
--subset that the file does not have), a file that cannot be opened or tables that cannot be
found or loaded. Errors go to standard error as "quorvel: FILE: text".
"""

from __future__ import annotations

import argparse
import csv
import math
import os
import sys
import time
import warnings
from collections.abc import Iterator, Sequence
from typing import IO, Any, NamedTuple

import quorvel
from quorvel import _keys
from quorvel._errors import MessageError, TablesNotFoundError, UnknownKeyError
from quorvel._quorvel import BufrMessage, TableSet, _in_file_entries
from quorvel._read import Columns, Errors, Message, Reader, _reader
from quorvel._tables import (
    SEARCH_VARIABLE,
    SYSTEM_TABLES_VARIABLE,
    TableCache,
    TablesError,
    TableVersionWarning,
)

EXIT_OK = 0
EXIT_DATA = 1
EXIT_USAGE = 2

# A bar is worth drawing only when the work takes a while.
_PROGRESS_FILES = 8
_PROGRESS_BYTES = 64 << 20

# What ls prints for a key that the message's edition does not have, as bufr_ls does.
_NOT_FOUND = "not_found"

# The layouts of dump's JSON: values grouped by subset (--json), or one array per element.
_JSON_LAYOUTS = ("subsets", "columns")


class _Progress:
    """A one-line bar on a terminal's standard error, redrawn at most ten times a second."""

    def __init__(self, stream: IO[str], total_bytes: int, total_files: int, enabled: bool) -> None:
        self._stream = stream
        self._total = max(total_bytes, 1)
        self._files = total_files
        self._enabled = enabled
        self._done_bytes = 0
        self._file = 0
        self._shown = False
        self._last = 0.0

    def start_file(self, number: int) -> None:
        self._file = number

    def advance(self, position: int, force: bool = False) -> None:
        if not self._enabled:
            return
        now = time.monotonic()
        if not force and now - self._last < 0.1:
            return
        self._last = now
        fraction = min((self._done_bytes + position) / self._total, 1.0)
        filled = int(fraction * 30)
        bar = "#" * filled + "." * (30 - filled)
        files = f" file {self._file}/{self._files}" if self._files > 1 else ""
        self._stream.write(f"\r[{bar}] {fraction * 100:5.1f}%{files}")
        self._stream.flush()
        self._shown = True

    def finish_file(self, size: int) -> None:
        self._done_bytes += size

    def hide(self) -> None:
        if self._shown:
            self._stream.write("\r\033[K")
            self._stream.flush()
            self._shown = False


class _Run:
    """State of one command: where output and errors go, and the exit status so far."""

    def __init__(self, out: IO[str], err: IO[str]) -> None:
        self.out = out
        self.err = err
        self.status = EXIT_OK
        self.progress: _Progress | None = None

    def fail(self, status: int, where: str | None, text: str) -> None:
        if self.progress is not None:
            self.progress.hide()
        self.err.write(f"quorvel: {where}: {text}\n" if where else f"quorvel: {text}\n")
        self.err.flush()
        self.status = max(self.status, status)

    def note(self, text: str) -> None:
        """A line on standard error that changes no exit status."""
        if self.progress is not None:
            self.progress.hide()
        self.err.write(f"quorvel: {text}\n")
        self.err.flush()

    def write(self, text: str) -> None:
        if self.progress is not None and self.out.isatty():
            self.progress.hide()
        self.out.write(text)


def _help_width() -> int:
    """The width of help texts, found as shutil.get_terminal_size finds the terminal's."""
    try:
        columns = int(os.environ.get("COLUMNS", "0"))
    except ValueError:
        columns = 0
    if columns <= 0 and sys.__stdout__ is not None:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (ValueError, OSError):
            columns = 0
    return (columns if columns > 0 else 80) - 2


class _Parser(argparse.ArgumentParser):
    """argparse's parser with its default help formatter, whose width is found without
    importing shutil: argparse makes a formatter for every argument added, and importing
    shutil for it would cost every run a few milliseconds. Subcommand parsers are of this
    class too."""

    def _get_formatter(self) -> argparse.HelpFormatter:
        return argparse.HelpFormatter(self.prog, width=_help_width())


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="quorvel",
        description="List, dump, filter and convert WMO FM 94 BUFR messages, editions 2 to 4.",
        epilog=(
            "Without a table option, tables come from the ecCodes definitions roots of "
            "$ECCODES_DEFINITION_PATH, then from the tables bundled with quorvel, then (with "
            f"--system-tables or ${SYSTEM_TABLES_VARIABLE}=1) from an ecCodes definitions tree "
            "beside an installed ecCodes Python package, in $CONDA_PREFIX/share/eccodes/"
            f"definitions and in /usr/local/share and /usr/share (${SEARCH_VARIABLE}, a list "
            "of roots, replaces these places). A message whose master table version is not "
            "available decodes with the nearest newer one, with a warning."
        ),
    )
    parser.add_argument("--version", action="version", version=f"quorvel {quorvel.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def files(command: argparse.ArgumentParser) -> None:
        command.add_argument("files", nargs="+", metavar="FILE",
                             help="BUFR file ('-' for standard input)")

    def common(command: argparse.ArgumentParser) -> None:
        command.add_argument("--no-progress", action="store_true",
                             help="never draw a progress bar on standard error")
        command.add_argument("--system-tables", action="store_true", default=None,
                             help="also search the machine's ecCodes definitions trees, after "
                             "the bundled tables")

    def tables(command: argparse.ArgumentParser) -> None:
        group = command.add_mutually_exclusive_group()
        group.add_argument("--tables-dir", metavar="DIR",
                           help="an ecCodes table directory (element.table, sequence.def, "
                           "codetables)")
        group.add_argument("--definitions", metavar="DIR",
                           help="an ecCodes definitions root; tables chosen per message")
        group.add_argument("--wmo-tables", metavar="DIR",
                           help="a directory of WMO BUFR4 CSV tables (no code table meanings)")

    ls = commands.add_parser(
        "ls", help="one line per message: offset, edition, centre, category, table versions, "
        "subsets, compressed, date and descriptors",
        description="One line per message, read from sections 0 to 3 without decoding.")
    files(ls)
    ls.add_argument("-p", "--print", dest="keys", metavar="KEY,...", type=_key_list,
                    help="print these header keys instead (ecCodes names, e.g. "
                    "dataCategory,typicalDate,numberOfSubsets)")
    common(ls)

    dump = commands.add_parser(
        "dump", help="the decoded values of every message of files",
        description="Prints every value of the messages: descriptor, key, name, value, unit and "
        "code or flag table meaning. A compressed message is shown one line per element with "
        "its values across the subsets in brackets (a single value when every subset has the "
        "same, and each distinct value's meaning), as bufr_dump -p lays it out; other messages "
        "one line per value, subset after subset.")
    files(dump)
    dump.add_argument("--message", type=_positive, metavar="N",
                      help="only message N of each file (counted from 1)")
    dump.add_argument("--subset", type=_positive, metavar="N",
                      help="only subset N of each message (counted from 1)")
    dump.add_argument("--per-subset", action="store_true",
                      help="show compressed messages one line per value, subset after subset, "
                      "as other messages (the text layout: --json groups values by subset "
                      "already)")
    dump.add_argument("--json", action="store_true",
                      help="one JSON object per message and line, values grouped by subset; "
                      "--json=columns gives one array per element instead (compact for "
                      "compressed messages)")
    dump.add_argument("--json-layout", choices=_JSON_LAYOUTS, help=argparse.SUPPRESS)
    tables(dump)
    dump.add_argument("--strict-tables", action="store_true",
                      help="refuse a message whose master table version is not available "
                      "instead of decoding it with the nearest one")
    dump.add_argument("--master-version", type=_positive, metavar="N",
                      help="decode every message with master table version N")
    common(dump)

    where = commands.add_parser(
        "filter", help="copy the messages that match conditions, octet for octet",
        description="Copies the messages of the files that meet every -w condition to OUT, "
        "unchanged, like bufr_copy -w. Header keys are read without decoding; element keys "
        "(blockNumber, airTemperature, 012101, #2#airTemperature) decode the message and match "
        "when any subset has a matching value. Table messages (data category 11) are copied "
        "before the first match that uses their tables.")
    files(where)
    where.add_argument("-w", "--where", action="append", required=True, metavar="KEY=V1/V2",
                       help="a condition: KEY equal to one of the values (KEY!=... for none "
                       "of them; MISSING matches a missing value); several -w, or conditions "
                       "joined by commas, must all hold")
    where.add_argument("-o", "--output", required=True, metavar="OUT",
                       help="the file to write ('-' for standard output)")
    tables(where)
    common(where)

    convert = commands.add_parser(
        "convert", help="write the values of files to Parquet, CSV or JSON Lines",
        description="Writes every value of the files (one row per value), or with --columns "
        "the chosen keys in pdbufr's rows (one per subset, or per level or channel where a key "
        "repeats), to OUT. The format follows OUT's suffix: .parquet, .csv or .jsonl. Each "
        "file is written while the next is read, so memory holds two files' values at most.")
    files(convert)
    convert.add_argument("-o", "--output", required=True, metavar="OUT",
                         help="the file to write (.parquet, .csv, .jsonl)")
    convert.add_argument("--columns", metavar="KEY,...",
                         type=lambda text: [k.strip() for k in text.split(",") if k.strip()],
                         help="keys to write (ecCodes keys, codes such as 012101, header "
                         "keys, data_datetime, WMO_station_id, WIGOS_station_id)")
    convert.add_argument("--filter", action="append", default=[], metavar="KEY=VALUE",
                         help="keep rows whose KEY is VALUE, one of V1/V2, or within LOW:HIGH; "
                         "several --filter must all hold")
    convert.add_argument("--details", action="store_true",
                         help="with every value, also write its message's offset, its "
                         "position in the subset, and its element's name and unit")
    tables(convert)
    common(convert)

    carried = commands.add_parser(
        "tables", help="the Table A, B and D entries that files carry in their table messages",
        description="Prints the entries that the table messages (data category 11) of each "
        "file define, with their mnemonics, as NCEP's BUFR and PREPBUFR files carry them; "
        "where table messages define an entry again, the later definition is shown.")
    files(carried)
    carried.add_argument("--csv", action="store_true",
                         help="one CSV row per entry: file, table, code, mnemonic, "
                         "description, unit, scale, reference, width, members")
    tables(carried)
    common(carried)
    return parser


def _positive(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number from 1, not {text!r}")
    return number


def _key_list(text: str) -> list[str]:
    keys = [key.strip() for key in text.split(",") if key.strip()]
    if not keys:
        raise argparse.ArgumentTypeError("expected one or more keys separated by commas")
    for key in keys:
        if not _keys.is_header_key(key):
            raise argparse.ArgumentTypeError(str(_keys.unknown_key(key, _keys.HEADER_KEYS,
                                                                   "header key")))
    return keys


def _open(run: _Run, name: str, cache: TableCache, errors: Errors,
          decode: bool) -> Reader | None:
    try:
        if name == "-":
            return _reader(sys.stdin.buffer, cache, errors, decode)
        return _reader(name, cache, errors, decode)
    except OSError as error:
        run.fail(EXIT_USAGE, name, error.strerror or str(error))
        return None


def _report(run: _Run, name: str, error: MessageError) -> None:
    # A MessageError from a path names it already; one from standard input does not.
    if error.source is None:
        run.fail(EXIT_DATA, name, str(error))
    else:
        run.fail(EXIT_DATA, None, str(error))


class _Count:
    """How many messages (readable or not) a file has held so far."""

    def __init__(self) -> None:
        self.messages = 0


def _messages(run: _Run, name: str, reader: Reader, size: int,
              count: _Count | None = None) -> Iterator[Message]:
    """The messages of `reader`, reporting the bad ones as they are skipped."""
    reported = 0
    found = 0
    for message in reader:
        found += 1
        for error in reader.skipped[reported:]:
            _report(run, name, error)
        reported = len(reader.skipped)
        if count is not None:
            count.messages = message.index + 1
        if run.progress is not None:
            run.progress.advance(message.offset + message.bufr.total_length)
        yield message
    for error in reader.skipped[reported:]:
        _report(run, name, error)
    if count is not None:
        count.messages = found + len(reader.skipped)
    if found == 0 and not reader.skipped:
        run.fail(EXIT_DATA, name, "no BUFR message found")
    if run.progress is not None:
        run.progress.finish_file(size)


def _undecoded(run: _Run, names: Sequence[str], sizes: Sequence[int],
               cache: TableCache) -> Iterator[tuple[str, Message]]:
    """Every message of every file, parsed but not decoded, with its file's name; the files
    that cannot be opened and the bad messages are reported on the way."""
    for number, (name, size) in enumerate(zip(names, sizes), 1):
        assert run.progress is not None
        run.progress.start_file(number)
        reader = _open(run, name, cache, "skip", decode=False)
        if reader is None:
            continue
        with reader:
            for message in _messages(run, name, reader, size):
                yield name, message


def _size(name: str) -> int:
    try:
        return os.stat(name).st_size if name != "-" else 0
    except OSError:
        return 0


def _start_progress(run: _Run, names: Sequence[str], disabled: bool) -> list[int]:
    sizes = [_size(name) for name in names]
    wanted = len(names) >= _PROGRESS_FILES or sum(sizes) >= _PROGRESS_BYTES
    enabled = wanted and not disabled and run.err.isatty()
    run.progress = _Progress(run.err, sum(sizes), len(names), enabled)
    return sizes


def _table_cache(run: _Run, args: argparse.Namespace) -> TableCache | None:
    try:
        return TableCache(tables_dir=args.tables_dir, definitions=args.definitions,
                          wmo_tables=args.wmo_tables, eager=True,
                          strict_tables=getattr(args, "strict_tables", False),
                          master_version=getattr(args, "master_version", None),
                          system_tables=args.system_tables)
    except (TablesNotFoundError, TablesError) as error:
        run.fail(EXIT_USAGE, None, str(error))
        return None


def _plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


# ---------------------------------------------------------------------------------------------
# ls


def _key_text(value: _keys.HeaderValue) -> str:
    if value is None:
        return _NOT_FOUND
    if isinstance(value, tuple):
        return ",".join(f"{code:06}" for code in value)
    return str(value)


def _iso_time(bufr: BufrMessage) -> str:
    # From section 1 for every edition, not from typicalDate and typicalTime, which ecCodes
    # leaves undefined for edition 2.
    return _keys.iso_time(bufr)


_LS_COLUMNS = ("offset", "edition", "centre", "category", "master", "local", "tables",
               "subsets", "compressed", "date", "descriptors")


def _ls_cells(message: Message) -> list[str]:
    bufr = message.bufr
    cells = [message.offset, bufr.edition, bufr.originating_centre, bufr.data_category,
             bufr.master_tables_version_number, bufr.local_tables_version_number,
             bufr.number_of_subsets]
    used = message.header.master_tables_version_used
    cells = [*map(_key_text, cells)]
    cells.insert(_LS_COLUMNS.index("tables"), "-" if used is None else str(used))
    return [*cells, "yes" if bufr.compressed_data else "no", _iso_time(bufr),
            _key_text(tuple(bufr.unexpanded_descriptors))]


def _line(cells: Sequence[str], widths: Sequence[int]) -> str:
    padded = [cell.ljust(width) for cell, width in zip(cells[:-1], widths)]
    return "  ".join([*padded, cells[-1]]) + "\n"


def _ls(run: _Run, args: argparse.Namespace) -> None:
    names: list[str] = args.files
    keys: list[str] | None = args.keys
    sizes = _start_progress(run, names, args.no_progress)
    # Asked only which master table version each message would decode with: ls loads no tables.
    cache = TableCache(system_tables=args.system_tables)
    headings = list(keys) if keys else list(_LS_COLUMNS)
    getters = [_keys.header_getter(key) for key in keys] if keys else []
    if len(names) > 1:
        headings.insert(0, "file")
    widths = [len(heading) for heading in headings]
    if len(names) > 1:
        widths[0] = max(len(name) for name in names)
    if not keys:
        widths[headings.index("offset")] = max(widths[headings.index("offset")], 8)
        widths[headings.index("date")] = len("2000-01-01T00:00:00")
    run.write(_line(headings, widths))
    for name, message in _undecoded(run, names, sizes, cache):
        if keys:
            cells = [_key_text(get(message.bufr)) for get in getters]
        else:
            cells = _ls_cells(message)
        if len(names) > 1:
            cells.insert(0, name)
        run.write(_line(cells, widths))


# ---------------------------------------------------------------------------------------------
# tables

_TABLE_COLUMNS = ("file", "table", "code", "mnemonic", "description", "unit", "scale",
                  "reference", "width", "members")


def _tables(run: _Run, args: argparse.Namespace) -> None:
    names: list[str] = args.files
    sizes = _start_progress(run, names, args.no_progress)
    cache = _table_cache(run, args)
    if cache is None:
        return
    writer = csv.writer(run.out, lineterminator="\n") if args.csv else None
    if writer is not None:
        writer.writerow(_TABLE_COLUMNS)
    layers: dict[str, list[TableSet]] = {name: [] for name in names}
    for name, message in _undecoded(run, names, sizes, cache):
        if message.in_file_tables is not None:
            layers[name].append(message.in_file_tables)
    for name in names:
        if not layers[name]:
            continue
        table_a, elements, sequences = _in_file_entries(
            TableSet.merged(list(reversed(layers[name]))))
        rows = [("A", f"{n:03}", m, d, "", "", "", "", "") for n, m, d in table_a]
        rows += [("B", f"{c:06}", m, d, u, str(s), str(r), str(w), "")
                 for c, m, d, u, s, r, w in elements]
        rows += [("D", f"{c:06}", m, d, "", "", "", "", " ".join(f"{x:06}" for x in members))
                 for c, m, d, members in sequences]
        if writer is not None:
            writer.writerows((name, *row) for row in rows)
        else:
            _tables_text(run, name if len(names) > 1 else None, rows)


def _tables_text(run: _Run, name: str | None,
                 rows: list[tuple[str, str, str, str, str, str, str, str, str]]) -> None:
    if name is not None:
        run.write(f"{name}\n")
    headings = {"A": ("number", "mnemonic", "description"),
                "B": ("code", "mnemonic", "scale", "reference", "width", "unit", "description"),
                "D": ("code", "mnemonic", "description", "members")}
    for table, heading in headings.items():
        cells = []
        for kind, code, mnemonic, description, unit, scale, reference, width, members in rows:
            if kind != table:
                continue
            cells.append({"A": [code, mnemonic, description],
                          "B": [code, mnemonic, scale, reference, width, unit, description],
                          "D": [code, mnemonic, description, members]}[table])
        if not cells:
            continue
        run.write(f"Table {table}\n")
        widths = [max(len(c[i]) for c in [list(heading), *cells]) for i in range(len(heading))]
        for line in [list(heading), *cells]:
            run.write("  " + _line(line, widths))


# ---------------------------------------------------------------------------------------------
# dump


def _dump(run: _Run, args: argparse.Namespace) -> None:
    # Imported here: the dump's NumPy and Arrow cost the other commands nothing.
    from quorvel._dump import dump

    dump(run, args)


# ---------------------------------------------------------------------------------------------
# filter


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


def _same_file(output: str, names: Sequence[str]) -> bool:
    for name in names:
        try:
            if name != "-" and os.path.samefile(output, name):
                return True
        except OSError:
            continue
    return False


def _filter(run: _Run, args: argparse.Namespace) -> None:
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


def _convert_files(run: _Run, args: argparse.Namespace) -> None:
    from quorvel import _convert
    from quorvel._errors import AbsentKeyWarning

    names: list[str] = args.files
    try:
        _convert.output_format(args.output)
        filters = dict(_convert.parse_filter(text) for text in args.filter)
    except ValueError as error:
        run.fail(EXIT_USAGE, None, str(error))
        return
    if args.details and (args.columns is not None or filters):
        run.fail(EXIT_USAGE, None, "--details applies to every value, not to --columns or "
                 "--filter")
        return
    if _same_file(args.output, names):
        run.fail(EXIT_USAGE, None, f"the output {args.output} is one of the input files")
        return
    cache = _table_cache(run, args)
    if cache is None:
        return
    sizes = _start_progress(run, names, args.no_progress)
    assert run.progress is not None
    progress = run.progress

    def done(number: int, size: int) -> None:
        progress.finish_file(size)
        progress.start_file(min(number + 1, len(names)))
        progress.advance(0, force=number == len(names))

    def show(message: Warning | str, category: type[Warning], *rest: Any) -> None:
        # A key that no file holds is told as the tables' warnings are; the exit status
        # stays 0, as the files were read and written.
        if issubclass(category, AbsentKeyWarning):
            run.note(f"warning: {message}")
        else:
            outer(message, category, *rest)

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always", AbsentKeyWarning)
            outer = warnings.showwarning
            warnings.showwarning = show
            _convert.convert(names, args.output, cache=cache, columns=args.columns,
                             filters=filters, details=args.details,
                             on_error=lambda name, error: _report(run, name, error),
                             on_file=done)
    except UnknownKeyError as error:
        run.fail(EXIT_USAGE, None, str(error))
    except OSError as error:
        # An input that cannot be opened, or an output that cannot be written.
        run.fail(EXIT_USAGE, error.filename or args.output, error.strerror or str(error))
    except ValueError as error:
        run.fail(EXIT_DATA, args.output, str(error))
    del sizes


def _arguments(parser: argparse.ArgumentParser, argv: Sequence[str]) -> list[str]:
    # `--json=columns` selects a layout; a bare `--json` stays a flag, so that
    # `quorvel dump --json FILE` does not take FILE for the layout.
    arguments = []
    for argument in argv:
        if argument.startswith("--json="):
            layout = argument.partition("=")[2]
            if layout not in _JSON_LAYOUTS:
                parser.error(f"argument --json: expected --json or --json=columns, not "
                             f"{argument!r}")
            argument = f"--json-layout={layout}"
        arguments.append(argument)
    return arguments


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with `argv` (sys.argv[1:] by default); returns the exit status."""
    parser = _parser()
    args = parser.parse_args(_arguments(parser, sys.argv[1:] if argv is None else argv))
    run = _Run(sys.stdout, sys.stderr)
    commands = {"ls": _ls, "dump": _dump, "filter": _filter, "convert": _convert_files,
                "tables": _tables}

    def show(message: Warning | str, category: type[Warning], *rest: Any) -> None:
        if issubclass(category, TableVersionWarning):
            run.note(f"warning: {message}")
        else:
            shown(message, category, *rest)

    try:
        with warnings.catch_warnings():
            # The tables warn once per version and read; show each of those as it comes.
            warnings.simplefilter("always", TableVersionWarning)
            shown = warnings.showwarning
            warnings.showwarning = show
            commands[args.command](run, args)
        run.out.flush()
    except BrokenPipeError:
        # The reader of our output went away (`quorvel dump f | head`): stop quietly, and keep
        # the interpreter from complaining again when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return run.status
    except KeyboardInterrupt:
        if run.progress is not None:
            run.progress.hide()
        return 130
    finally:
        if run.progress is not None:
            run.progress.hide()
    return run.status


if __name__ == "__main__":
    sys.exit(main())

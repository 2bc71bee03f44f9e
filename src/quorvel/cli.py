"""The quorvel command line: list the messages of BUFR files and dump their values.

    quorvel ls FILE...
    quorvel dump FILE [--subset N] [--message N] [--json]

Exit status: 0 when everything was read, 1 when a message could not be parsed or decoded (or a
file held no BUFR message), 2 for a usage error, a file that cannot be opened or tables that
cannot be found or loaded. Errors go to standard error as "quorvel: FILE: text".
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from collections.abc import Iterator, Sequence
from typing import IO, Any

from quorvel._errors import MessageError, TablesNotFoundError
from quorvel._quorvel import BufrMessage
from quorvel._read import Errors, Message, Reader, Record, _reader
from quorvel._tables import SEARCH_VARIABLE, TableCache, TablesError

EXIT_OK = 0
EXIT_DATA = 1
EXIT_USAGE = 2

# A bar is worth drawing only when the work takes a while.
_PROGRESS_FILES = 8
_PROGRESS_BYTES = 64 << 20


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

    def write(self, text: str) -> None:
        if self.progress is not None and self.out.isatty():
            self.progress.hide()
        self.out.write(text)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorvel",
        description="List and decode WMO FM 94 BUFR edition 4 messages.",
        epilog=(
            "Without a table option, an ecCodes definitions tree is looked for in "
            "$ECCODES_DEFINITION_PATH, beside an installed ecCodes Python package, in "
            "$CONDA_PREFIX/share/eccodes/definitions and in /usr/local/share and /usr/share "
            f"(${SEARCH_VARIABLE}, a list of roots, replaces these places)."
        ),
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def common(command: argparse.ArgumentParser) -> None:
        command.add_argument("--no-progress", action="store_true",
                             help="never draw a progress bar on standard error")

    ls = commands.add_parser("ls", help="one line per message: offset, edition, centre, "
                             "category, subsets, compressed, date")
    ls.add_argument("files", nargs="+", metavar="FILE", help="BUFR file ('-' for standard input)")
    common(ls)

    dump = commands.add_parser("dump", help="the decoded values of every message of a file")
    dump.add_argument("file", metavar="FILE", help="BUFR file ('-' for standard input)")
    dump.add_argument("--subset", type=_positive, metavar="N",
                      help="only subset N of each message (counted from 1)")
    dump.add_argument("--message", type=_positive, metavar="N",
                      help="only message N of the file (counted from 1)")
    dump.add_argument("--json", action="store_true",
                      help="one JSON object per message and line, instead of text")
    tables = dump.add_mutually_exclusive_group()
    tables.add_argument("--tables-dir", metavar="DIR",
                        help="an ecCodes table directory (element.table, sequence.def, codetables)")
    tables.add_argument("--definitions", metavar="DIR",
                        help="an ecCodes definitions root; tables chosen per message")
    tables.add_argument("--wmo-tables", metavar="DIR",
                        help="a directory of WMO BUFR4 CSV tables (no code table meanings)")
    common(dump)
    return parser


def _positive(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number from 1, not {text!r}")
    return number


def _open(run: _Run, name: str, provider: TableCache, errors: Errors,
          decode: bool) -> Reader | None:
    try:
        if name == "-":
            return _reader(sys.stdin.buffer, provider, errors, decode)
        return _reader(name, provider, errors, decode)
    except OSError as error:
        run.fail(EXIT_USAGE, name, error.strerror or str(error))
        return None


def _messages(run: _Run, name: str, reader: Reader, size: int) -> Iterator[Message]:
    """The messages of `reader`, reporting the bad ones as they are skipped."""
    reported = 0
    found = 0
    for message in reader:
        found += 1
        for error in reader.skipped[reported:]:
            run.fail(EXIT_DATA, name, str(error))
        reported = len(reader.skipped)
        if run.progress is not None:
            run.progress.advance(message.offset + message.bufr.total_length)
        yield message
    for error in reader.skipped[reported:]:
        run.fail(EXIT_DATA, name, str(error))
    if found == 0 and not reader.skipped:
        run.fail(EXIT_DATA, name, "no BUFR message found")
    if run.progress is not None:
        run.progress.finish_file(size)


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


def _ls(run: _Run, args: argparse.Namespace) -> None:
    names: list[str] = args.files
    sizes = _start_progress(run, names, args.no_progress)
    provider = TableCache()  # never asked: ls does not decode
    several = len(names) > 1
    run.write(("file  " if several else "") + "offset  edition  centre  category  subsets  "
              "compressed  date\n")
    for number, (name, size) in enumerate(zip(names, sizes), 1):
        assert run.progress is not None
        run.progress.start_file(number)
        reader = _open(run, name, provider, "skip", decode=False)
        if reader is None:
            continue
        with reader:
            for message in _messages(run, name, reader, size):
                bufr = message.bufr
                header = message.header
                run.write(
                    ("{}  ".format(name) if several else "")
                    + f"{message.offset}  {bufr.edition}  {bufr.originating_centre}  "
                    f"{bufr.data_category}  {bufr.number_of_subsets}  "
                    f"{'yes' if bufr.compressed_data else 'no'}  {header.typical_time}\n"
                )


def _value_text(record: Record) -> str:
    if record.value is None:
        return "MISSING"
    if isinstance(record.value, str):
        return json.dumps(record.value, ensure_ascii=False)
    return repr(record.value)


def _json_value(value: str | float | None) -> str | float | None:
    # JSON has no NaN or infinities; keep them readable rather than emit invalid JSON.
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    return value


def _centre(bufr: BufrMessage) -> str:
    """"centre/sub-centre", or the centre alone for edition 2, which has no sub-centre."""
    if bufr.originating_subcentre is None:
        return str(bufr.originating_centre)
    return f"{bufr.originating_centre}/{bufr.originating_subcentre}"


def _dump_message(run: _Run, message: Message, subset: int | None, as_json: bool) -> None:
    groups = list(enumerate(message.records, 1))
    if subset is not None:
        groups = [(n, records) for n, records in groups if n == subset]
    bufr = message.bufr
    if as_json:
        document: dict[str, Any] = {
            "message": message.index + 1,
            "offset": message.offset,
            "edition": bufr.edition,
            "centre": bufr.originating_centre,
            "subcentre": bufr.originating_subcentre,
            "category": bufr.data_category,
            "master_tables_version": bufr.master_tables_version_number,
            "local_tables_version": bufr.local_tables_version_number,
            "date": message.header.typical_time,
            "compressed": bufr.compressed_data,
            "number_of_subsets": bufr.number_of_subsets,
            "subsets": [
                {
                    "subset": n,
                    "values": [
                        {"descriptor": f"{r.descriptor:06}", "name": r.name, "unit": r.unit,
                         "value": _json_value(r.value), "meaning": r.meaning}
                        for r in records
                    ],
                }
                for n, records in groups
            ],
        }
        run.write(json.dumps(document, ensure_ascii=False, allow_nan=False) + "\n")
        return
    lines = [
        f"# message {message.index + 1} at offset {message.offset}: edition {bufr.edition}, "
        f"centre {_centre(bufr)}, category "
        f"{bufr.data_category}, {bufr.number_of_subsets} subsets"
        f"{', compressed' if bufr.compressed_data else ''}, {message.header.typical_time}\n"
    ]
    for n, records in groups:
        lines.append(f"## subset {n}\n")
        width = min(max((len(r.name) for r in records), default=0), 48)
        for r in records:
            meaning = f"  ({r.meaning})" if r.meaning is not None else ""
            unit = f" {r.unit}" if r.unit else ""
            lines.append(f"{r.descriptor:06}  {r.name:<{width}}  {_value_text(r)}{unit}{meaning}\n")
    run.write("".join(lines))


def _dump(run: _Run, args: argparse.Namespace) -> None:
    name: str = args.file
    try:
        provider = TableCache(tables_dir=args.tables_dir, definitions=args.definitions,
                                 wmo_tables=args.wmo_tables, eager=True)
    except (TablesNotFoundError, TablesError) as error:
        run.fail(EXIT_USAGE, None, str(error))
        return
    sizes = _start_progress(run, [name], args.no_progress)
    reader = _open(run, name, provider, "skip", decode=args.message is None)
    if reader is None:
        return
    with reader:
        for message in _messages(run, name, reader, sizes[0]):
            if args.message is not None and message.index + 1 != args.message:
                continue
            try:
                _dump_message(run, message, args.subset, args.json)
            except MessageError as error:
                run.fail(EXIT_DATA, name, str(error))


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with `argv` (sys.argv[1:] by default); returns the exit status."""
    args = _parser().parse_args(argv)
    run = _Run(sys.stdout, sys.stderr)
    try:
        if args.command == "ls":
            _ls(run, args)
        else:
            _dump(run, args)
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

"""What the commands of the command line share: the exit statuses, the state of a run, the
progress bar, the arguments every command takes and the loops over the messages of files."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Iterator, Sequence
from typing import IO

from quorvel import _keys
from quorvel._errors import MessageError, TablesNotFoundError
from quorvel._quorvel import BufrMessage
from quorvel._read import Errors, Message, Reader, _reader
from quorvel._tables import TableCache, TablesError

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

    @property
    def enabled(self) -> bool:
        return self._enabled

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



def add_files(command: argparse.ArgumentParser) -> None:
    command.add_argument("files", nargs="+", metavar="FILE",
                         help="BUFR file ('-' for standard input)")


def add_common(command: argparse.ArgumentParser) -> None:
    command.add_argument("--no-progress", action="store_true",
                         help="never draw a progress bar on standard error")
    command.add_argument("--system-tables", action="store_true", default=None,
                         help="also search the machine's ecCodes definitions trees, after "
                         "the bundled tables")


def add_tables(command: argparse.ArgumentParser) -> None:
    group = command.add_mutually_exclusive_group()
    group.add_argument("--tables-dir", metavar="DIR",
                       help="an ecCodes table directory (element.table, sequence.def, "
                       "codetables)")
    group.add_argument("--definitions", metavar="DIR",
                       help="an ecCodes definitions root; tables chosen per message")
    group.add_argument("--wmo-tables", metavar="DIR",
                       help="a directory of WMO BUFR4 CSV tables (no code table meanings)")


def _positive(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number from 1, not {text!r}")
    return number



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


def _iso_time(bufr: BufrMessage) -> str:
    # From section 1 for every edition, not from typicalDate and typicalTime, which ecCodes
    # leaves undefined for edition 2.
    return _keys.iso_time(bufr)


def _line(cells: Sequence[str], widths: Sequence[int]) -> str:
    padded = [cell.ljust(width) for cell, width in zip(cells[:-1], widths)]
    return "  ".join([*padded, cells[-1]]) + "\n"


def _same_file(output: str, names: Sequence[str]) -> bool:
    for name in names:
        try:
            if name != "-" and os.path.samefile(output, name):
                return True
        except OSError:
            continue
    return False

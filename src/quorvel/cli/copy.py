"""`quorvel copy`: messages rewritten through the encoder, and the writing that `quorvel set`
shares with it: every message of the files encoded anew into one output, which appears only
when every message was written."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable

from quorvel._errors import MessageError, UnknownKeyError
from quorvel._read import Message
from quorvel.cli._common import (
    EXIT_DATA,
    EXIT_OK,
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
from quorvel.cli.filter import _conditions, _Filter

# What a command does to a message before it is written: changes it, and says whether to keep
# it. Raises ValueError, TypeError or UnknownKeyError for changes the message refuses.
Prepare = Callable[[Message], bool]


def add_to(commands: argparse._SubParsersAction) -> None:
    copy = commands.add_parser(
        "copy",
        description="Decodes every message of the files and writes it anew to OUT, section 4 "
        "encoded from the values, like bufr_copy (which copies octets). With -w, only the "
        "messages that meet every condition (as in quorvel filter) and the table messages "
        "(data category 11) are written. OUT is written only when every message was: a "
        "failure leaves no file.")
    add_files(copy)
    add_output(copy)
    copy.add_argument("-w", "--where", action="append", metavar="KEY=V1/V2",
                      help="a condition, as quorvel filter takes them")
    add_tables(copy)
    add_common(copy)
    copy.set_defaults(run_command=command)


def add_output(command: argparse.ArgumentParser) -> None:
    command.add_argument("-o", "--output", required=True, metavar="OUT",
                         help="the file to write ('-' for standard output)")


def command(run: _Run, args: argparse.Namespace) -> None:
    try:
        where = _Filter(_conditions(args.where or []))
    except ValueError as error:
        run.fail(EXIT_USAGE, None, str(error))
        return

    def prepare(message: Message) -> bool:
        if message.is_table_message:
            return True
        return where.header_holds(message.bufr) and (not where.elements or
                                                     where.elements_hold(message))

    rewrite(run, args, prepare)


def rewrite(run: _Run, args: argparse.Namespace, prepare: Prepare) -> None:
    """Writes every message of `args.files` that `prepare` keeps, encoded anew, to
    `args.output`; stops at the first message that cannot be changed or written."""
    names: list[str] = args.files
    output: str = args.output
    if output != "-" and _same_file(output, names):
        run.fail(EXIT_USAGE, None, f"the output {output} is one of the input files")
        return
    cache = _table_cache(run, args)
    if cache is None:
        return
    sizes = _start_progress(run, names, args.no_progress)
    # Written beside the output and renamed over it at the end, so that a failure leaves no
    # partial file (and no file at all where there was none).
    partial = output if output == "-" else f"{output}.{os.getpid()}.partial"
    try:
        sink = sys.stdout.buffer if output == "-" else open(partial, "wb")
    except OSError as error:
        run.fail(EXIT_USAGE, output, error.strerror or str(error))
        return
    chunks: list[bytes] = []
    try:
        for name, message in _undecoded(run, names, sizes, cache):
            where = f"{name}: message {message.index + 1}"
            try:
                if not prepare(message):
                    continue
                octets = message.write()
            except MessageError as error:
                _report(run, name, error)
            except NotImplementedError as error:
                run.fail(EXIT_DATA, where, str(error))
            except UnknownKeyError as error:
                run.fail(EXIT_USAGE, None, str(error))
            except (ValueError, TypeError) as error:
                run.fail(EXIT_USAGE, where, str(error))
            else:
                if output == "-":
                    chunks.append(octets)  # standard output gets nothing unless all succeed
                else:
                    sink.write(octets)
                continue
            break
        if output == "-" and run.status == EXIT_OK:
            for octets in chunks:
                sink.write(octets)
    except OSError as error:
        run.fail(EXIT_USAGE, output, error.strerror or str(error))
    finally:
        if output == "-":
            sink.flush()
        else:
            sink.close()
            if run.status == EXIT_OK:
                os.replace(partial, output)
            else:
                os.unlink(partial)

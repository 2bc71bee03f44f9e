"""`quorvel convert`: the values of files in Parquet, CSV or JSON Lines."""

from __future__ import annotations

import argparse
import warnings
from typing import Any

from quorvel._errors import UnknownKeyError
from quorvel.cli._common import (
    EXIT_DATA,
    EXIT_USAGE,
    _report,
    _Run,
    _same_file,
    _start_progress,
    _table_cache,
    add_common,
    add_files,
    add_tables,
)


def add_to(commands: argparse._SubParsersAction) -> None:
    convert = commands.add_parser(
        "convert",
        description="Writes every value of the files (one row per value), or with --columns "
        "the chosen keys in pdbufr's rows (one per subset, or per level or channel where a key "
        "repeats), to OUT. The format follows OUT's suffix: .parquet, .csv or .jsonl. Each "
        "file is written while the next is read, so memory holds two files' values at most.")
    add_files(convert)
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
    add_tables(convert)
    add_common(convert)
    convert.set_defaults(run_command=command)


def command(run: _Run, args: argparse.Namespace) -> None:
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

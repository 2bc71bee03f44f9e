"""`quorvel dump`: its arguments. The dump itself is in _dump, imported only when a dump
runs."""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from quorvel.cli._common import _positive, _Run, add_common, add_files, add_tables

# The layouts of dump's JSON: values grouped by subset (--json), or one array per element.
_JSON_LAYOUTS = ("subsets", "columns")


def add_to(commands: argparse._SubParsersAction) -> None:
    dump = commands.add_parser(
        "dump",
        description="Prints every value of the messages: descriptor, key, name, value, unit and "
        "code or flag table meaning. A compressed message is shown one line per element with "
        "its values across the subsets in brackets (a single value when every subset has the "
        "same, and each distinct value's meaning), as bufr_dump -p lays it out; other messages "
        "one line per value, subset after subset.")
    add_files(dump)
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
    add_tables(dump)
    dump.add_argument("--strict-tables", action="store_true",
                      help="refuse a message whose master table version is not available "
                      "instead of decoding it with the nearest one")
    dump.add_argument("--master-version", type=_positive, metavar="N",
                      help="decode every message with master table version N")
    add_common(dump)
    dump.set_defaults(run_command=command)


def command(run: _Run, args: argparse.Namespace) -> None:
    from quorvel.cli._dump import dump

    dump(run, args)


def arguments(parser: argparse.ArgumentParser, argv: Sequence[str]) -> list[str]:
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

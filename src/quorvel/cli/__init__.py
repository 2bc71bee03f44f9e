"""The quorvel command line: list the messages of BUFR files, dump their values, copy the
messages that match conditions, write messages anew with keys changed, and write observations
of CSV, Parquet or JSON Lines files as new messages.

    quorvel ls FILE... [-p KEY,...]
    quorvel dump FILE... [--message N] [--subset N] [--per-subset] [--json | --json=columns]
    quorvel filter FILE... -w KEY=VALUE[/VALUE...] [-w ...] -o OUT
    quorvel convert FILE... -o OUT.parquet|.csv|.jsonl [--columns KEY,...]
    quorvel tables FILE... [--csv]
    quorvel set FILE... -s KEY=VALUE[,KEY=VALUE] [-s ...] -o OUT
    quorvel copy FILE... [-w KEY=VALUE] -o OUT
    quorvel template DESCRIPTOR[,DESCRIPTOR...] [--master-version N] [--csv]
    quorvel encode INPUT... --template 301150,307080 [-s KEY=VALUE] [--subsets N|all] -o OUT
    quorvel validate FILE... [--json] [--strict]

Exit status: 0 when everything was read, 1 when a message could not be parsed or decoded (or a
file held no BUFR message), 2 for a usage error (including an unknown key and a --message or
--subset that the file does not have, and a key or value that set cannot use), a file that
cannot be opened or tables that cannot be found or loaded; validate exits with 1 when a message
breaks a rule at the error level (with --strict, at any level). Errors go to standard error as
"quorvel: FILE: text".
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from collections.abc import Sequence
from importlib import import_module
from typing import Any

import quorvel
from quorvel._tables import SEARCH_VARIABLE, SYSTEM_TABLES_VARIABLE, TableVersionWarning
from quorvel.cli._common import _Parser, _Run

# The commands in the order their help lists them, each with its summary there. Each command's
# module (quorvel.cli.NAME) adds its arguments; only the module of the command being run is
# imported, so that `quorvel ls` does not pay for what `quorvel encode` needs.
_COMMANDS = {
    "ls": "one line per message: offset, edition, centre, category, table versions, subsets, "
          "compressed, date and descriptors",
    "dump": "the decoded values of every message of files",
    "filter": "copy the messages that match conditions, octet for octet",
    "convert": "write the values of files to Parquet, CSV or JSON Lines",
    "tables": "the Table A, B and D entries that files carry in their table messages",
    "set": "write the messages of files anew with header keys or values changed",
    "copy": "write the messages of files anew through the encoder",
    "template": "the expanded keys of a template: the column names encode_table takes, with "
                "code, unit, scale, width and replication",
    "encode": "write observations of CSV, Parquet or JSON Lines files as BUFR",
    "validate": "check BUFR messages against the rules of WMO FM 94",
}


def _command_name(argv: Sequence[str]) -> str | None:
    """The command that `argv` runs, or None when there is none or the program's own options
    (--help, --version) come first."""
    return argv[0] if argv and argv[0] in _COMMANDS else None


def _parser(command: str | None = None) -> argparse.ArgumentParser:
    """The parser of the command line: with the arguments of `command` alone, or, without one,
    the name and summary of every command (what the program's help lists)."""
    parser = _Parser(
        prog="quorvel",
        description="List, dump, filter, convert, change, copy, encode and validate WMO FM 94 "
        "BUFR messages, editions 2 to 4.",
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
    commands = parser.add_subparsers(dest="name", metavar="COMMAND", required=True)

    if command is not None:
        # Only its parser: each other one would cost as much as a small file's dump.
        import_module(f"quorvel.cli.{command}").add_to(commands)
        return parser
    for name, summary in _COMMANDS.items():
        commands.add_parser(name, help=summary)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with `argv` (sys.argv[1:] by default); returns the exit status."""
    argv = sys.argv[1:] if argv is None else argv
    command = _command_name(argv)
    parser = _parser(command)
    if command == "dump":
        argv = import_module("quorvel.cli.dump").arguments(parser, argv)
    args = parser.parse_args(argv)
    run = _Run(sys.stdout, sys.stderr)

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
            args.run_command(run, args)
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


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
from typing import Any

import quorvel
from quorvel._tables import SEARCH_VARIABLE, SYSTEM_TABLES_VARIABLE, TableVersionWarning
from quorvel.cli import convert, copy, dump, encode, filter, ls, set, tables, template, validate
from quorvel.cli._common import _Parser, _Run

# The commands in the order their help lists them; each module adds its parser.
_COMMANDS = (ls, dump, filter, convert, tables, set, copy, template, encode, validate)


def _parser() -> argparse.ArgumentParser:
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

    for module in _COMMANDS:
        module.add_to(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with `argv` (sys.argv[1:] by default); returns the exit status."""
    parser = _parser()
    args = parser.parse_args(dump.arguments(parser, sys.argv[1:] if argv is None else argv))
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


"""`quorvel validate`: the rules of WMO FM 94 that each message of BUFR files breaks.

Text output is one line a finding, as compilers write theirs:

    FILE:MESSAGE:SUBSET: KEY: LEVEL: TEXT [RULE]

with MESSAGE and SUBSET counted from 1 (SUBSET 0: the message as a whole). With --json each
finding is one JSON object a line (JSON Lines, for pandas.read_json(..., lines=True)) with the
fields file, message, subset, key, level, rule and text.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Iterable

from quorvel._validate import Finding, validate
from quorvel.cli._common import (
    EXIT_DATA,
    EXIT_USAGE,
    _Run,
    _table_cache,
    add_common,
    add_files,
    add_tables,
)


def add_to(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "validate",
        description="Checks each message of the files: section lengths, flags, padding and "
        "the end marker; a real typical date and time, known table versions and data "
        "category; code figures, flag bits and texts against their tables; the increments "
        "of compressed data; data present bitmaps against what they refer to. Prints one "
        "line a finding (FILE:MESSAGE:SUBSET: KEY: LEVEL: TEXT [RULE]). Exit status 1 when "
        "any finding is an error (with --strict, any finding at all), 0 otherwise.")
    add_files(command)
    command.add_argument("--json", action="store_true",
                         help="one JSON object a finding and line: file, message, subset, "
                         "key, level, rule, text")
    command.add_argument("--strict", action="store_true",
                         help="warnings count as errors for the exit status")
    add_tables(command)
    add_common(command)
    command.set_defaults(run_command=run_command)


def run_command(run: _Run, args: argparse.Namespace) -> None:
    cache = _table_cache(run, args)
    if cache is None:
        return
    failing = {"error", "warning"} if args.strict else {"error"}
    for name in args.files:
        try:
            findings = validate(sys.stdin.buffer if name == "-" else name, tables=cache)
        except OSError as error:
            run.fail(EXIT_USAGE, name, error.strerror or str(error))
            continue
        if not findings:
            continue
        show(run, name, findings, args.json)
        if any(f.level in failing for f in findings):
            run.status = max(run.status, EXIT_DATA)


def show(run: _Run, name: str, findings: Iterable[Finding], as_json: bool) -> None:
    """Writes `findings` of file `name` in the command's text or JSON Lines form."""
    for f in findings:
        if as_json:
            run.write(json.dumps({"file": name, **f._asdict()}, ensure_ascii=False) + "\n")
        else:
            run.write(finding_line(name, f) + "\n")


def finding_line(name: str, f: Finding) -> str:
    """The text form of finding `f` of file `name`."""
    return f"{name}:{f.message}:{f.subset}: {f.key}: {f.level}: {f.text} [{f.rule}]"

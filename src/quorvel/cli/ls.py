"""`quorvel ls`: one line per message, read from sections 0 to 3 without decoding."""

from __future__ import annotations

import argparse

from quorvel import _keys
from quorvel._read import Message
from quorvel._tables import TableCache
from quorvel.cli._common import (
    _iso_time,
    _line,
    _Run,
    _start_progress,
    _undecoded,
    add_common,
    add_files,
)

# What ls prints for a key that the message's edition does not have, as bufr_ls does.
_NOT_FOUND = "not_found"


def add_to(commands: argparse._SubParsersAction) -> None:
    ls = commands.add_parser(
        "ls", description="One line per message, read from sections 0 to 3 without decoding.")
    add_files(ls)
    ls.add_argument("-p", "--print", dest="keys", metavar="KEY,...", type=_key_list,
                    help="print these header keys instead (ecCodes names, e.g. "
                    "dataCategory,typicalDate,numberOfSubsets)")
    add_common(ls)
    ls.set_defaults(run_command=command)


def _key_list(text: str) -> list[str]:
    keys = [key.strip() for key in text.split(",") if key.strip()]
    if not keys:
        raise argparse.ArgumentTypeError("expected one or more keys separated by commas")
    for key in keys:
        if not _keys.is_header_key(key):
            raise argparse.ArgumentTypeError(str(_keys.unknown_key(key, _keys.HEADER_KEYS,
                                                                   "header key")))
    return keys


def _key_text(value: _keys.HeaderValue) -> str:
    if value is None:
        return _NOT_FOUND
    if isinstance(value, tuple):
        return ",".join(f"{code:06}" for code in value)
    return str(value)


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


def command(run: _Run, args: argparse.Namespace) -> None:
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

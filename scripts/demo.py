"""Decode a real BUFR file with real ecCodes tables and print what it holds.

Usage: python3 scripts/demo.py [FILE] [--definitions DIR] [--limit N]
"""

import argparse
import sys
from pathlib import Path

import quorvel

REPO = Path(__file__).resolve().parents[1]
DEFAULT_FILE = REPO.parent / "shared" / "corpus" / "A_ISMD01EDZW041200CCJ_C_EDZW_20180410120031_08954050.bin"
DEFAULT_DEFINITIONS = "/usr/share/eccodes/definitions"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", default=str(DEFAULT_FILE))
    parser.add_argument("--definitions", default=DEFAULT_DEFINITIONS)
    parser.add_argument("--limit", type=int, default=60, help="values to print per message")
    args = parser.parse_args(argv)

    data = Path(args.file).read_bytes()
    messages = quorvel.parse_all_bytes(data)
    print(f"{args.file}: {len(messages)} message(s)")
    for number, message in enumerate(messages, 1):
        print(f"\nmessage {number}: {message!r}")
        print(
            f"  centre {message.originating_centre}/{message.originating_subcentre}, "
            f"category {message.data_category}, master tables v{message.master_tables_version_number}, "
            f"{message.typical_year:04}-{message.typical_month:02}-{message.typical_day:02} "
            f"{message.typical_hour:02}:{message.typical_minute:02}, "
            f"compressed={message.compressed_data}"
        )
    if not messages:
        return 1
    values = quorvel.decode_values_with_definitions(data, args.definitions)
    print(f"\nfirst message decoded: {len(values)} values")
    for value in values[: args.limit]:
        print(f"  {value.descriptor:06}  {value.name[:48]:<48}  {value.data!r}")
    if len(values) > args.limit:
        print(f"  ... {len(values) - args.limit} more")
    return 0


if __name__ == "__main__":
    sys.exit(main())
